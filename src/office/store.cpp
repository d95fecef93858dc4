/*
 * Reads floor plan rows into layout, zone and object records, turns those records into JSON, and
 * builds a first layout when none is active. Each SELECT constant is paired with a reader that
 * takes columns by position; the connection runs the query, the reader fills one record per row,
 * and a column that fails its check ends the call through TRY. Nothing is kept between calls, so
 * the database holds all the state. Only active_layout and free_orphan_seats write, and both look
 * for the agents table before touching it, since the office tables can exist without it.
 */
#include "office/store.hpp"

#include <algorithm>

#include "json/write.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::office {

using nlohmann::ordered_json;

// An ordered_json keeps its keys in the order written here, where plain json would sort them, so
// moving an entry changes the output text.
void to_json(ordered_json& out, const OfficeLayout& layout) {
    out = ordered_json{{"layoutId", layout.layout_id},   {"name", layout.name},
                       {"theme", layout.theme},          {"roomW", layout.room_w},
                       {"roomH", layout.room_h},         {"active", layout.active},
                       {"createdAt", layout.created_at}, {"updatedAt", layout.updated_at}};
}

void to_json(ordered_json& out, const OfficeZone& zone) {
    out = ordered_json{{"zoneId", zone.zone_id},
                       {"layoutId", zone.layout_id},
                       {"name", zone.name},
                       {"x", zone.x},
                       {"y", zone.y},
                       {"w", zone.w},
                       {"h", zone.h},
                       {"createdAt", zone.created_at},
                       {"updatedAt", zone.updated_at}};
}

void to_json(ordered_json& out, const ZoneWithAgents& zone) {
    // Must come first: the zone's to_json assigns a whole new object to out, so an agentIds key
    // set before it would be lost.
    to_json(out, zone.zone);
    out["agentIds"] = zone.agent_ids;
}

// The kind goes out as the same slug the table stores. The zoneId and agentId keys are present
// even when the object has neither, so a reader can tell an unseated object without testing for a
// missing key.
void to_json(ordered_json& out, const OfficeObject& object) {
    out = ordered_json{{"objectId", object.object_id},
                       {"layoutId", object.layout_id},
                       {"kind", slug_of(object.kind)},
                       {"label", object.label},
                       {"x", object.x},
                       {"y", object.y},
                       {"w", object.w},
                       {"h", object.h},
                       {"rotation", object.rotation},
                       {"zoneId", json::or_null(object.zone_id)},
                       {"agentId", json::or_null(object.agent_id)},
                       {"createdAt", object.created_at},
                       {"updatedAt", object.updated_at}};
}

namespace store {
namespace {

constexpr std::string_view kSelectLayoutById =
    "SELECT layout_id, name, theme, room_w, room_h, active, created_at, updated_at "
    "FROM office_layouts WHERE layout_id = ?1";
// Should several rows be active, the oldest wins; the others are left as they are.
constexpr std::string_view kSelectActiveLayout =
    "SELECT layout_id, name, theme, room_w, room_h, active, created_at, updated_at "
    "FROM office_layouts WHERE active = 1 ORDER BY created_at LIMIT 1";
// The id breaks ties in created_at. Ties are normal here, as the default seats of a new layout all
// share one timestamp.
constexpr std::string_view kSelectObjectsOfLayout =
    "SELECT object_id, layout_id, kind, label, x, y, w, h, rotation, zone_id, agent_id, "
    "created_at, updated_at FROM office_objects WHERE layout_id = ?1 "
    "ORDER BY created_at, object_id";
constexpr std::string_view kSelectObjectById =
    "SELECT object_id, layout_id, kind, label, x, y, w, h, rotation, zone_id, agent_id, "
    "created_at, updated_at FROM office_objects WHERE object_id = ?1";
constexpr std::string_view kSelectZonesOfLayout =
    "SELECT zone_id, layout_id, name, x, y, w, h, created_at, updated_at FROM office_zones "
    "WHERE layout_id = ?1 ORDER BY created_at, zone_id";
constexpr std::string_view kSelectZoneById =
    "SELECT zone_id, layout_id, name, x, y, w, h, created_at, updated_at FROM office_zones "
    "WHERE zone_id = ?1";

// The default seating: four seats to a row, rows from y 22 every 16 units,
// never below y 54.
constexpr double kSeatX0 = 14, kSeatDx = 24, kSeatY0 = 22, kSeatDy = 16, kSeatYMax = 54;
// With the first seat at x 14 and a step of 24, the fourth lands at 86; a fifth would fall at 110,
// outside the default room width of 100.
constexpr std::int64_t kSeatsPerRow = 4;

// Column numbers follow the select list shared by the two layout queries; a column added or moved
// there must be changed here too.
Result<OfficeLayout> read_layout(const db::Row& row) {
    OfficeLayout layout;
    layout.layout_id = TRY(row.checked_text(0));
    layout.name = TRY(row.checked_text(1));
    layout.theme = TRY(row.checked_text(2));
    layout.room_w = TRY(row.checked_real(3));
    layout.room_h = TRY(row.checked_real(4));
    // Any nonzero value reads as active, while kSelectActiveLayout matches 1 alone.
    layout.active = TRY(row.checked_int64(5)) != 0;
    layout.created_at = TRY(row.checked_int64(6));
    layout.updated_at = TRY(row.checked_int64(7));
    return layout;
}

// Positions follow the select list that both zone queries repeat, so the two queries and this
// reader have to change together.
Result<OfficeZone> read_zone(const db::Row& row) {
    OfficeZone zone;
    zone.zone_id = TRY(row.checked_text(0));
    zone.layout_id = TRY(row.checked_text(1));
    zone.name = TRY(row.checked_text(2));
    zone.x = TRY(row.checked_real(3));
    zone.y = TRY(row.checked_real(4));
    zone.w = TRY(row.checked_real(5));
    zone.h = TRY(row.checked_real(6));
    zone.created_at = TRY(row.checked_int64(7));
    zone.updated_at = TRY(row.checked_int64(8));
    return zone;
}

// None for a row whose kind is not a catalogue slug.
Result<std::optional<OfficeObject>> read_object(const db::Row& row) {
    // The kind is checked before the other columns, so a row of unknown kind is skipped without
    // its remaining values being looked at. With a known kind, a bad value in any column is an
    // error instead.
    const auto kind = catalogue::parse_kind(TRY(row.checked_text(2)));
    if (!kind) return std::optional<OfficeObject>();
    OfficeObject object;
    object.object_id = TRY(row.checked_text(0));
    object.layout_id = TRY(row.checked_text(1));
    object.kind = *kind;
    object.label = TRY(row.checked_text(3));
    object.x = TRY(row.checked_real(4));
    object.y = TRY(row.checked_real(5));
    object.w = TRY(row.checked_real(6));
    object.h = TRY(row.checked_real(7));
    object.rotation = TRY(row.checked_int64(8));
    // Zone and agent are the two columns that may be NULL, hence the optional read; NULL becomes
    // an empty optional.
    object.zone_id = TRY(row.checked_optional_text(9));
    object.agent_id = TRY(row.checked_optional_text(10));
    object.created_at = TRY(row.checked_int64(11));
    object.updated_at = TRY(row.checked_int64(12));
    return std::optional<OfficeObject>(std::move(object));
}

struct ActiveAgent {
    std::string agent_id;
    std::string name;
};

Result<ActiveAgent> read_active_agent(const db::Row& row) {
    ActiveAgent agent;
    agent.agent_id = TRY(row.checked_text(0));
    agent.name = TRY(row.checked_text(1));
    return agent;
}

// Places one workstation per unarchived agent. The caller must have made sure that the agents
// table exists, or the first query fails. Ordering by agent_id makes the placement repeatable for
// the same set of agents.
Result<void> seat_active_agents(db::Connection& conn, const std::string& layout_id) {
    const auto agents = TRY(conn.query_all(
        "SELECT agent_id, name FROM agents WHERE archived_at IS NULL ORDER BY agent_id", {},
        read_active_agent));
    // Read once, so every seat carries the same created_at and updated_at.
    const std::int64_t now = util::now_ms();
    const ObjectSize size = spec_of(ObjectKind::Workstation).default_size;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i);
        // The remainder picks the column and the quotient the row. The sixth agent has n = 5: 5 %
        // 4 = 1 gives x 14 + 24 = 38, and 5 / 4 = 1 gives y 22 + 16 = 38. For n = 12 the row is 3,
        // y would be 70, and the minimum holds it at 54, so seats from there on overlap the third
        // row.
        const double x = kSeatX0 + kSeatDx * static_cast<double>(n % kSeatsPerRow);
        const double y =
            std::min(kSeatY0 + kSeatDy * static_cast<double>(n / kSeatsPerRow), kSeatYMax);
        // Rotation and zone are fixed in the SQL as 0 and NULL, and ?10 is used twice, which is
        // why thirteen columns need only ten bound values in this order.
        TRY(conn.execute(
            "INSERT INTO office_objects (object_id, layout_id, kind, label, x, y, w, h, rotation, "
            "zone_id, agent_id, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL, ?9, ?10, ?10)",
            {util::new_id(), layout_id, slug_of(ObjectKind::Workstation), tidy_name(agents[i].name),
             x, y, size.w, size.h, agents[i].agent_id, now}));
    }
    return {};
}

}  // namespace

std::string tidy_name(std::string_view text) {
    constexpr std::size_t kMaxNameChars = 120;
    // Trimming first keeps leading blanks from using up the 120 characters. A long text whose
    // 120th character is a space therefore still ends in that space.
    return std::string(text::cut_to_scalars(text::trim(text), kMaxNameChars));
}

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

Result<OfficeLayout> active_layout(db::Connection& conn) {
    // The usual path: an existing layout is returned without any write, so agents added after its
    // creation get no seat from here.
    if (auto found = TRY(conn.query_optional(kSelectActiveLayout, {}, read_layout))) return *found;

    // The room size is not set below; the record's own defaults of 100 by 60 are what gets
    // inserted and returned.
    OfficeLayout layout;
    layout.layout_id = util::new_id();
    layout.name = "Default";
    layout.theme = "minimal";
    layout.active = true;
    layout.created_at = layout.updated_at = util::now_ms();
    TRY(conn.execute(
        "INSERT INTO office_layouts (layout_id, name, theme, room_w, room_h, active, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
        {layout.layout_id, layout.name, layout.theme, layout.room_w, layout.room_h,
         layout.created_at, layout.updated_at}));
    // The layout row is already stored at this point. Without an agents table the layout simply
    // starts empty instead of failing.
    if (TRY(agents_table_exists(conn))) TRY(seat_active_agents(conn, layout.layout_id));
    return layout;
}

Result<std::optional<OfficeLayout>> layout_by_id(db::Connection& conn, std::string_view layout_id) {
    return conn.query_optional(kSelectLayoutById, {layout_id}, read_layout);
}

Result<std::vector<OfficeObject>> objects_of_layout(db::Connection& conn,
                                                    std::string_view layout_id) {
    // Each element is itself optional, empty for a row of unknown kind; the loop below drops those
    // and keeps the query's order for the rest.
    auto rows = TRY(conn.query_all(kSelectObjectsOfLayout, {layout_id}, read_object));
    std::vector<OfficeObject> objects;
    objects.reserve(rows.size());
    for (auto& row : rows)
        if (row) objects.push_back(std::move(*row));
    return objects;
}

Result<std::optional<OfficeObject>> object_by_id(db::Connection& conn, std::string_view object_id) {
    auto row = TRY(conn.query_optional(kSelectObjectById, {object_id}, read_object));
    // Two kinds of absence meet here: no row leaves the outer optional empty, and a row of unknown
    // kind leaves the inner one empty. Callers see the same empty result for both.
    if (!row) return std::optional<OfficeObject>();
    return std::move(*row);
}

Result<std::vector<ZoneWithAgents>> zones_of_layout(db::Connection& conn,
                                                    std::string_view layout_id) {
    auto zones = TRY(conn.query_all(kSelectZonesOfLayout, {layout_id}, read_zone));
    std::vector<ZoneWithAgents> out;
    out.reserve(zones.size());
    for (auto& zone : zones) {
        // One further query per zone. The NOT NULL condition matters to the reader as well,
        // because checked_text is used on the column instead of the optional form. A zone with no
        // seated agents keeps an empty list.
        auto agent_ids = TRY(conn.query_all(
            "SELECT agent_id FROM office_objects WHERE zone_id = ?1 AND agent_id IS NOT NULL "
            "ORDER BY created_at, object_id",
            {zone.zone_id}, [](const db::Row& row) { return row.checked_text(0); }));
        // The zone is moved from only here, after its id has served as the query parameter.
        out.push_back({std::move(zone), std::move(agent_ids)});
    }
    return out;
}

Result<std::optional<OfficeZone>> zone_by_id(db::Connection& conn, std::string_view zone_id) {
    return conn.query_optional(kSelectZoneById, {zone_id}, read_zone);
}

Result<bool> agents_table_exists(db::Connection& conn) {
    // COUNT gives exactly one row even when nothing matches, so a missing table reads as 0 and not
    // as a missing row.
    const auto count = TRY(conn.query_one(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'agents'",
        [](const db::Row& row) { return row.int64(0); }));
    return count > 0;
}

Result<std::int64_t> free_orphan_seats(db::Connection& conn) {
    if (!TRY(agents_table_exists(conn))) return std::int64_t{0};
    // The test is for a missing agents row, not for archived_at, and it is one statement, so
    // either all such seats are freed or none. Rows it does not match keep their updated_at.
    return TRY(conn.execute(
        "UPDATE office_objects SET agent_id = NULL, updated_at = ?1 WHERE agent_id IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM agents a WHERE a.agent_id = office_objects.agent_id)",
        {util::now_ms()}));
}

}  // namespace store
}  // namespace kyv::office
