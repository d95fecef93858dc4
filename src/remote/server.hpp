// The command server: the TLS WebSocket door through which a paired phone or
// browser talks to the desktop, one admitted device at a time.
//
// A connection goes: TLS handshake -> WebSocket upgrade (any path, any
// origin, no subprotocol) -> one first text frame that pairs or
// authenticates (authenticate) -> admitted, holding the single slot -> its
// text frames relayed until it ends. It runs on the shared server core
// (net/http_server.hpp) with the desktop's leaf certificate; the core writes
// every frame from an outgoing queue, so no producer waits on the network.
//
// Before admission a connection is bounded: TLS, upgrade and first frame
// within kUnadmittedLifetime of its accept, a first message of at most
// kFirstMessageLimit bytes, at most kMaxUnadmitted such connections (one
// more closes the oldest); after admission messages of up to
// kMessageLimit bytes, each read only once at most kReadBacklog bytes sent
// to the peer wait to be written (a peer that asks faster than it reads is
// answered in order, at its own pace), and at most kQueueLimit bytes
// waiting (a peer that reads slower than that is sent the "Backlogged"
// error frame and dropped).
//
// First frames, two dialects:
//   typed       {"type":"Pair","secret":..,"deviceName":..}  (native app)
//               {"type":"Auth","deviceId":..,"token":..}
//   web client  {"p":1,"t":"Pair","secret":..,"deviceName":..} / {"p":1,"t":"Auth",...}
// A string "type" decides for the typed dialect even beside "p":1; "p" must
// be the integer 1 (1.0, "1", true do not count). A typed Pair redeems
// native-app offers only, a web-client Pair web-client offers only; both
// Auth forms check the one device table. The text is read strictly (a key
// given twice makes it unreadable). Refusals, each an error frame
// {"p":1,"t":"Error","code":"<code>"} in both dialects:
//   not a text message (binary, ping, end)         Unauthenticated, not counted,
//                                                  socket dropped, no close frame
//   a close frame; a message that cannot be read   Unauthenticated, not counted,
//   (text not UTF-8, over the limit)               then the close frame that
//                                                  answers it
//   not JSON; unknown "type" or "t"; Pair without a string secret; a refused
//   redemption or token check; the routing lookup failing   Unauthenticated
//   JSON with neither a string "type" nor "p":1    UnsupportedProtocol
//   offer expired / already redeemed               PairingExpired / PairingUsed
//   the device is revoked (with its right token)   Revoked
//   another connection holds the slot              AlreadyConnected (a Pair's
//                                                  device stays created)
// Every refusal but the first is counted in the rejection record and ends
// with a close frame without a status code.
//
// Admission replies: typed {"deviceId":..,"token":..,"type":"PAIRED"} or
// {"deviceId":..,"type":"AUTHED"} (compact, members sorted); web client
// {"p":1,"t":"Paired","deviceId":"..","token":".."} or
// {"p":1,"t":"Authed","deviceId":".."}.
//
// After admission. A device paired through the native app has each text
// frame answered by the request gate (NativeApp::answer), one reply per frame
// in order ("NoRuntime" without a bridge); any other device's frames go
// to the front end as "kyv://remote" events, Connected {conn, deviceId},
// Frame {conn, text} and Disconnected {conn} (members sorted: conn, deviceId,
// kind, text), and to ServerOptions::hear in the process, which answers
// them through ServerHandle::send (remote/phone_answerer.hpp). A frame is read only once
// the one before it is handled and at most kReadBacklog bytes sent to the
// peer wait to be written. A connection whose socket ends (a read error,
// the end of the stream, a write that fails: the peer closed or reset it),
// or that Kyv closes for a frame it cannot read (text not UTF-8, a message
// over the limit, a broken frame: the close frame with its code is sent, and
// the socket closed without waiting for the peer to answer it), is torn down
// at once, also while its next frame waits for its writes to drain, and its
// slot is free. Every `tick` the connection is pinged, and
// closed when nothing (a pong included) came for `idle`: a peer gone without
// a close or reset reaching Kyv. The device's
// standing is read again at every frame and tick: once it is revoked it gets
// the "Revoked" error frame and is disconnected. ServerHandle::revoke does it
// at once, for a revocation made in the process.
//
// Locks. The database handle's lock is held for each redemption or token
// check, the routing lookup and each standing read, and inside the gate for
// its checks, never for a bridge call. The slot lock comes before the
// rejection lock; the last-disconnect lock is taken alone; none is held
// across the network or the database.
//
// Threads. The core's thread only moves bytes; every connection's work
// (judging its first frame, relaying, its ticks) runs on a thread of the
// server's own pool, one per connection, so a long request holds up only its
// own connection. Dropping the handle stops the server: connections close
// without their teardown (no Disconnected event, the slot left as it was);
// it waits for a bridge call in progress to return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "remote/bridge.hpp"
#include "remote/ca.hpp"
#include "remote/pairing.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::net {
class HttpServer;
}

namespace kyv::remote::server {

inline constexpr std::string_view kRemoteEvent = "kyv://remote";

inline constexpr std::chrono::seconds kUnadmittedLifetime{10};
inline constexpr std::size_t kMaxUnadmitted = 32;
inline constexpr std::size_t kFirstMessageLimit = 64 * 1024;
inline constexpr std::size_t kMessageLimit = 1024 * 1024;
inline constexpr std::size_t kQueueLimit = 16 * 1024 * 1024;
// An admitted connection's next message is read only once at most this much
// of what it was sent waits to be written.
inline constexpr std::size_t kReadBacklog = 2 * 1024 * 1024;

// Error codes of the error frame.
namespace code {
inline constexpr std::string_view kUnauthenticated = "Unauthenticated";
inline constexpr std::string_view kUnsupportedProtocol = "UnsupportedProtocol";
inline constexpr std::string_view kPairingExpired = "PairingExpired";
inline constexpr std::string_view kPairingUsed = "PairingUsed";
inline constexpr std::string_view kRevoked = "Revoked";
inline constexpr std::string_view kAlreadyConnected = "AlreadyConnected";
inline constexpr std::string_view kMalformed = "Malformed";
inline constexpr std::string_view kNoRuntime = "NoRuntime";
inline constexpr std::string_view kBacklogged = "Backlogged";
}  // namespace code

struct RemoteEvent;

struct ServerOptions {
    std::chrono::milliseconds tick{15'000};  // positive
    std::chrono::milliseconds idle{45'000};
    // Hears every "kyv://remote" event in the process too, right after it is
    // emitted, on the connection's thread (the next frame is read once it
    // returns); may be empty. What it throws is dropped.
    std::function<void(const RemoteEvent&)> hear;
};

// Where the server listens: an IPv4 or IPv6 literal and a port (0: the
// system chooses).
struct BindAddress {
    std::string host = "0.0.0.0";
    std::uint16_t port = 0;
};

// An accepted first frame.
struct Admission {
    std::string device_id;
    std::optional<std::string> token;  // after pairing only
    bool typed = false;                // the dialect of the reply
    friend bool operator==(const Admission&, const Admission&) = default;
};

// The native phone app's part of the server: its own pairing offers, and the
// request gate that answers its frames. The module that owns them (mobile/)
// implements this, and the layer above hands it to start(). Called from the
// connections' threads, several at once.
class NativeApp {
  public:
    virtual ~NativeApp() = default;
    // Redeems a native-app offer for a typed Pair, on `conn` under the
    // database's lock; the refusal is an error code.
    virtual Result<pairing::RedeemedDevice, std::string_view> redeem(db::Connection& conn,
                                                                     std::string_view secret,
                                                                     std::string_view device_name,
                                                                     std::int64_t now) const = 0;
    // Whether the admitted `device_id` was paired through the native app, on
    // `conn` under the database's lock; an error refuses the connection.
    virtual Result<bool> paired_natively(db::Connection& conn,
                                         std::string_view device_id) const = 0;
    // The reply to one text frame of the native-app device `device_id`, as it
    // is sent (may throw nlohmann's exception when it cannot be written).
    virtual std::string answer(const db::Db& db, std::string_view device_id, std::string_view frame,
                               std::int64_t now, const bridge::RemoteBridge& bridge) const = 0;
};

// Judges a first frame; the refusal is an error code. Takes `db`'s lock only
// around the redemption or the token check.
Result<Admission, std::string_view> authenticate(std::string_view text, const db::Db& db,
                                                 const NativeApp& native_app);

std::string paired_reply(std::string_view device_id, std::string_view token);
std::string authed_reply(std::string_view device_id);
std::string paired_reply_legacy(std::string_view device_id, std::string_view token);
std::string authed_reply_legacy(std::string_view device_id);
std::string error_frame(std::string_view code);
// The reply that admits `admission`, in its dialect.
std::string admission_reply(const Admission& admission);

// 32 CSPRNG bytes as 64 lower-case hex digits: the gate's session ids.
std::string random_token();

// The payload of a "kyv://remote" event.
struct RemoteEvent {
    enum class Kind { Connected, Frame, Disconnected };
    Kind kind = Kind::Frame;
    std::uint64_t conn = 0;
    std::string device_id;  // Connected
    std::string text;       // Frame
};
// Its JSON text (members sorted, compact); what emit_remote_event sends.
nlohmann::ordered_json remote_event_payload(const RemoteEvent& event);
// Emits `event` on kRemoteEvent to every listener of `app`.
void emit_remote_event(const shell::AppHandle& app, const RemoteEvent& event);

// The running server. Every member may be called from any thread and never
// waits on the network; dropping the handle stops the server.
class ServerHandle {
  public:
    ServerHandle(ServerHandle&&) noexcept;
    ServerHandle& operator=(ServerHandle&&) noexcept;
    ~ServerHandle();

    // Queues `text` as a text frame for the slot holder when it is `conn_id`
    // and its connection still stands; false (dropped) otherwise.
    bool send(std::uint64_t conn_id, std::string text) const;
    // The device `device_id` was revoked: when it holds the slot, nothing
    // more is queued for it from now on, and its connection ends with the
    // "Revoked" error frame (what was queued before goes first). False when
    // it holds no slot.
    bool revoke(std::string_view device_id) const;
    bool is_connected() const;
    std::optional<std::string> connected_device() const;
    // When the last slot holder's connection ended (ms since the epoch).
    std::optional<std::uint64_t> last_disconnect_ms() const;
    std::uint64_t rejections() const;
    std::optional<std::string> last_rejection() const;
    std::uint16_t port() const;
    const std::string& fingerprint() const;
    // The server core under it, for tests and fuzz targets that drive a
    // connection through it in memory (HttpServer::serve_in_memory).
    const net::HttpServer& http_server() const;

    struct Impl;

  private:
    friend Result<ServerHandle> start(const ca::ServerIdentity&, db::Db, const BindAddress&,
                                      ServerOptions, shell::AppHandle,
                                      std::shared_ptr<const bridge::RemoteBridge>,
                                      std::shared_ptr<const NativeApp>);
    explicit ServerHandle(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts the server on `bind` with the leaf certificate and key of
// `material`; the error is the TLS library's or the socket's own text.
// `bridge` may be null: native-app frames are then answered "NoRuntime".
// `native_app` is never null.
Result<ServerHandle> start(const ca::ServerIdentity& material, db::Db db, const BindAddress& bind,
                           ServerOptions options, shell::AppHandle app,
                           std::shared_ptr<const bridge::RemoteBridge> bridge,
                           std::shared_ptr<const NativeApp> native_app);

}  // namespace kyv::remote::server
