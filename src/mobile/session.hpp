// Sessions of the native phone app: a HELLO opens one that lives twelve hours
// from its start, and every later request must name a live session of its own
// device. Table mobile_sessions (db::schema::kMobileSessionTables, with the
// replay window of events.hpp); one row per session ever opened, never
// deleted.
//
// A session is live while its row exists, ended_at is NULL and
// expires_at > now; it is expired or ended when the row exists but is not
// live; invalid when no row has the id. Using a session (touch) moves only
// last_seen_at: expires_at never moves. Ending (end_for_device, on the
// device's revocation) is final.
//
// Times are milliseconds since the Unix epoch, always given by the caller;
// nothing here reads a clock. Only open reports a database failure; every
// other operation turns one into its safe answer (no live session, no row,
// no sessions, nothing touched).
//
// Threads: each call runs on the caller's connection; no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::mobile::session {

inline constexpr std::int64_t kSessionTtlMs = 43'200'000;

struct MobileSession {
    std::string session_id;
    std::string device_id;
    std::int64_t started_at = 0;
    std::int64_t expires_at = 0;
    std::int64_t last_seen_at = 0;
};

// Stores session `id` for the device, started and last seen at now, expiring
// kSessionTtlMs later (saturating); a row of the same id is replaced.
Result<MobileSession> open(db::Connection& conn, std::string_view id, std::string_view device_id,
                           std::int64_t now);

// The session when it is live at now.
std::optional<MobileSession> find_live(db::Connection& conn, std::string_view session_id,
                                       std::int64_t now);

// Whether any row has the id, live or not.
bool exists(db::Connection& conn, std::string_view session_id);

// Sets last_seen_at; a failure is ignored.
void touch(db::Connection& conn, std::string_view session_id, std::int64_t now);

// The device's live sessions at now, most recently started first; rows that
// cannot be read are left out.
std::vector<MobileSession> active_for_device(db::Connection& conn, std::string_view device_id,
                                             std::int64_t now);

// Ends every session of the device not ended yet; the number ended.
Result<int> end_for_device(db::Connection& conn, std::string_view device_id, std::int64_t now);

}  // namespace kyv::mobile::session
