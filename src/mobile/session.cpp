/*
 * Keeps phone sessions as database rows and decides by timestamps which are live. Opening writes a
 * row, lookups filter on ended_at and expires_at against the caller's time, and ending sets
 * ended_at. No expiry job is needed, because an expired row simply stops matching.
 */
#include "mobile/session.hpp"

#include "util/checked.hpp"

namespace kyv::mobile::session {
namespace {

// ?3 fills both started_at and last_seen_at. Reusing an id overwrites the old row, even an ended
// one or another device's, and the session is live again.
constexpr std::string_view kOpen =
    "INSERT OR REPLACE INTO mobile_sessions "
    "(session_id, device_id, started_at, expires_at, last_seen_at, ended_at) "
    "VALUES (?1, ?2, ?3, ?4, ?3, NULL)";

// The device is not part of the condition, so the caller must compare the returned device_id. A
// session opened at 1000 expires at 43201000: it is found at 43200999 and no longer at 43201000.
constexpr std::string_view kFindLive =
    "SELECT session_id, device_id, started_at, expires_at, last_seen_at FROM mobile_sessions "
    "WHERE session_id = ?1 AND ended_at IS NULL AND expires_at > ?2";

constexpr std::string_view kExists = "SELECT 1 FROM mobile_sessions WHERE session_id = ?1";

constexpr std::string_view kTouch =
    "UPDATE mobile_sessions SET last_seen_at = ?2 WHERE session_id = ?1";

constexpr std::string_view kActiveForDevice =
    "SELECT session_id, device_id, started_at, expires_at, last_seen_at FROM mobile_sessions "
    "WHERE device_id = ?1 AND ended_at IS NULL AND expires_at > ?2 ORDER BY started_at DESC";

// Skipping ended rows keeps their first end time. Expired sessions not yet ended are marked and
// counted as well.
constexpr std::string_view kEndForDevice =
    "UPDATE mobile_sessions SET ended_at = ?2 WHERE device_id = ?1 AND ended_at IS NULL";

// Columns are read by position, so the SELECT lists of kFindLive and kActiveForDevice must keep
// this order.
Result<MobileSession> read_session(const db::Row& row) {
    MobileSession session;
    session.session_id = TRY(row.checked_text(0));
    session.device_id = TRY(row.checked_text(1));
    session.started_at = TRY(row.checked_int64(2));
    session.expires_at = TRY(row.checked_int64(3));
    session.last_seen_at = TRY(row.checked_int64(4));
    return session;
}

}  // namespace

Result<MobileSession> open(db::Connection& conn, std::string_view id, std::string_view device_id,
                           std::int64_t now) {
    MobileSession session{.session_id = std::string(id),
                          .device_id = std::string(device_id),
                          .started_at = now,
                          .expires_at = util::saturating_add(now, kSessionTtlMs),
                          .last_seen_at = now};
    TRY(conn.execute(kOpen, {session.session_id, session.device_id, now, session.expires_at}));
    return session;
}

std::optional<MobileSession> find_live(db::Connection& conn, std::string_view session_id,
                                       std::int64_t now) {
    auto found = conn.query_optional(kFindLive, {session_id, now}, read_session);
    if (!found) return std::nullopt;
    return std::move(*found);
}

bool exists(db::Connection& conn, std::string_view session_id) {
    const auto found = conn.query_optional(kExists, {session_id}, [](const db::Row&) { return 1; });
    return found && found->has_value();
}

// Does not check that the session is live; an ended row would be updated too.
void touch(db::Connection& conn, std::string_view session_id, std::int64_t now) {
    (void)conn.execute(kTouch, {session_id, now});
}

std::vector<MobileSession> active_for_device(db::Connection& conn, std::string_view device_id,
                                             std::int64_t now) {
    std::vector<MobileSession> sessions;
    auto stmt = conn.prepare_cached(kActiveForDevice);
    if (!stmt || !stmt->bind({device_id, now})) return sessions;
    // Stops at the last row or at a failing step, and then returns the sessions read so far.
    for (auto more = stmt->step(); more && *more; more = stmt->step()) {
        if (auto session = read_session(stmt->row())) sessions.push_back(std::move(*session));
    }
    return sessions;
}

Result<int> end_for_device(db::Connection& conn, std::string_view device_id, std::int64_t now) {
    return conn.execute(kEndForDevice, {device_id, now});
}

}  // namespace kyv::mobile::session
