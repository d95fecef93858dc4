/*
 * Turns one due reminder into one inbox row and puts the outcome in the scheduler's terms. The
 * task id is the row's source, so a repeat after a filing that did succeed finds the earlier row
 * and still counts as delivered. A failure to file is sorted by retryable, from its cause and code
 * and not from its text.
 */
#include "inbox/reminder.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "db/connection.hpp"

namespace kyv::inbox {
namespace {

// Primary codes only: retryable drops the extended bits before it searches, so an extended code
// listed here would never match.
constexpr std::array kPassingCodes = {
    SQLITE_INTERNAL, SQLITE_PERM,     SQLITE_ABORT,     SQLITE_BUSY,   SQLITE_LOCKED,
    SQLITE_NOMEM,    SQLITE_READONLY, SQLITE_INTERRUPT, SQLITE_IOERR,  SQLITE_NOTFOUND,
    SQLITE_FULL,     SQLITE_CANTOPEN, SQLITE_PROTOCOL,  SQLITE_SCHEMA, SQLITE_AUTH,
};

schedule::Retry unwritable(std::string_view why) {
    return {.reason = fmt::format("the inbox is temporarily unwritable: {}", why),
            .delay_ms = kReminderRetryDelayMs};
}

}  // namespace

bool retryable(const FileError& error) {
    switch (error.cause) {
        case FileError::Cause::NoRows:
            return true;
        case FileError::Cause::Sqlite:
            // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517,
            // masks to 5, SQLITE_BUSY, and so may pass.
            return std::ranges::find(kPassingCodes, error.sqlite_code & 0xff) !=
                   kPassingCodes.end();
        case FileError::Cause::Other:
            return false;
    }
    return false;
}

schedule::DeliveryOutcome deliver_reminder(const ReminderDeliverer& deliverer,
                                           const schedule::DeliveryRequest& request) {
    auto conn = db::Connection::open(deliverer.db_path());
    // A failed open is retried whatever its reason, without going through retryable.
    if (!conn) return unwritable(conn.error());

    NotificationDraft draft =
        new_notification(std::string(kKindReminder), request.task_id, request.title);
    draft.body = request.description;
    draft.due_at = request.fire_at;
    draft.fired_at = request.now;

    auto filed = file(*conn, draft, request.now);
    if (!filed) {
        if (retryable(filed.error())) return unwritable(filed.error().message);
        return schedule::Failed{
            .reason =
                fmt::format("the inbox cannot store this notification: {}", filed.error().message)};
    }
    const std::string& id = filed->notification_id;
    return schedule::Delivered{
        .channel = std::string(kReminderChannel),
        .detail = filed->newly_filed
                      ? fmt::format("filed in the inbox as {} \u2014 recorded where the operator "
                                    "will see it; not shown on screen, not read",
                                    id)
                      : fmt::format("already in the inbox as {} \u2014 filed once by an earlier "
                                    "delivery; nothing was added",
                                    id)};
}

schedule::DeliveryOutcome ReminderDeliverer::deliver(const schedule::DeliveryRequest& request) {
    return deliver_reminder(*this, request);
}

}  // namespace kyv::inbox
