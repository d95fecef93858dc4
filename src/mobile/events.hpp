// The phone path's security event log and its replay window.
//
// Log: table mobile_security_events (db::schema::kMobileEventTable), rows
// only ever inserted, never updated or deleted, no retention limit. Writers
// (the request gate, the mobile commands, the self-test's clean-up) go
// through record, which never fails its writer: an insert that fails (table
// missing, busy, disk full) is dropped silently. Listings are newest first by
// `at`, then by insertion (id) among events of one millisecond; an event text
// is returned as stored, also one outside the ten kinds. A listing fails
// whole, with the database's text, when a row cannot be read; there is no
// partial list.
//
// Replay window: table mobile_seen_requests (db::schema::kMobileSessionTables).
// remember_request prunes ids seen more than kReplayWindowMs before now, then
// inserts the id: fresh when the insert succeeds; seen when it fails for any
// reason (a failure must never let a replay through). Ids are compared byte
// for byte, one window for all devices: an id seen exactly kReplayWindowMs
// ago is still refused, one ms later it is fresh again.
//
// Times are milliseconds since the Unix epoch, given by the caller.
// Threads: each call runs on the caller's connection; no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::mobile::events {

inline constexpr std::int64_t kReplayWindowMs = 240'000;

enum class SecurityEventKind {
    PairingOpened,
    DevicePaired,
    DeviceRevoked,
    PairingFailed,
    AuthFailed,
    SessionOpened,
    SessionExpired,
    PermissionGranted,
    PermissionRevoked,
    RequestRefused
};
std::string_view name(SecurityEventKind kind);

// One row as read back.
struct SecurityEvent {
    std::int64_t at = 0;
    std::string event;
    std::string device_id;
    std::string detail;
    friend bool operator==(const SecurityEvent&, const SecurityEvent&) = default;
};
// {"at", "event", "deviceId", "detail"}, in that order.
void to_json(nlohmann::ordered_json& out, const SecurityEvent& event);

// Appends one event; never fails (see above).
void record(db::Connection& conn, SecurityEventKind kind, std::string_view device_id,
            std::string_view detail, std::int64_t at);

// At most `limit` events of all devices, newest first.
Result<std::vector<SecurityEvent>> recent(db::Connection& conn, std::uint64_t limit);
// The same for the events whose device id is exactly `device_id` (the empty
// id included: the events that concern no device).
Result<std::vector<SecurityEvent>> recent_for_device(db::Connection& conn,
                                                     std::string_view device_id,
                                                     std::uint64_t limit);

// True when the request id is fresh (now remembered), false when it counts as seen.
bool remember_request(db::Connection& conn, std::string_view request_id, std::int64_t now);

}  // namespace kyv::mobile::events
