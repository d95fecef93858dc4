// The inbox: notifications that background work leaves for the operator, one
// row of `notifications` each (the table's text is db::schema's
// kNotificationsTable). Writers are the reminder deliverer ("REMINDER", the
// source being the occurrence task) and the workflow runner ("WORKFLOW_RUN",
// the source being the run); at most one notification exists per (kind,
// source_id), so a retried or doubled writer never files twice.
//
// Every operation takes a connection of the caller's (open() gives one; the
// table is made at start). Nothing is kept
// in memory. Concurrent writers meet in SQLite: filing relies on the UNIQUE
// constraint with ON CONFLICT DO NOTHING (exactly one filing of a pair
// inserts, the others read the winner's id back), marking read stamps only
// rows still unread. Times are milliseconds since the Unix epoch (UTC).
//
// Errors are SQLite's own texts, except file(), whose error says what kind
// of failure it was (FileError), so that a writer can tell a passing failure
// from a lasting one without reading the text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::inbox {

inline constexpr std::string_view kKindReminder = "REMINDER";
inline constexpr std::string_view kKindWorkflowRun = "WORKFLOW_RUN";

// One stored notification, members in column order.
struct Notification {
    std::string notification_id;
    std::string kind;
    std::string source_id;
    std::string title;
    std::string body;
    std::optional<std::int64_t> due_at;
    std::int64_t fired_at = 0;
    std::int64_t created_at = 0;          // when it was filed; the listing order
    std::optional<std::int64_t> read_at;  // none while unread

    bool operator==(const Notification&) const = default;
};

// Every key always present, absent values as null, in this order:
// "notificationId", "kind", "sourceId", "title", "body", "dueAt", "firedAt",
// "createdAt", "readAt".
void to_json(nlohmann::ordered_json& out, const Notification& notification);

// What a writer files. The id, the filing time and the read mark are not
// part of it.
struct NotificationDraft {
    std::string kind;
    std::string source_id;
    std::string title;
    std::string body;
    std::optional<std::int64_t> due_at;
    std::int64_t fired_at = 0;

    bool operator==(const NotificationDraft&) const = default;
};

// A draft with these three texts, an empty body, no due time, fired_at 0.
NotificationDraft new_notification(std::string kind, std::string source_id, std::string title);

// Why file() failed.
struct FileError {
    enum class Cause {
        Sqlite,  // an SQLite call failed: `sqlite_code` is its extended result code
        NoRows,  // the pair was taken but its row was gone when read back
        Other,   // anything else (a stored value of the wrong type)
    };
    Cause cause = Cause::Other;
    int sqlite_code = 0;
    std::string message;  // the display text: SQLite's own, or "Query returned no rows"
};

struct Filed {
    std::string notification_id;
    bool newly_filed = false;  // false: the pair was filed before, nothing changed
};

// A connection on the database at `path` (busy timeout 5 s), or SQLite's
// text.
Result<db::Connection> open(const std::filesystem::path& path);

// Files `draft` at `now` (its created_at), unread, under a new id; when its
// (kind, source_id) is already filed, stores nothing and gives that row's id.
Result<Filed, FileError> file(db::Connection& conn, const NotificationDraft& draft,
                              std::int64_t now);

// Listing limits: absent -> kDefaultLimit; clamped to [1, kMaxLimit].
inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 500;

// The newest notifications (created_at, then insertion order, descending),
// at most `limit` clamped to [1, kMaxLimit]. A row that cannot be read fails
// the whole listing.
Result<std::vector<Notification>> list_recent(db::Connection& conn, std::int64_t limit);

// Notifications whose read_at is NULL.
Result<std::int64_t> count_unread(db::Connection& conn);

// Stamps read_at = now on that notification when it is unread: true when
// this call did; false when no row has the id (exact match) or it was read.
Result<bool> mark_read(db::Connection& conn, std::string_view notification_id, std::int64_t now);

// Stamps read_at = now on every unread notification; how many it stamped.
Result<std::int64_t> mark_all_read(db::Connection& conn, std::int64_t now);

// Deletes that notification: true when one was deleted. Its (kind, source)
// pair is free again.
Result<bool> remove(db::Connection& conn, std::string_view notification_id);

}  // namespace kyv::inbox
