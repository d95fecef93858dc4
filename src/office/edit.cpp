/*
 * Reads a partial object update from JSON and makes the changes to objects, zones and layouts in
 * the database. Values are brought into range before they are stored: positions and zone sides by
 * the clamps here, object sizes by the catalogue, names by store::tidy_name. Writes that return a
 * record read it back from the database, so the caller gets the stored row and not the values
 * passed in. assign_agent and reset_layout run their steps inside db::write_atomically, since each
 * is several statements that belong together.
 */
#include "office/edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "command/command_args.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::office {
namespace {

// The floor's width and height bound x and y, and are also the longest sides a zone may have.
constexpr double kFloorW = 100;
constexpr double kFloorH = 60;
constexpr double kMinZoneSide = 1;

// The order is part of the format: a patch sent as an array is read by position, and
// read_patch_field switches on the same index. kPatchTypes has to follow it, and the length error
// in parse_arg spells out the count 6 itself.
constexpr std::array<std::string_view, 6> kPatchKeys = {"label", "x", "y", "w", "h", "rotation"};
// Their types, as read_patch_field reads them.
constexpr std::array<std::string_view, 6> kPatchTypes = {"text", "f64", "f64", "f64", "f64", "i64"};

// One field of a patch: null keeps the value, anything else is read as T.
template <class T>
Result<void> read_field(const nlohmann::json& value, std::optional<T>& into) {
    // The optional stays empty, so null and a missing key mean the same to update_object.
    if (value.is_null()) return {};
    into = TRY(command::ArgCodec<T>::read(value));
    return {};
}

Result<void> read_patch_field(ObjectPatch& patch, std::size_t index, const nlohmann::json& value) {
    switch (index) {
        case 0:
            return read_field(value, patch.label);
        case 1:
            return read_field(value, patch.x);
        case 2:
            return read_field(value, patch.y);
        case 3:
            return read_field(value, patch.w);
        case 4:
            return read_field(value, patch.h);
        // Takes index 5 and anything above it. A new key needs its own case, or its value would
        // land in rotation.
        default:
            return read_field(value, patch.rotation);
    }
}

// Two decimals, halves away from zero.
double round2(double v) {
    // Scaling by 100 puts the second decimal in the units place: 0.125 becomes 12.5, rounds to 13
    // and comes back as 0.13.
    return std::round(v * 100) / 100;
}

std::int64_t normalise_rotation(ObjectKind kind, std::int64_t degrees) {
    if (!spec_of(kind).rotatable) return 0;
    // The remainder of a negative number is negative in C++, so 360 is added and the remainder
    // taken again: -90 gives -90, then 270, and stays 270, while 450 gives 90, then 450, then 90.
    return (degrees % 360 + 360) % 360;
}

double clamp_zone_side(double v, double hi) {
    // NaN has to be caught before std::clamp, which would pass it through, and gives 0, not
    // kMinZoneSide. Infinity needs no such test: it clamps to hi.
    if (std::isnan(v)) return 0;
    return round2(std::clamp(v, kMinZoneSide, hi));
}

Result<OfficeObject> object_or_no_rows(db::Connection& conn, std::string_view object_id) {
    auto object = TRY(store::object_by_id(conn, object_id));
    // A missing row is a successful lookup with an empty optional; here it becomes a failure, so
    // callers can rely on having an object.
    if (!object) return fail(std::string(db::kNoRows));
    return std::move(*object);
}

Result<OfficeZone> zone_or_no_rows(db::Connection& conn, std::string_view zone_id) {
    auto zone = TRY(store::zone_by_id(conn, zone_id));
    if (!zone) return fail(std::string(db::kNoRows));
    return std::move(*zone);
}

Result<std::string> zone_name(std::string_view name) {
    std::string tidy = store::tidy_name(name);
    // The test is on the tidied name, so a name of which tidy_name leaves nothing is refused as
    // well.
    if (tidy.empty()) return fail("a zone needs a name");
    return tidy;
}

// Stores a new row that is never seated: agent_id is written as NULL whatever the object holds.
// ?11 fills both timestamps, so updated_at starts equal to created_at and the object's own
// updated_at is not used.
Result<OfficeObject> insert_object(db::Connection& conn, const OfficeObject& o) {
    TRY(conn.execute(
        "INSERT INTO office_objects (object_id, layout_id, kind, label, x, y, w, h, rotation, "
        "zone_id, agent_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, ?11, ?11)",
        {o.object_id, o.layout_id, slug_of(o.kind), o.label, o.x, o.y, o.w, o.h, o.rotation,
         o.zone_id, o.created_at}));
    return object_or_no_rows(conn, o.object_id);
}

}  // namespace

Result<ObjectPatch> parse_arg(std::type_identity<ObjectPatch>, const nlohmann::json& value) {
    ObjectPatch patch;
    if (value.is_array()) {
        // The array form has no names to go by, so it must have exactly six elements; a value to
        // be left alone is sent as null.
        if (value.size() != kPatchKeys.size()) {
            return fail(fmt::format(
                "invalid length {}, expected struct ObjectPatch with 6 elements", value.size()));
        }
        for (std::size_t i = 0; i < kPatchKeys.size(); ++i)
            TRY(read_patch_field(patch, i, value[i]));
        return patch;
    }
    if (!value.is_object()) return fail(command::invalid_type_text(value, "struct ObjectPatch"));
    // The loop runs over the known keys and not over the input, so unknown keys are ignored, and
    // of several bad fields the first in kPatchKeys order is the one reported.
    for (std::size_t i = 0; i < kPatchKeys.size(); ++i) {
        const auto it = value.find(kPatchKeys[i]);
        if (it != value.end()) TRY(read_patch_field(patch, i, *it));
    }
    return patch;
}

const command::ArgShape& arg_shape(std::type_identity<ObjectPatch>) {
    static const command::ArgShape shape = [] {
        command::ArgShape patch{.name = "ObjectPatch"};
        // No member is required, in line with parse_arg, which takes an empty object as a patch
        // that sets nothing.
        for (std::size_t i = 0; i < kPatchKeys.size(); ++i)
            patch.members.push_back({kPatchKeys[i], kPatchTypes[i], /*required=*/false});
        return patch;
    }();
    return shape;
}

namespace edit {

double clamp_coordinate(double v, double hi) {
    // Unlike in clamp_zone_side, infinity gives 0 here and not the far edge. A finite 120 with hi
    // = 100 becomes 100, and -5 becomes 0.
    if (!std::isfinite(v)) return 0;
    return round2(std::clamp(v, 0.0, hi));
}

Result<OfficeObject> add_object(db::Connection& conn, std::string_view layout_id, ObjectKind kind,
                                double x, double y) {
    OfficeObject object;
    object.object_id = util::new_id();
    object.layout_id = std::string(layout_id);
    object.kind = kind;
    object.x = clamp_coordinate(x, kFloorW);
    object.y = clamp_coordinate(y, kFloorH);
    const ObjectSize size = spec_of(kind).default_size;
    object.w = size.w;
    object.h = size.h;
    object.created_at = util::now_ms();
    return insert_object(conn, object);
}

Result<OfficeObject> update_object(db::Connection& conn, std::string_view object_id,
                                   const ObjectPatch& patch) {
    OfficeObject object = TRY(object_or_no_rows(conn, object_id));
    if (patch.label) object.label = store::tidy_name(*patch.label);
    // A field without a patch value falls back to the stored one, and both go through the same
    // limits. A desk of 10 x 4 patched with only w = 50 becomes 30 x 4. An empty patch still
    // writes the row and moves updated_at.
    object.x = clamp_coordinate(patch.x.value_or(object.x), kFloorW);
    object.y = clamp_coordinate(patch.y.value_or(object.y), kFloorH);
    const ObjectSize size =
        catalogue::clamp_size(object.kind, patch.w.value_or(object.w), patch.h.value_or(object.h));
    object.w = size.w;
    object.h = size.h;
    object.rotation = normalise_rotation(object.kind, patch.rotation.value_or(object.rotation));
    TRY(conn.execute(
        "UPDATE office_objects SET label = ?1, x = ?2, y = ?3, w = ?4, h = ?5, rotation = ?6, "
        "updated_at = ?7 WHERE object_id = ?8",
        {object.label, object.x, object.y, object.w, object.h, object.rotation, util::now_ms(),
         object_id}));
    return object_or_no_rows(conn, object_id);
}

Result<OfficeObject> duplicate_object(db::Connection& conn, std::string_view object_id) {
    OfficeObject copy = TRY(object_or_no_rows(conn, object_id));
    copy.object_id = util::new_id();
    // The shift keeps the copy from covering the original, except where the clamp stops it: x = 98
    // gives 101 and is held at 100, and an object at (100, 60) gets its copy on the same spot.
    copy.x = clamp_coordinate(copy.x + 3, kFloorW);
    copy.y = clamp_coordinate(copy.y + 3, kFloorH);
    // assign_agent keeps an agent to one object per layout, so the copy must not inherit the seat.
    // Label, size, rotation and zone are carried over.
    copy.agent_id.reset();
    copy.created_at = util::now_ms();
    return insert_object(conn, copy);
}

Result<OfficeObject> set_object_zone(db::Connection& conn, std::string_view object_id,
                                     const std::optional<std::string>& zone_id) {
    // The zone is looked up only when one is given. This comes before the update, so an unknown
    // zone leaves the object as it was.
    if (zone_id) {
        const auto count =
            TRY(conn.query_one("SELECT COUNT(*) FROM office_zones WHERE zone_id = ?1", {*zone_id},
                               [](const db::Row& row) { return row.int64(0); }));
        if (count == 0) return fail("no such zone");
    }
    const int changed = TRY(
        conn.execute("UPDATE office_objects SET zone_id = ?1, updated_at = ?2 WHERE object_id = ?3",
                     {zone_id, util::now_ms(), object_id}));
    // SQLite counts matched rows as changed even when the values are equal, so 0 means an unknown
    // object and not a zone that was already set.
    if (changed == 0) return fail(std::string(db::kNoRows));
    return object_or_no_rows(conn, object_id);
}

Result<OfficeObject> assign_agent(db::Connection& conn, std::string_view object_id,
                                  const std::optional<std::string>& agent_id) {
    // Emptying the agent's old seat and filling the new one belong in one unit; otherwise a
    // failure between them could leave the agent without a seat.
    return db::write_atomically(conn, [&]() -> Result<OfficeObject> {
        const OfficeObject object = TRY(object_or_no_rows(conn, object_id));
        if (!spec_of(object.kind).binds_agent)
            return fail("that kind of object does not belong to an agent");
        const std::int64_t now = util::now_ms();
        if (agent_id) {
            // The count below would fail with an SQL error if the agents table did not exist, so
            // that case is answered first, with the same refusal as for an unknown agent.
            if (!TRY(store::agents_table_exists(conn))) return fail("no such agent");
            const auto count =
                TRY(conn.query_one("SELECT COUNT(*) FROM agents WHERE agent_id = ?1", {*agent_id},
                                   [](const db::Row& row) { return row.int64(0); }));
            if (count <= 0) return fail("no such agent");
            // Frees whatever the agent holds in this object's layout; seats in other layouts stay.
            // This must run before the update below: the other way round, it would clear the seat
            // just given.
            TRY(
                conn.execute("UPDATE office_objects SET agent_id = NULL, updated_at = ?1 "
                             "WHERE layout_id = ?2 AND agent_id = ?3",
                             {now, object.layout_id, *agent_id}));
        }
        // With an empty agent_id the block above is skipped and this statement alone frees the
        // seat. Whoever sat here before is replaced without a refusal.
        TRY(conn.execute(
            "UPDATE office_objects SET agent_id = ?1, updated_at = ?2 WHERE object_id = ?3",
            {agent_id, now, object_id}));
        return object_or_no_rows(conn, object_id);
    });
}

Result<OfficeZone> add_zone(db::Connection& conn, std::string_view layout_id, std::string_view name,
                            double x, double y, double w, double h) {
    OfficeZone zone;
    // The name is the only input that can be refused; numbers are clamped instead. Checking it
    // first ends the call before an id is made or a row written.
    zone.name = TRY(zone_name(name));
    zone.zone_id = util::new_id();
    zone.layout_id = std::string(layout_id);
    zone.x = clamp_coordinate(x, kFloorW);
    zone.y = clamp_coordinate(y, kFloorH);
    zone.w = clamp_zone_side(w, kFloorW);
    zone.h = clamp_zone_side(h, kFloorH);
    zone.created_at = zone.updated_at = util::now_ms();
    TRY(conn.execute(
        "INSERT INTO office_zones (zone_id, layout_id, name, x, y, w, h, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        {zone.zone_id, zone.layout_id, zone.name, zone.x, zone.y, zone.w, zone.h,
         zone.created_at}));
    return zone_or_no_rows(conn, zone.zone_id);
}

Result<OfficeZone> rename_zone(db::Connection& conn, std::string_view zone_id,
                               std::string_view name) {
    const std::string tidy = TRY(zone_name(name));
    const int changed =
        TRY(conn.execute("UPDATE office_zones SET name = ?1, updated_at = ?2 WHERE zone_id = ?3",
                         {tidy, util::now_ms(), zone_id}));
    // No row matched, so the zone id is unknown. A bad name has already been refused by then,
    // whether or not the zone exists.
    if (changed == 0) return fail(std::string(db::kNoRows));
    return zone_or_no_rows(conn, zone_id);
}

Result<bool> delete_zone(db::Connection& conn, std::string_view zone_id) {
    // Objects are taken out of the zone before it goes, so that none is left naming a deleted
    // zone. They stay on the floor where they are. For an unknown id the delete matches nothing
    // and the result is false.
    TRY(conn.execute("UPDATE office_objects SET zone_id = NULL, updated_at = ?1 WHERE zone_id = ?2",
                     {util::now_ms(), zone_id}));
    return TRY(conn.execute("DELETE FROM office_zones WHERE zone_id = ?1", {zone_id})) > 0;
}

Result<OfficeLayout> set_theme(db::Connection& conn, std::string_view layout_id,
                               std::string_view theme) {
    // The theme is checked before the database is touched, so an unknown slug is refused even when
    // the layout does not exist either.
    if (!catalogue::is_known_theme(theme)) return fail("no such office theme");
    const int changed = TRY(
        conn.execute("UPDATE office_layouts SET theme = ?1, updated_at = ?2 WHERE layout_id = ?3",
                     {theme, util::now_ms(), layout_id}));
    if (changed == 0) return fail(std::string(db::kNoRows));
    auto layout = TRY(store::layout_by_id(conn, layout_id));
    if (!layout) return fail(std::string(db::kNoRows));
    return std::move(*layout);
}

Result<OfficeLayout> reset_layout(db::Connection& conn) {
    return db::write_atomically(conn, [&]() -> Result<OfficeLayout> {
        // The id is kept from here because all three deletes need it. Objects and zones go before
        // the layout row they refer to.
        const OfficeLayout old = TRY(store::active_layout(conn));
        TRY(conn.execute("DELETE FROM office_objects WHERE layout_id = ?1", {old.layout_id}));
        TRY(conn.execute("DELETE FROM office_zones WHERE layout_id = ?1", {old.layout_id}));
        TRY(conn.execute("DELETE FROM office_layouts WHERE layout_id = ?1", {old.layout_id}));
        // Asked again once the old row is gone, so the reply is a layout with a row of its own and
        // not the deleted one.
        return store::active_layout(conn);
    });
}

}  // namespace edit
}  // namespace kyv::office
