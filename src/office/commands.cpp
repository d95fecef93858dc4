/*
 * Carries out the office commands, each on a connection that lives as long as the call. The
 * functions choose the target, either the active layout's id or the id they were given, and leave
 * the rules on values to edit. TRY hands the first failure straight to the caller, so a later step
 * runs only when those before it succeeded.
 */
#include "office/commands.hpp"

namespace kyv::office {
namespace {

Result<LayoutBundle> bundle_of_active(db::Connection& conn) {
    LayoutBundle bundle;
    // Seats are freed before anything is read, so that the objects and zones below already show
    // them empty. Both lists are read by the id of the layout just taken, so the parts of the
    // bundle belong together.
    bundle.freed_orphans = TRY(store::free_orphan_seats(conn));
    bundle.layout = TRY(store::active_layout(conn));
    bundle.objects = TRY(store::objects_of_layout(conn, bundle.layout.layout_id));
    bundle.zones = TRY(store::zones_of_layout(conn, bundle.layout.layout_id));
    return bundle;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LayoutBundle& bundle) {
    out = nlohmann::ordered_json::object();
    // The order of these lines is the order of the keys in the reply, as ordered_json keeps
    // insertion order.
    out["layout"] = bundle.layout;
    out["objects"] = bundle.objects;
    out["zones"] = bundle.zones;
    out["freedOrphans"] = bundle.freed_orphans;
}

Result<LayoutBundle> office_layout(const command::DbPath& db) {
    auto conn = TRY(store::open(db.path));
    return bundle_of_active(conn);
}

Result<LayoutBundle> office_reset(const command::DbPath& db) {
    auto conn = TRY(store::open(db.path));
    // The layout that reset_layout returns is dropped, because bundle_of_active takes the active
    // one again along with its objects and zones.
    TRY(edit::reset_layout(conn));
    return bundle_of_active(conn);
}

Result<OfficeLayout> office_set_theme(const command::DbPath& db, std::string theme) {
    auto conn = TRY(store::open(db.path));
    const OfficeLayout layout = TRY(store::active_layout(conn));
    return edit::set_theme(conn, layout.layout_id, theme);
}

Result<OfficeZone> office_zone_add(const command::DbPath& db, std::string name, double x, double y,
                                   double w, double h) {
    auto conn = TRY(store::open(db.path));
    const OfficeLayout layout = TRY(store::active_layout(conn));
    return edit::add_zone(conn, layout.layout_id, name, x, y, w, h);
}

Result<OfficeZone> office_zone_rename(const command::DbPath& db, std::string zone_id,
                                      std::string name) {
    auto conn = TRY(store::open(db.path));
    return edit::rename_zone(conn, zone_id, name);
}

Result<bool> office_zone_delete(const command::DbPath& db, std::string zone_id) {
    auto conn = TRY(store::open(db.path));
    return edit::delete_zone(conn, zone_id);
}

Result<OfficeObject> office_object_add(const command::DbPath& db, ObjectKind kind, double x,
                                       double y) {
    auto conn = TRY(store::open(db.path));
    const OfficeLayout layout = TRY(store::active_layout(conn));
    // The caller gives no size; add_object takes the default one of the kind.
    return edit::add_object(conn, layout.layout_id, kind, x, y);
}

Result<OfficeObject> office_object_update(const command::DbPath& db, std::string object_id,
                                          ObjectPatch patch) {
    auto conn = TRY(store::open(db.path));
    return edit::update_object(conn, object_id, patch);
}

Result<OfficeObject> office_object_set_zone(const command::DbPath& db, std::string object_id,
                                            std::optional<std::string> zone_id) {
    auto conn = TRY(store::open(db.path));
    // An empty zone_id is a request of its own, not an omission: it takes the object out of its
    // zone.
    return edit::set_object_zone(conn, object_id, zone_id);
}

Result<OfficeObject> office_assign_agent(const command::DbPath& db, std::string object_id,
                                         std::optional<std::string> agent_id) {
    auto conn = TRY(store::open(db.path));
    return edit::assign_agent(conn, object_id, agent_id);
}

Result<OfficeObject> office_object_duplicate(const command::DbPath& db, std::string object_id) {
    auto conn = TRY(store::open(db.path));
    return edit::duplicate_object(conn, object_id);
}

Result<bool> office_object_delete(const command::DbPath& db, std::string object_id) {
    auto conn = TRY(store::open(db.path));
    // execute gives the number of rows changed, so an unknown id yields 0 and thus false, not a
    // failure. The zone and agent links are columns of the row itself and go with it.
    return TRY(conn.execute("DELETE FROM office_objects WHERE object_id = ?1", {object_id})) > 0;
}

}  // namespace kyv::office
