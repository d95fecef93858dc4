// The office commands behind the floor-plan view (office_kinds and
// office_themes live with the catalogue). Each opens its own connection with
// store::open, runs its store operations on it and replies with the record
// read back, or rejects with the store's text as is: a refusal's message,
// "Query returned no rows", or SQLite's own text. Commands that work on the
// whole layout first take the active layout (creating the default one);
// commands by id work on that row whatever layout it belongs to.
#pragma once

#include <optional>
#include <string>

#include "command/managed_state.hpp"
#include "office/edit.hpp"

namespace kyv::office {

// The active layout with its objects, its zones (with their seated agents)
// and how many seats of vanished agents this call freed, in any layout.
struct LayoutBundle {
    OfficeLayout layout;
    std::vector<OfficeObject> objects;
    std::vector<ZoneWithAgents> zones;
    std::int64_t freed_orphans = 0;
};
void to_json(nlohmann::ordered_json& out, const LayoutBundle& bundle);

Result<LayoutBundle> office_layout(const command::DbPath& db);
Result<LayoutBundle> office_reset(const command::DbPath& db);
Result<OfficeLayout> office_set_theme(const command::DbPath& db, std::string theme);
Result<OfficeZone> office_zone_add(const command::DbPath& db, std::string name, double x, double y,
                                   double w, double h);
Result<OfficeZone> office_zone_rename(const command::DbPath& db, std::string zone_id,
                                      std::string name);
Result<bool> office_zone_delete(const command::DbPath& db, std::string zone_id);
Result<OfficeObject> office_object_add(const command::DbPath& db, ObjectKind kind, double x,
                                       double y);
Result<OfficeObject> office_object_update(const command::DbPath& db, std::string object_id,
                                          ObjectPatch patch);
Result<OfficeObject> office_object_set_zone(const command::DbPath& db, std::string object_id,
                                            std::optional<std::string> zone_id);
Result<OfficeObject> office_assign_agent(const command::DbPath& db, std::string object_id,
                                         std::optional<std::string> agent_id);
Result<OfficeObject> office_object_duplicate(const command::DbPath& db, std::string object_id);
// True when a row was deleted; an unknown id is false.
Result<bool> office_object_delete(const command::DbPath& db, std::string object_id);

}  // namespace kyv::office
