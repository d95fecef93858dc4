// The one HTTP/1.1 and WebSocket server core: every server of the program
// (the IPC gateway, and any later one) is a set of handlers over it, so Beast's
// server side is compiled once (http_server.cpp) and this header is plain C++.
//
// One thread per server (named by the options, started by serve()) runs every
// handler, in the order events happen; handlers must not block it. Each connection goes:
//   accepted -> (TLS handshake, when the options carry a certificate) ->
//   head read -> handlers.head decides: answer at once (the body
//   is never read; the connection closes after the answer when a body was
//   announced), read the body and pass the whole request to
//   handlers.request, whose answer may come later from any thread, or
//   upgrade to a WebSocket -> the next request (keep-alive) or closed.
// A request that cannot be read (bad syntax, a head over max_head_bytes, a
// body over the limit) gets handlers.unreadable's answer, if any, and the
// connection closes. The body's limit applies once the head was let in: a
// declared length over it is refused before any of the body is read, a
// chunked body as soon as it grows past it, and nothing of it is kept.
// Whenever a connection closes after an answer with its request not read to
// the end, it lingers: it stops sending once the answer has left, then reads
// and drops whatever the peer still sends until the peer closes (10 s at
// most), so that a peer still writing its body is not reset before it reads
// the answer.
//
// Admission. A connection starts unadmitted; a head verdict with `admit`
// (or WebSocket::admit) admits it for good. Unadmitted connections can be
// bounded: at most `max_unadmitted` of them (one more turns away the
// oldest), each at most `unadmitted_lifetime` after its accept however many
// requests it sends, its TLS handshake and an unadmitted WebSocket's life
// included. With `unadmitted_grace`, a connection whose peer has sent
// something is turned away to make room only once it has been open that
// long (its peer had time to show what admits it), a silent one at any age:
// when none can be, the new plain HTTP connection is answered at once with
// handlers.unreadable(503) and closed as a refused request is (lingering, see
// below), not counted among the unadmitted; at most `max_unadmitted` such
// answers are under way at once. Beyond them the new connection is turned
// away at the door. A connection turned away is closed at once and nothing
// of it is kept; a plain HTTP one with no answer on its way is first given
// handlers.unreadable(503), written in one system call that does not wait,
// its request never read (what of it has come, up to 16 KiB, is dropped),
// so that a caller crowded out hears it and may try again. Without an
// answer to give (TLS, exchange servers) it is just closed. When accepting
// fails because descriptors ran out, the oldest unadmitted connection (an
// answered one first) is turned away to make room; after any accept failure
// the listener pauses (5 ms, doubling up to 200 ms, until an accept
// succeeds) instead of retrying at once.
//
// Time limits. A TLS handshake, reading a head and writing an answer must
// each finish within `idle_timeout` (an admitted connection's idle keep-alive
// wait too); reading a body must not stall for longer (each read that brings
// some of it starts the time anew, so a large body that keeps coming is
// never cut off however long it takes); a WebSocket handshake within 30 s;
// an open WebSocket has none but the unadmitted lifetime. None runs while a
// handler owes the answer to a request read whole, however long it takes.
//
// Writes. Every accepted socket has Nagle's delay off (TCP_NODELAY), and an
// answer leaves in one write, head and body together; WebSocket frames
// waiting behind a write under way leave together in the next one, in order.
//
// TLS. With `tls` set, every connection speaks TLS 1.2 or 1.3 (the library's
// default suites and groups), sends exactly the one certificate given (no
// chain is built), asks no client certificate, offers no ALPN protocol and
// refuses renegotiation. Plain bytes where a handshake belongs close the
// connection without an answer.
//
// Exchange servers (listen with ExchangeHandlers) serve one request per
// connection, judged from its raw bytes instead of an HTTP parse, for peers
// whose requests must be answered exactly as they came: after the TLS
// handshake (options.tls, as above), up to read_chunk bytes are read at a
// time and, after every read, handlers.answer sees all bytes received so far; its
// answer is written whole, the TLS stream is shut down and the connection
// closed. A read error or the end of the stream closes it without an answer.
// Every exchange connection stays unadmitted (max_unadmitted caps them); the
// handshake and the request must arrive within request_time of the accept,
// the answer and the shut-down must be written within answer_time.
//
// Stop closes the listener and every connection, drops answers still to
// come and ends the thread; no handler runs after it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/shared_text.hpp"
#include "util/result.hpp"

namespace kyv::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

// A request as read: its head, then (for handlers.request) its body.
struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // path and query as sent
    unsigned version = 11;
    std::vector<HttpHeader> headers;  // in the order sent
    // The body's length as the head declares it: its Content-Length, 0 when
    // it announces no body, none for a chunked one.
    std::optional<std::uint64_t> body_length = 0;
    std::string body;
    bool keep_alive = true;
    bool websocket_upgrade = false;  // a WebSocket upgrade request

    // The value of the first header called `name` (any case), or "".
    std::string_view header(std::string_view name) const;
    // How many headers are called `name` (any case).
    std::size_t header_count(std::string_view name) const;
    // The target without its query.
    std::string_view path() const;
};

// An answer. The server adds Server (when the options name one), Connection
// and Content-Length, which the answer's headers must not name; to a HEAD
// request it sends the head alone, with the body's length.
struct HttpResponse {
    int status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    bool close = false;  // close the connection after this answer
    // Headers of a table that lasts as long as the server (the same for many
    // answers), sent before `headers` without a copy for each answer.
    std::span<const HttpHeader> table_headers;
};

// An open WebSocket. Every member may be called from any thread, and what
// they do happens in the order of the calls (nothing once the connection or
// the server is gone). A frame sent while nothing waits to be written before
// it leaves on the calling thread, when the plain TCP socket takes it whole at
// once; everything else happens on the server's thread.
class WebSocket {
  public:
    virtual ~WebSocket() = default;
    // Sends one text message. When it would leave more than
    // max_queued_ws_bytes unsent, or is larger than that, it is dropped with
    // every later one, and the connection ends as ws_behind_close says.
    void send_text(std::string_view message) { send_text(SharedText::lent(message)); }
    // The same for a message in pieces; what waits to be written holds the
    // message's owner instead of a copy (shared_text.hpp).
    virtual void send_text(const SharedText& message) = 0;
    // Queues one ping frame with an empty payload, in order with the texts.
    virtual void send_ping() = 0;
    // Closes the connection at once, without a close frame; what is queued
    // is dropped.
    virtual void close() = 0;
    // Ends the connection once everything queued is written: with a close
    // frame without a status code (the socket then closes when the peer
    // answers it, or after the handshake limit of 30 s), or without one by
    // closing the socket. Later sends are dropped.
    virtual void end(bool close_frame) = 0;
    // Admits the connection (see Admission above); from then on messages of
    // up to max_admitted_ws_message_bytes are read.
    virtual void admit() = 0;
    // For paced handlers: reads the next message.
    virtual void read_next() = 0;
    // The connection's place in the order of accepted TCP connections, from
    // 1; every accepted connection takes one, whatever becomes of it.
    virtual std::uint64_t id() const = 0;
};

// What a WebSocket's owner hears, on the server's thread.
struct WebSocketHandlers {
    std::function<void(const std::shared_ptr<WebSocket>&)> opened;
    // One whole message; `text` tells a text message from a binary one.
    std::function<void(const std::shared_ptr<WebSocket>&, std::string message, bool text)> message;
    // A ping or a pong frame arrived (a ping is answered by the server).
    std::function<void(const std::shared_ptr<WebSocket>&)> control;
    // The connection ended (read error, close frame, end of stream, close(),
    // end(), a message over the limit). Heard as soon as no message can come
    // any more: when a message cannot be read (over the limit, not UTF-8, a
    // broken frame), once the close frame that answers it is sent, before a
    // peer that answers nothing lets go of its socket (which is closed when
    // it answers, when the owner closes it, or after 30 s). Not called once
    // the server stopped.
    std::function<void(const std::shared_ptr<WebSocket>&)> closed;
    // Paced: after each message nothing more is read until read_next(), so an
    // owner that handles messages one at a time holds the peer back. Its
    // connection's end is heard between messages too: a write that fails (the
    // peer closed or reset it), close() or end() calls `closed` at once.
    bool paced = false;
    // For a connection not yet admitted: a text message the peer is sent when
    // its first message cannot be read as one (a close frame, text that is not
    // UTF-8, one over the limit, a broken frame), before the close frame that
    // ends the connection then; `closed` follows as usual. Empty: none.
    std::string unreadable_first_reply;
};

// What to do with a request whose head has been read.
struct HeadVerdict {
    enum class Kind { ReadBody, Respond, Upgrade };
    Kind kind = Kind::ReadBody;
    HttpResponse response;                  // Respond
    WebSocketHandlers websocket;            // Upgrade
    std::string subprotocol;                // Upgrade: the subprotocol selected, or none
    std::optional<std::size_t> body_limit;  // ReadBody: instead of max_body_bytes
    bool admit = false;                     // the request showed what admits a connection
    // ReadBody: kept by the server while the body is read and the answer is
    // owed, and let go once the answer is given or the request is dropped
    // (its body cannot be read, the connection ends): what a handler holds
    // for the request's sake, such as its place among the calls under way.
    std::shared_ptr<void> hold;

    static HeadVerdict read_body(bool admit = false, std::shared_ptr<void> hold = {});
    static HeadVerdict respond(HttpResponse response);
    static HeadVerdict upgrade(WebSocketHandlers handlers, std::string subprotocol, bool admit);
};

namespace detail {
struct PendingAnswer;
}

// Answers one request, from any thread; only the first call counts. When the
// last copy goes unanswered, the connection closes.
class HttpResponder {
  public:
    explicit HttpResponder(std::shared_ptr<detail::PendingAnswer> pending);
    void operator()(HttpResponse response) const;

  private:
    std::shared_ptr<detail::PendingAnswer> pending_;
};

struct HttpHandlers {
    std::function<HeadVerdict(const HttpRequest& head)> head;
    // A request whose body was read (after HeadVerdict::read_body).
    std::function<void(HttpRequest request, HttpResponder respond)> request;
    // The answer to a request that cannot be read: 400 (bad syntax), 413
    // (body too large), 431 (head too large), 503 (no room for its
    // connection, see Admission); nothing: close without one.
    std::function<std::optional<HttpResponse>(int status)> unreadable;
    // Optional: an accept failed, with the system's text (the listener pauses).
    std::function<void(const std::string& error)> accept_failed;
};

// What an exchange server does with its connections (see the file head).
struct ExchangeHandlers {
    // All bytes received so far -> the whole answer, or none to read on.
    std::function<std::optional<std::string>(std::string_view received)> answer;
    std::size_t read_chunk = 1024;
    std::chrono::milliseconds request_time{10'000};  // from the accept; 0: no limit
    std::chrono::milliseconds answer_time{30'000};   // 0: no limit
    // Optional: an accept failed, with the system's text (the listener pauses).
    std::function<void(const std::string& error)> accept_failed;
};

// The certificate a TLS server presents: one certificate (DER, the whole
// chain sent) and its private key (PKCS #8, DER).
struct TlsCertificate {
    std::vector<unsigned char> certificate_der;
    std::vector<unsigned char> private_key_der;
};

// A WebSocket close frame's status code and reason (at most 123 bytes).
struct WebSocketClose {
    std::uint16_t code = 1000;
    std::string reason;
};

struct HttpServerOptions {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
    std::uint16_t port = 0;             // 0: the system chooses
    std::string thread_name = "kyv-http";
    std::string server_name;  // the Server header; empty: none
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t max_unadmitted = 0;                    // 0: no cap
    std::chrono::milliseconds unadmitted_lifetime{0};  // 0: no limit
    std::chrono::milliseconds unadmitted_grace{0};     // 0: the oldest makes room at any age
    std::size_t max_ws_message_bytes = 64 * 1024;
    std::size_t max_admitted_ws_message_bytes = 0;  // 0: as max_ws_message_bytes
    std::size_t max_queued_ws_bytes = 32 * 1024 * 1024;
    // How a WebSocket that fell behind (WebSocket::send_text) ends. None: it
    // is closed at once, without a close frame. Else what was sent before
    // leaves, then this close frame, and the connection closes when the peer
    // answers it; a peer that reads nothing for idle_timeout meanwhile is
    // closed then.
    std::optional<WebSocketClose> ws_behind_close;
    std::optional<TlsCertificate> tls;  // none: plain TCP
};

class HttpServer {
  public:
    // Binds and listens; the error names the address when it cannot, or
    // the system's text when the listener cannot be set up at all (no
    // descriptor left for its event loop). A
    // certificate or key that TLS refuses fails with the TLS library's own
    // description, before anything is bound. Connections wait in the backlog
    // until serve().
    static Result<HttpServer> listen(HttpServerOptions options, HttpHandlers handlers);
    static Result<HttpServer> listen(HttpServerOptions options, ExchangeHandlers handlers);
    // Starts the server's thread, which runs every handler from then on: what
    // the handlers read may be set up until this call. Once only.
    void serve();

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();

    std::uint16_t port() const;

    // For tests and fuzz targets: serves one connection without a socket,
    // through the server's own sessions and handlers, as if it had just been
    // accepted (on a TLS server: as if its handshake were done). Its peer
    // sends `reads` in order, each the most one read returns (a read may take
    // less; none takes from two), then ends its side; what the server writes
    // is kept. Returns those bytes once the server has let the connection go
    // (its sessions ended, no handler holds it and the server's thread is
    // done with it), or nothing when that has not happened within `deadline`
    // or the server is not serving. An exchange server serves it with its
    // exchange session, reading up to read_chunk bytes at a time as from a
    // socket. Callable from any thread but the server's.
    std::optional<std::string> serve_in_memory(std::vector<std::string> reads,
                                               std::chrono::milliseconds deadline) const;

    // Idempotent. The server's thread ends first, so the server answers
    // nothing more once a connection of it has closed (the events client
    // tells a stop from a drop by that).
    void stop();

    struct Impl;

  private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyv::net
