// Editing the office floor plan: placing, changing, copying and zoning
// objects, seating agents, zones, the theme, and resetting the office.
//
// Every operation normalises what it writes:
//   position: x within 0..100, y within 0..60 (whatever the room's size),
//     rounded to two decimals, halves away from zero; not finite -> 0;
//   names: store::tidy_name (zone names must not come out empty);
//   object size: catalogue::clamp_size for the kind, not rounded;
//   rotation: whole degrees in 0..359 for rotatable kinds, else 0.
// Each write moves updated_at; each operation returns the row read back.
// Refusals fail with their message alone: "a zone needs a name", "no such
// zone", "that kind of object does not belong to an agent", "no such
// agent", "no such office theme"; an unknown id fails with "Query returned
// no rows" unless the comment says otherwise. Seating an agent and resetting
// the office are one transaction each, so no other connection (and no crash)
// sees a seat half moved or a layout half replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "office/store.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::office {

// The change an object update asks for; an absent field keeps the stored value.
struct ObjectPatch {
    std::optional<std::string> label;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> w;
    std::optional<double> h;
    std::optional<std::int64_t> rotation;
};

// The argument "patch": an object with any of the six keys (null or absent
// keeps the value, other keys are ignored), or an array of exactly six
// elements in field order. Anything else is refused, null included.
Result<ObjectPatch> parse_arg(std::type_identity<ObjectPatch>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<ObjectPatch>);

namespace edit {

// The position rule for one axis whose upper bound is `hi`.
double clamp_coordinate(double v, double hi);

Result<OfficeObject> add_object(db::Connection& conn, std::string_view layout_id, ObjectKind kind,
                                double x, double y);
Result<OfficeObject> update_object(db::Connection& conn, std::string_view object_id,
                                   const ObjectPatch& patch);
// A copy 3 units right and down, same zone, never seated.
Result<OfficeObject> duplicate_object(db::Connection& conn, std::string_view object_id);
// The zone is checked before the object.
Result<OfficeObject> set_object_zone(db::Connection& conn, std::string_view object_id,
                                     const std::optional<std::string>& zone_id);
// Seats `agent_id` at the object (freeing its other seat in that layout and
// replacing whoever sat there), or unseats the object when none is given.
Result<OfficeObject> assign_agent(db::Connection& conn, std::string_view object_id,
                                  const std::optional<std::string>& agent_id);
// Width clamped into 1..100, height into 1..60, rounded to two decimals; NaN -> 0.
Result<OfficeZone> add_zone(db::Connection& conn, std::string_view layout_id, std::string_view name,
                            double x, double y, double w, double h);
Result<OfficeZone> rename_zone(db::Connection& conn, std::string_view zone_id,
                               std::string_view name);
// Takes the zone's objects out of it, then deletes it; false for an unknown id.
Result<bool> delete_zone(db::Connection& conn, std::string_view zone_id);
Result<OfficeLayout> set_theme(db::Connection& conn, std::string_view layout_id,
                               std::string_view theme);
// Deletes the active layout with its objects and zones and returns the fresh
// default layout that replaces it.
Result<OfficeLayout> reset_layout(db::Connection& conn);

}  // namespace edit
}  // namespace kyv::office
