/*
 * Joins the front end's requests to the store's functions: a connection opened for the call serves
 * one store operation, and an error from either step is returned to the caller.
 */
#include "inbox/commands.hpp"

#include "db/connection.hpp"
#include "util/clock.hpp"

namespace kyv::inbox {

Result<std::vector<Notification>> inbox_list(const command::DbPath& db,
                                             std::optional<std::int64_t> limit) {
    auto conn = TRY(open(db.path));
    // The range is enforced later, in list_recent: a limit of 0 lists one row and 9000 lists 500.
    return list_recent(conn, limit.value_or(kDefaultLimit));
}

Result<std::int64_t> inbox_unread(const command::DbPath& db) {
    auto conn = TRY(open(db.path));
    return count_unread(conn);
}

Result<bool> inbox_mark_read(const command::DbPath& db, std::string notification_id) {
    auto conn = TRY(open(db.path));
    return mark_read(conn, notification_id, util::now_ms());
}

Result<std::int64_t> inbox_mark_all_read(const command::DbPath& db) {
    auto conn = TRY(open(db.path));
    return mark_all_read(conn, util::now_ms());
}

Result<bool> inbox_delete(const command::DbPath& db, std::string notification_id) {
    auto conn = TRY(open(db.path));
    return remove(conn, notification_id);
}

}  // namespace kyv::inbox
