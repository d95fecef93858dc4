// The IPC gateway: how the front end and the command line reach a running
// Kyv, in place of a web view's built-in channel.
//
// HTTP/1.1 and WebSocket on 127.0.0.1 only, on a port the OS chooses at each
// start. Each start makes a fresh 256-bit token and writes it, with the port,
// to the gateway file "gateway.json" in the data folder (mode 0600, written
// atomically); whoever can read that file may call commands.
//
//   GET  /, /index.html, /<asset>   the embedded front end, served under the
//                                   content security policy completed with
//                                   the gateway's own origin; no token needed
//   POST /invoke/<command>          "Authorization: Bearer <token>"; the body
//                                   is the JSON arguments (empty: {}); 200
//                                   with the reply JSON, or 400 with the
//                                   rejection, a JSON string
//   GET  /events (WebSocket)        the token as the offered subprotocol
//                                   "kyv-token.<token>" (browsers cannot set
//                                   headers on a WebSocket), beside "kyv",
//                                   which the server selects; every event
//                                   emitted through the application handle
//                                   arrives as one text message
//                                   {"event": name, "payload": value}
//                                   of at most kMaxEventMessageBytes; a
//                                   subscriber that falls further behind
//                                   is sent the events up to then, and
//                                   then a close frame with
//                                   kEventsFellBehindCode and its reason
//                                   (unless it has not read them within
//                                   the idle time-out: then it is closed
//                                   without it, which a client tells from
//                                   a stop by asking for another one:
//                                   gateway_client.hpp, takes_subscriptions)
//
// Refusals come before any command runs, each with a JSON string body, all
// but the body's own on the request's head alone, before any body is read: a
// Host, Origin or Authorization header given twice (400), a Host other than
// 127.0.0.1:{port} or localhost:{port} (403), an Origin that names another
// origin (403), a missing or wrong token (401), a body over
// kMaxRequestBodyBytes (413: a declared length on the head, a chunked body as
// soon as it grows past it; the rest is read and dropped, never kept); then a
// body that is not JSON, not a JSON object, or nests arrays and objects deeper
// than 128 levels (400). A request that cannot be read gets 400, a head over
// 64 KiB 431. Clients without an Origin header (the command line) pass the
// Origin check; the token is what admits them.
//
// Connections that have not shown the token are bounded: at most 64 at once
// (one more turns away the oldest that has sent nothing yet or has been open
// for two seconds, or, when there is none, is itself turned away; either is
// answered busy at once, as a call is (below), its request unread, and
// closed), each closed 15 s after its accept whatever it sends, so idle
// clients without it cannot crowd out those with it, nor a crowd of callers
// whose heads the gateway has yet to read one another; a caller turned away
// asks again as for a busy call.
//
// Every call admitted gets an answer. Its connection has no time limit while
// the call is under way (its body read in full, its command running or
// waiting to run), and its body's read is cut off only when the body stops
// coming for the idle time-out (a minute). A call the gateway will not take
// now is refused on its head, before its body is read, with 503, a
// "Retry-After: 1" header and the JSON string "Kyv is busy with other calls;
// try again shortly": when kMaxCallsUnderWay calls are under way already, or
// when its body, with the large bodies of the calls under way, would hold
// more than kMaxLargeBodyBytes (a body of more than kMaxBodyReadHereBytes
// counts as large; a chunked one as the largest body there may be). A small
// call such as boot_health is so never refused for the room large ones take.
//
// The gateway is a set of handlers over the server core (net/http_server.hpp),
// which runs them on a thread of its own ("kyv-gateway"); who is let in is
// decided on a request's head, before its body is read. Command calls go to
// the application through shell::invoke_here_when_free: when the event loop is
// free, the thread that read the arguments runs the call itself as the loop
// (call.hpp), else the loop runs it; the answer leaves from whichever thread
// gives it. Arguments of more than kMaxBodyReadHereBytes are read on the
// blocking pool, and their call delivered from there: the gateway's thread
// only moves bytes while they are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/call.hpp"
#include "util/result.hpp"

namespace kyv::net {
struct HttpRequest;
class HttpServer;
}  // namespace kyv::net

namespace kyv::shell {

inline constexpr std::string_view kGatewayFileName = "gateway.json";
// The subprotocol a WebSocket client offers beside its token, and the prefix
// of the token's own entry.
inline constexpr std::string_view kEventsSubprotocol = "kyv";
inline constexpr std::string_view kTokenSubprotocolPrefix = "kyv-token.";
// The largest body a call may have: what the longest argument a real call
// carries needs with room to spare. That argument is a recording sent to be
// transcribed, 120 s of 16-bit samples at 16 kHz: 3,840,000 bytes, written as
// 5,120,000 characters of Base64. A larger body is refused (413) unread.
inline constexpr std::size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
// A body up to this size is read as arguments on the gateway's own thread;
// a larger one on the blocking pool, so that reading it never holds up the
// other connections.
inline constexpr std::size_t kMaxBodyReadHereBytes = 16 * 1024;
// The most calls under way at once: each may hold a worker of the blocking
// pool while it runs (a model turn, for minutes), and half the pool stays for
// the work Kyv does of its own accord, so no call waits for a worker.
inline constexpr std::size_t kMaxCallsUnderWay = kMaxBlockingThreads / 2;
// The most that the large bodies of the calls under way may hold at once:
// eight of the largest. While its arguments are read, a call holds its body,
// as much again in the value read from it, and its command a copy of the
// argument it takes, about three times the body: some 200 MB at this bound.
inline constexpr std::size_t kMaxLargeBodyBytes = 8 * kMaxRequestBodyBytes;
// The largest event message a subscriber is sent, and so the largest the
// events client reads: a long reply's final event carries its whole text. It
// is also the most that may wait unsent for one subscriber: one that falls
// further behind, or an event that is larger, ends the subscription.
inline constexpr std::size_t kMaxEventMessageBytes = 64 * 1024 * 1024;
// How the gateway ends a subscription that fell behind, with every event
// from the one that did not fit on dropped: a close frame of this code (of
// the range applications define for themselves) and reason.
inline constexpr std::uint16_t kEventsFellBehindCode = 4000;
inline constexpr std::string_view kEventsFellBehindReason =
    "the subscriber fell behind: more than 64 MiB of events waited unsent";

// What the gateway file holds.
struct GatewayInfo {
    std::uint16_t port = 0;
    std::string token;  // 64 lower-case hex digits
    std::int64_t pid = 0;

    // "http://127.0.0.1:{port}"
    std::string origin() const;
    // The entry page with the token in the fragment, which browsers never
    // send to a server: "http://127.0.0.1:{port}/#token={token}".
    std::string page_url() const;
};

// The file's JSON text: {"port":..,"token":"..","pid":..,"url":".."}.
std::string gateway_file_text(const GatewayInfo& info);
Result<GatewayInfo> parse_gateway_file(std::string_view text);
// Reads "gateway.json" in `data_dir`.
Result<GatewayInfo> read_gateway_file(const std::filesystem::path& data_dir);

// The gateway of the Kyv running in `data_dir`: the gateway file, trusted
// only when the process it names is alive and holds the socket listening on
// its port (a file left by a Kyv that was killed may name a port that another
// program has taken since, and a client must not hand that program its
// token). Fails with "no running Kyv was found (...)".
Result<GatewayInfo> find_running_gateway(const std::filesystem::path& data_dir);

// What the gateway makes of a request on its head alone, before any body is
// read (the refusals in the file head's order).
struct HeadAdmission {
    enum class Kind {
        Refuse,  // answer `status` with `text` as a JSON string
        Page,    // a GET or HEAD of the front end (or a refusal of the page's own)
        Events,  // the events WebSocket, admitted; `subprotocol` selected (or none)
        Invoke,  // POST /invoke/`command` with the token: read the body
    };
    Kind kind = Kind::Refuse;
    int status = 0;
    std::string text;
    std::string subprotocol;
    std::string command;
};

// Judges `request` for the gateway described by `info` (its port and token).
HeadAdmission admit_head(const GatewayInfo& info, const net::HttpRequest& request);

// The arguments of an admitted POST /invoke/<command> from its body (empty:
// none), read strictly; the error is the 400 refusal's text: "the request body
// is not JSON", "... is not a JSON object" (an array, null, a number, a
// string) or "... nests deeper than 128 levels".
Result<Payload, std::string> invoke_arguments(std::string_view body);

// How the gateway serves; the defaults are Kyv's.
struct GatewayOptions {
    // How long a connection may stay idle: waiting for its next request,
    // sending its head, or with its body stalled.
    std::chrono::milliseconds idle_timeout{60'000};
};

class Gateway {
  public:
    // Binds 127.0.0.1 on an OS-chosen port, makes the token, writes the
    // gateway file into `data_dir` (which must exist) and starts serving.
    static Result<Gateway> start(const AppHandle& app, const std::filesystem::path& data_dir,
                                 GatewayOptions options = {});

    Gateway(Gateway&&) noexcept;
    Gateway& operator=(Gateway&&) noexcept;
    ~Gateway();

    const GatewayInfo& info() const;
    const std::filesystem::path& file() const;
    // The server under it, for tests and fuzz targets that drive a
    // connection through it in memory (HttpServer::serve_in_memory).
    const net::HttpServer& server() const;
    // The calls under way and what their large bodies hold, as admission
    // counts them (for tests).
    struct CallsUnderWay {
        std::size_t calls = 0;
        std::size_t large_body_bytes = 0;
    };
    CallsUnderWay calls_under_way() const;

    // Stops listening, drops every connection, stops the thread and removes
    // the gateway file when it still names this gateway. Idempotent.
    void stop();

    struct Impl;

  private:
    // Shared only with events on their way: an event emitted on another
    // thread as the gateway stops finishes with the state it started with.
    explicit Gateway(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kyv::shell
