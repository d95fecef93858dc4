/*
 * Holds the inbox's SQL and the functions that run it on the caller's connection. Filing tries the
 * insert first and looks for an earlier row only when nothing was inserted, so the database and
 * not a prior check decides which of two writers wins. Marking and deleting are single statements
 * whose count of changed rows is the answer. Listing turns rows into notifications by column
 * position.
 */
#include "inbox/store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "json/write.hpp"
#include "util/id.hpp"

namespace kyv::inbox {
namespace {

// The conflict target names just the pair, so a clash on another unique column is still an error
// and is not mistaken for a notification already filed.
constexpr std::string_view kInsert =
    "INSERT INTO notifications\n"
    "(notification_id, kind, source_id, title, body, due_at, fired_at, created_at, read_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)\n"
    "ON CONFLICT (kind, source_id) DO NOTHING";
constexpr std::string_view kFiledId =
    "SELECT notification_id FROM notifications WHERE kind = ?1 AND source_id = ?2";
// Rows filed in the same millisecond share created_at; rowid then puts the later insertion first.
constexpr std::string_view kRecent =
    "SELECT notification_id, kind, source_id, title, body, due_at, fired_at, created_at, read_at\n"
    "FROM notifications\n"
    "ORDER BY created_at DESC, rowid DESC\n"
    "LIMIT ?1";
constexpr std::string_view kCountUnread =
    "SELECT COUNT(*) FROM notifications WHERE read_at IS NULL";
// The test on read_at keeps the first reading time: a row marked at 1000 and again at 2000 stays
// at 1000, and the second call changes no row and yields false.
constexpr std::string_view kMarkRead =
    "UPDATE notifications SET read_at = ?2 WHERE notification_id = ?1 AND read_at IS NULL";
constexpr std::string_view kMarkAllRead =
    "UPDATE notifications SET read_at = ?1 WHERE read_at IS NULL";
constexpr std::string_view kDelete = "DELETE FROM notifications WHERE notification_id = ?1";

// The indexes follow the SELECT list of kRecent, so a column added or moved there must change here
// too. The first column that fails its check ends the read with that error.
Result<Notification> read_notification(const db::Row& row) {
    Notification notification;
    notification.notification_id = TRY(row.checked_text(0));
    notification.kind = TRY(row.checked_text(1));
    notification.source_id = TRY(row.checked_text(2));
    notification.title = TRY(row.checked_text(3));
    notification.body = TRY(row.checked_text(4));
    notification.due_at = TRY(row.checked_optional_int64(5));
    notification.fired_at = TRY(row.checked_int64(6));
    notification.created_at = TRY(row.checked_int64(7));
    notification.read_at = TRY(row.checked_optional_int64(8));
    return notification;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Notification& n) {
    // Starting from an empty object drops whatever the target held; ordered_json then keeps the
    // keys in the order they are assigned below.
    out = nlohmann::ordered_json::object();
    out["notificationId"] = n.notification_id;
    out["kind"] = n.kind;
    out["sourceId"] = n.source_id;
    out["title"] = n.title;
    out["body"] = n.body;
    out["dueAt"] = json::or_null(n.due_at);
    out["firedAt"] = n.fired_at;
    out["createdAt"] = n.created_at;
    out["readAt"] = json::or_null(n.read_at);
}

NotificationDraft new_notification(std::string kind, std::string source_id, std::string title) {
    return {.kind = std::move(kind), .source_id = std::move(source_id), .title = std::move(title)};
}

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

Result<Filed, FileError> file(db::Connection& conn, const NotificationDraft& draft,
                              std::int64_t now) {
    // Every step is an SQLite call but the last read of a value; the code is
    // the connection's, read right after the failing call.
    const auto sqlite_failure = [&](std::string message) {
        return std::unexpected(FileError{.cause = FileError::Cause::Sqlite,
                                         .sqlite_code = conn.last_error_code(),
                                         .message = std::move(message)});
    };

    std::string id = util::new_id();
    auto inserted = conn.execute(kInsert, {id, draft.kind, draft.source_id, draft.title, draft.body,
                                           draft.due_at, draft.fired_at, now});
    if (!inserted) return sqlite_failure(std::move(inserted).error());
    // One changed row means this call filed the draft. Zero means the pair was taken, and the new
    // id is dropped in favour of the stored one.
    if (*inserted == 1) return Filed{.notification_id = std::move(id), .newly_filed = true};

    auto stmt = conn.prepare_cached(kFiledId);
    if (!stmt) return sqlite_failure(std::move(stmt).error());
    if (auto bound = stmt->bind({draft.kind, draft.source_id}); !bound)
        return sqlite_failure(std::move(bound).error());
    auto has_row = stmt->step();
    if (!has_row) return sqlite_failure(std::move(has_row).error());
    // The insert and this lookup are separate statements, so another connection can delete the row
    // between them. The pair is then free, which is why retryable lets this cause be tried again.
    if (!*has_row) {
        return std::unexpected(
            FileError{.cause = FileError::Cause::NoRows, .message = std::string(db::kNoRows)});
    }
    auto existing = stmt->row().checked_text(0);
    if (!existing) {
        return std::unexpected(
            FileError{.cause = FileError::Cause::Other, .message = std::move(existing).error()});
    }
    return Filed{.notification_id = std::move(*existing), .newly_filed = false};
}

Result<std::vector<Notification>> list_recent(db::Connection& conn, std::int64_t limit) {
    // The lower bound matters as well: SQLite takes a negative LIMIT as no limit, so -1 unclamped
    // would list the whole table, where here it lists one row.
    return conn.query_all(kRecent, {std::clamp<std::int64_t>(limit, 1, kMaxLimit)},
                          read_notification);
}

Result<std::int64_t> count_unread(db::Connection& conn) {
    // COUNT gives a row even when nothing matches, so an empty inbox yields 0 and not a
    // missing-row error.
    return conn.query_one(kCountUnread, [](const db::Row& row) { return row.checked_int64(0); });
}

Result<bool> mark_read(db::Connection& conn, std::string_view notification_id, std::int64_t now) {
    return TRY(conn.execute(kMarkRead, {notification_id, now})) == 1;
}

Result<std::int64_t> mark_all_read(db::Connection& conn, std::int64_t now) {
    return TRY(conn.execute(kMarkAllRead, {now}));
}

Result<bool> remove(db::Connection& conn, std::string_view notification_id) {
    // With the row gone, the insert in file no longer conflicts, so a repeated delivery for the
    // same source files a new notification under a new id.
    return TRY(conn.execute(kDelete, {notification_id})) == 1;
}

}  // namespace kyv::inbox
