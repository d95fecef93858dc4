// The native phone app's request protocol and the request gate.
//
// Protocol. After its first frames, every text frame a native-app connection
// sends is one Envelope, and the desktop answers each with exactly one
// MobileResponse, one text frame. parse_envelope reads strictly: one JSON
// value and nothing after it; the object of six members (or the array of six
// values in member order; a payload array holds the type text, then the SAY's
// text or the LOOK's asked); every member required and none null; a key given
// twice anywhere makes the frame unreadable (the house reader, json/reader.hpp),
// so a second "type" can never replace the one the gate looked at; other
// members are skipped. protocolVersion is an integer 0..4294967295 and sentAt
// one in int64's range, both written without fraction or exponent; the ids
// are strings, any content. Reading checks form only; why a frame is
// unreadable never leaves the desktop. MobileResponse::serialize writes
// compact JSON, "type" first, then the members in the protocol's order.
//
// Gate. handle_frame answers one frame of the connection authenticated as
// `device_id`, running these checks in order; the first that fails answers:
//    1 readable envelope            FAILED "That request..."  REQUEST_REFUSED MALFORMED
//    2 protocolVersion is 1         INCOMPATIBLE             REQUEST_REFUSED INCOMPATIBLE
//    3 envelope deviceId = device   UNAUTHORIZED (device)    AUTH_FAILED IMPERSONATION
//    4 device row exists            UNAUTHORIZED (device)    AUTH_FAILED UNKNOWN_DEVICE
//    5 device not revoked           UNAUTHORIZED (device)    AUTH_FAILED DEVICE_REVOKED
//    6 |sentAt - now| <= 120000     FAILED                   REQUEST_REFUSED CLOCK_SKEW
//    7 requestId not blank          FAILED                   REQUEST_REFUSED MALFORMED
//    8 requestId fresh (remembered) FAILED                   REQUEST_REFUSED REPLAY
//    9 HELLO opens a session        WELCOME                  SESSION_OPENED HELLO
//      (storing it fails: FAILED "Kyv Desktop could not start a session.", no event)
//   10 live session                 UNAUTHORIZED (session)   SESSION_EXPIRED SESSION_EXPIRED
//                                   (a row exists) or SESSION_INVALID (no row)
//   11 the session is the device's  UNAUTHORIZED (device)    AUTH_FAILED SESSION_NOT_OWNED
//      then the session is touched (last_seen_at = now)
//   12 SAY/LOOK/SCREEN capability   NOT_PERMITTED CHAT|...   REQUEST_REFUSED SAY:NOT_GRANTED ...
//   13 dispatch: the bridge's result, no event
// Events carry the connection's device id and now. A database failure is
// never an error reply: it counts as the refusing answer (no device, a replay,
// no session, no grant); the one told to the phone is a session not stored.
// The writes of steps 1 to 12 are one transaction (one sync per request); if
// it cannot be committed, a refusal of steps 1 to 7 stands (only its event is
// lost); past step 8 the request id was not stored, so the request is refused
// as a replay, a HELLO as a session not stored.
// The gate writes no log line; ids, tokens and session ids appear in no event
// or reply but WELCOME, which hands the phone its own new session.
//
// Lock. The command server's connection is a db::Db: its lock is held for
// steps 1 to 12 and the touch, and for the capability reads of CAPABILITIES;
// never while the bridge works (a turn can last minutes), so another device's
// frame is judged meanwhile.
//
// Times are milliseconds since the Unix epoch, given by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "remote/bridge.hpp"

namespace kyv::mobile::gateway {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::int64_t kClockSkewLimitMs = 120'000;

// ---- requests ----

namespace request {
struct Hello {
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
struct Capabilities {
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct Say {
    std::string text;
    friend bool operator==(const Say&, const Say&) = default;
};
struct Look {
    std::string asked;
    friend bool operator==(const Look&, const Look&) = default;
};
struct Screen {
    friend bool operator==(const Screen&, const Screen&) = default;
};
}  // namespace request

using MobileRequest = std::variant<request::Hello, request::Status, request::Capabilities,
                                   request::Say, request::Look, request::Screen>;

struct Envelope {
    std::uint32_t protocol_version = 0;
    std::string request_id;
    std::string device_id;
    std::string session_id;
    std::int64_t sent_at = 0;
    MobileRequest payload;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The envelope, or nothing when the frame is unreadable.
std::optional<Envelope> parse_envelope(std::string_view frame);

// ---- replies ----

namespace reply {
struct Welcome {
    std::uint32_t protocol_version = kProtocolVersion;
    std::string desktop_version;
    std::string device_id;
    std::string session_id;
    std::int64_t expires_at = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Incompatible {
    std::uint32_t desktop_protocol = kProtocolVersion;
    std::uint32_t client_protocol = 0;
    friend bool operator==(const Incompatible&, const Incompatible&) = default;
};
struct Status {
    bool connected = true;
    bool reasoning_ready = false;
    bool vision_ready = false;
    std::string model;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Capabilities {
    std::vector<std::string> granted;
    std::vector<std::string> available;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct Said {
    std::string text;
    std::string model;
    friend bool operator==(const Said&, const Said&) = default;
};
struct Saw {
    std::string text;
    std::string summary;
    std::uint64_t findings = 0;
    std::uint64_t dropped = 0;
    std::string confidence;
    std::string model;
    friend bool operator==(const Saw&, const Saw&) = default;
};
struct Screen {
    std::string image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t captured_at = 0;
    friend bool operator==(const Screen&, const Screen&) = default;
};
struct NotPermitted {
    std::string capability;
    friend bool operator==(const NotPermitted&, const NotPermitted&) = default;
};
struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Unauthorized {
    std::string reason;
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
}  // namespace reply

class MobileResponse {
  public:
    using Body = std::variant<reply::Welcome, reply::Incompatible, reply::Status,
                              reply::Capabilities, reply::Said, reply::Saw, reply::Screen,
                              reply::NotPermitted, reply::Failed, reply::Unauthorized>;

    template <class T>
    requires std::is_constructible_v<Body, T&&> MobileResponse(T&& body)
        : body_(std::forward<T>(body)) {}  // NOLINT: implicit by design

    const Body& body() const { return body_; }
    // "WELCOME", "INCOMPATIBLE", "STATUS", ...
    std::string_view type() const;
    // Compact JSON, "type" first; text that is not UTF-8 is written with
    // U+FFFD in its place.
    std::string serialize() const;

    friend bool operator==(const MobileResponse&, const MobileResponse&) = default;

  private:
    Body body_;
};

// ---- the gate ----

inline constexpr std::string_view kRequestNotAccepted = "That request could not be accepted.";
inline constexpr std::string_view kDeviceNotAuthorized =
    "This device is no longer authorized. Pair it with Kyv Desktop again.";
inline constexpr std::string_view kSessionEnded =
    "This session has ended. Unlock Kyv to start a new one.";
inline constexpr std::string_view kSessionNotStored = "Kyv Desktop could not start a session.";

// Why a request was refused before it ran; the name is the event's detail.
enum class RefusalKind {
    Incompatible,
    Malformed,
    UnknownDevice,
    DeviceRevoked,
    SessionInvalid,
    SessionExpired,
    Impersonation,
    Replay,
    ClockSkew
};
std::string_view name(RefusalKind kind);

// The reply of a refusal: INCOMPATIBLE {desktop, client}, FAILED or
// UNAUTHORIZED with the sentence of its kind.
MobileResponse refusal_reply(RefusalKind kind, std::uint32_t client_protocol,
                             std::uint32_t desktop_protocol = kProtocolVersion);

// A fresh session id per call (the server passes 32 random bytes in hex).
using SessionIdSource = std::function<std::string()>;

// Answers one frame of the connection authenticated as `device_id`: the
// checks above under `db`'s lock, then the admitted request's dispatch.
MobileResponse handle_frame(const db::Db& db, std::string_view device_id, std::string_view frame,
                            std::int64_t now, const SessionIdSource& new_session_id,
                            const remote::bridge::RemoteBridge& bridge);

// The reply to an admitted request (any but HELLO, which handle_frame answers
// itself; given one, this answers as for an unreadable frame). Only
// CAPABILITIES reads `db` (under its lock); the bridge is called unlocked.
// Records no event.
MobileResponse dispatch(const db::Db& db, std::string_view device_id, const MobileRequest& request,
                        std::int64_t now, const remote::bridge::RemoteBridge& bridge);

}  // namespace kyv::mobile::gateway
