/*
 * Turns security events and request ids into rows through fixed SQL statements with bound
 * parameters, and reads the events back. Both listings select the same four columns, so a single
 * row reader serves them. Nothing is cached between calls: the connection passed in carries all
 * state, so a caller's open transaction on it also covers these writes.
 */
#include "mobile/events.hpp"

#include <algorithm>
#include <limits>

#include "util/checked.hpp"
#include "util/words.hpp"

namespace kyv::mobile::events {
namespace {

// The words stand in the order of SecurityEventKind's enumerators: the fifth, AuthFailed, pairs
// with "AUTH_FAILED". Add or move an entry in both places together.
constexpr std::array<std::string_view, 10> kKindWords = {
    "PAIRING_OPENED",     "DEVICE_PAIRED",  "DEVICE_REVOKED",  "PAIRING_FAILED",
    "AUTH_FAILED",        "SESSION_OPENED", "SESSION_EXPIRED", "PERMISSION_GRANTED",
    "PERMISSION_REVOKED", "REQUEST_REFUSED"};

constexpr std::string_view kRecord =
    "INSERT INTO mobile_security_events (at, event, device_id, detail) VALUES (?1,?2,?3,?4)";

constexpr std::string_view kRecent =
    "SELECT at, event, device_id, detail FROM mobile_security_events "
    "ORDER BY at DESC, id DESC LIMIT ?1";

constexpr std::string_view kRecentForDevice =
    "SELECT at, event, device_id, detail FROM mobile_security_events "
    "WHERE device_id = ?1 ORDER BY at DESC, id DESC LIMIT ?2";

constexpr std::string_view kPruneSeen = "DELETE FROM mobile_seen_requests WHERE seen_at < ?1";

constexpr std::string_view kRememberRequest =
    "INSERT INTO mobile_seen_requests (request_id, seen_at) VALUES (?1, ?2)";

Result<SecurityEvent> read_event(const db::Row& row) {
    // Column numbers follow the SELECT lists of kRecent and kRecentForDevice. The first column
    // that cannot be read ends the function with its error.
    SecurityEvent event;
    event.at = TRY(row.checked_int64(0));
    event.event = TRY(row.checked_text(1));
    event.device_id = TRY(row.checked_text(2));
    event.detail = TRY(row.checked_text(3));
    return event;
}

// SQLite reads a negative LIMIT as "no limit": a count beyond the signed
// range is bound as the largest one instead.
std::int64_t limit_param(std::uint64_t limit) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string_view name(SecurityEventKind kind) {
    return util::word_of(kKindWords, kind);
}

void to_json(nlohmann::ordered_json& out, const SecurityEvent& event) {
    out = nlohmann::ordered_json::object();
    out["at"] = event.at;
    out["event"] = event.event;
    out["deviceId"] = event.device_id;
    out["detail"] = event.detail;
}

void record(db::Connection& conn, SecurityEventKind kind, std::string_view device_id,
            std::string_view detail, std::int64_t at) {
    (void)conn.execute(kRecord, {at, name(kind), device_id, detail});
}

Result<std::vector<SecurityEvent>> recent(db::Connection& conn, std::uint64_t limit) {
    return conn.query_all(kRecent, {limit_param(limit)}, read_event);
}

Result<std::vector<SecurityEvent>> recent_for_device(db::Connection& conn,
                                                     std::string_view device_id,
                                                     std::uint64_t limit) {
    return conn.query_all(kRecentForDevice, {device_id, limit_param(limit)}, read_event);
}

// The insert itself gives the verdict, so pruning must come first or an expired id would still
// block it. With now = 1,000,000 the cutoff is 760,000: a row seen at 759,999 goes, one seen at
// 760,000 stays. The subtraction saturates instead of overflowing for extreme times.
bool remember_request(db::Connection& conn, std::string_view request_id, std::int64_t now) {
    (void)conn.execute(kPruneSeen, {util::saturating_sub(now, kReplayWindowMs)});
    return conn.execute(kRememberRequest, {request_id, now}).has_value();
}

}  // namespace kyv::mobile::events
