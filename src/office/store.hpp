// The office store: the floor plan's layouts (`office_layouts`), zones
// (`office_zones`) and objects (`office_objects`), with their indexes, one of
// which allows each agent at most one seat per layout; the records read from
// them, the reads, the active layout (which creates and seats the default
// layout on first use) and the freeing of seats whose agent is gone.
//
// Every operation takes a connection from `open` and runs its statements one
// by one in autocommit mode unless its comment says otherwise. Errors are
// texts: "Query returned no rows" for a missing row (and for an object row
// whose kind is not in the catalogue), a refusal's message alone, or
// SQLite's own text. No foreign keys tie the tables to each other or to
// `agents`; ids are plain text, tidied only by free_orphan_seats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "office/catalogue.hpp"
#include "util/result.hpp"

namespace kyv::office {

struct OfficeLayout {
    std::string layout_id;
    std::string name;
    std::string theme;  // as stored, not checked against the catalogue
    double room_w = 100;
    double room_h = 60;
    bool active = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct OfficeZone {
    std::string zone_id;
    std::string layout_id;
    std::string name;
    double x = 0, y = 0, w = 0, h = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A zone as a layout lists it: with the agents seated at its objects.
struct ZoneWithAgents {
    OfficeZone zone;
    std::vector<std::string> agent_ids;
};

struct OfficeObject {
    std::string object_id;
    std::string layout_id;
    ObjectKind kind = ObjectKind::Desk;
    std::string label;
    double x = 0, y = 0, w = 0, h = 0;
    std::int64_t rotation = 0;
    std::optional<std::string> zone_id;
    std::optional<std::string> agent_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

void to_json(nlohmann::ordered_json& out, const OfficeLayout& layout);
void to_json(nlohmann::ordered_json& out, const OfficeZone& zone);
void to_json(nlohmann::ordered_json& out, const ZoneWithAgents& zone);
void to_json(nlohmann::ordered_json& out, const OfficeObject& object);

namespace store {

// The name rule of zone names and object labels (and of the default seats'
// labels): White_Space trimmed at both ends, then cut to the first 120
// characters; the cut is not trimmed again.
std::string tidy_name(std::string_view text);

// A connection on the database at `path` (the office tables are made at
// start: db::schema::kOfficeLayoutTables).
Result<db::Connection> open(const std::filesystem::path& path);

// The oldest active layout; when there is none, a new "Default" layout
// ("minimal", 100 x 60) with a workstation for every unarchived agent, in
// order of agent id, four to a row at x 14/38/62/86, rows at y 22/38/54 (and
// 54 again from the thirteenth agent on), labelled with the agent's name
// trimmed and cut to 120 characters. Not a transaction: a failure while
// seating leaves the layout and the seats made so far.
Result<OfficeLayout> active_layout(db::Connection& conn);

Result<std::optional<OfficeLayout>> layout_by_id(db::Connection& conn, std::string_view layout_id);
// Ordered by created_at, then id. Object rows of an unknown kind are left out
// (and are absent to object_by_id).
Result<std::vector<OfficeObject>> objects_of_layout(db::Connection& conn,
                                                    std::string_view layout_id);
Result<std::optional<OfficeObject>> object_by_id(db::Connection& conn, std::string_view object_id);
Result<std::vector<ZoneWithAgents>> zones_of_layout(db::Connection& conn,
                                                    std::string_view layout_id);
Result<std::optional<OfficeZone>> zone_by_id(db::Connection& conn, std::string_view zone_id);

Result<bool> agents_table_exists(db::Connection& conn);

// Unseats every object, in any layout, whose agent has no row in `agents`
// (an archived agent keeps its seat); the number of seats freed, 0 without
// writing when there is no agents table.
Result<std::int64_t> free_orphan_seats(db::Connection& conn);

}  // namespace store
}  // namespace kyv::office
