// The reminder deliverer: files one REMINDER notification per occurrence
// task in the inbox (source = the task id, title and body = the task's,
// due_at = the request's fire_at, fired_at = created_at = its now) and
// answers the scheduler:
//   Delivered on channel "inbox", detail "filed in the inbox as {id} — ..."
//     the first time, "already in the inbox as {id} — ..." when the task was
//     filed before (nothing is added then);
//   Retry after 30000 ms, "the inbox is temporarily unwritable: {error}",
//     when the database cannot be opened or fails in a way that may pass
//     (busy, locked, I/O, full, read-only, ...: see retryable());
//   Failed, "the inbox cannot store this notification: {error}", for every
//     other failure (not a database, corrupt, constraint, misuse, ...).
// It shows nothing on screen and reads nothing aloud. Each call opens its own
// connection (busy timeout 5 s) and keeps no state, so the scheduler thread
// and an on-demand tick may call it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "inbox/store.hpp"
#include "schedule/delivery.hpp"

namespace kyv::inbox {

inline constexpr std::string_view kReminderChannel = "inbox";
inline constexpr std::int64_t kReminderRetryDelayMs = 30'000;

class ReminderDeliverer final : public schedule::Deliverer {
  public:
    explicit ReminderDeliverer(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
    const std::filesystem::path& db_path() const { return db_path_; }
    schedule::DeliveryOutcome deliver(const schedule::DeliveryRequest& request) override;

  private:
    std::filesystem::path db_path_;
};

schedule::DeliveryOutcome deliver_reminder(const ReminderDeliverer& deliverer,
                                           const schedule::DeliveryRequest& request);

// Whether a failure of file() may pass: a pair whose row vanished before it
// was read back, or an SQLite failure whose primary result code (the low 8
// bits) is INTERNAL, PERM, ABORT, BUSY, LOCKED, NOMEM, READONLY, INTERRUPT,
// IOERR, NOTFOUND, FULL, CANTOPEN, PROTOCOL, SCHEMA or AUTH.
bool retryable(const FileError& error);

}  // namespace kyv::inbox
