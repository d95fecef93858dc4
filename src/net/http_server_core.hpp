// Internal to the server core: what its units share. http_server.cpp holds
// the listener and the HttpServer API; http_session.hpp the HTTP session and
// websocket_session.hpp the WebSocket session, both over a ByteStream
// (byte_stream.hpp: plain TCP or TLS behind one type, so Beast's server side
// is compiled once), started in http_session.cpp and websocket_session.cpp;
// http_session_tls.cpp holds the TLS context and the handshake in front of
// an HTTP session; an exchange server's session (plain or TLS, no HTTP
// parser) is in exchange_session.cpp. Other modules use http_server.hpp.
//
// Lifetimes. Every session is owned by the asynchronous operation it has in
// flight, except an HTTP session whose next request arrived before its last
// answer left, which the server keeps in `parked` until it can go on. Answers
// and WebSocket frames given on other threads reach the io_context only
// through the Mailbox, which refuses them once the server stops, so
// nothing is posted to an io_context that is going away and no queued handler
// keeps a session alive past the server (queued handlers hold weak
// references). Sessions never touch the server in their destructors: the
// io_context may outlive the rest of it. Sessions are destroyed on the
// server's thread: a WebSocket session, which handlers may hold on any
// thread, is handed there by whichever lets go of it last (and destroyed at
// once when the server has stopped).
//
// Answers. A handler's answer is written by the thread that gives it, straight
// to a plain TCP socket, when the socket takes it whole at once (send_now);
// only what is left (or a TLS connection's answer) goes to the server's thread. That thread
// never touches the session: it touches the session's AnswerLine, which holds
// no Asio object, only the socket's descriptor under a mutex while the session
// keeps it open. The session reads its next request's head while the answer is
// owed, so an answer written elsewhere needs nothing more from the server's
// thread: its next wake is the peer's next request or its end.
//
// The sessions speak on a ByteStream: plain TCP (beast::tcp_stream) or TLS
// (beast::ssl_stream<tcp_stream>), whose server adds its handshake in front
// of an HTTP session and nothing else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kyv::net {
namespace detail {

class ByteStream;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using BeastRequest = beast::http::request<beast::http::string_body>;

// Hands work from other threads to the server's thread while it runs.
struct Mailbox {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
    asio::io_context* io = nullptr;

    template <class F>
    void post(F&& f) {
        std::lock_guard lock(mutex);
        if (open) asio::post(*io, std::forward<F>(f));
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

// What the server can do to any connection it serves.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes it at once.
    virtual void shut() = 0;
    // Closes it at once to make room for another (see Admission): a plain
    // HTTP connection with no answer on its way is answered as one turned
    // away at the door is first (send_turned_away).
    virtual void turn_away() { shut(); }
    // Whether its peer has sent anything not yet judged (read, or waiting to
    // be read); a connection that cannot tell says yes.
    virtual bool heard() { return true; }
};

// An answer as it goes on the wire: its head and its body, of which the first
// `sent` bytes (head first) have left already.
struct WireAnswer {
    std::string head;
    std::string body;
    std::size_t sent = 0;
    bool close = false;  // the connection closes once it is written

    std::size_t size() const { return head.size() + body.size(); }
};

// What the server's thread does for an HTTP session whose answer was given on
// another thread.
class Waiting {
  public:
    virtual ~Waiting() = default;
    // Writes what the answering thread could not (`rest`, possibly nothing),
    // then goes on with the connection (the answer is Writing until then).
    virtual void answered(WireAnswer rest) = 0;
    // The answer left whole and the deadline of the wait for the next request
    // comes before the session's timer wakes: the timer is armed for it.
    virtual void rearm() = 0;
    // The handler dropped its responder unanswered.
    virtual void abandon() = 0;
};

// What the answer to a request depends on, fixed when its head was read.
struct Answering {
    bool head = false;  // a HEAD request: the body's length, not the body
    unsigned version = 11;
    bool keep_alive = false;
};

// The part of an HTTP session that a thread giving an answer may touch (see
// Answers above). Everything but the constants is guarded by `mutex`.
struct AnswerLine {
    // Where the session's answer stands.
    enum class State : std::uint8_t {
        None,     // none owed: the session reads or writes on its own thread
        Owed,     // a handler owes the answer to the last request read
        Writing,  // given, and the server's thread writes what is left of it
    };

    std::mutex mutex;
    int fd = -1;  // the plain TCP socket while the session keeps it open; -1 for TLS
    bool open = true;
    State state = State::None;
    bool parked = false;  // the next request's head waits for the answer to leave
    // The deadline of the step under way (none while an answer is owed), and
    // when the session's timer wakes (max: not armed).
    Clock::time_point due = Clock::time_point::max();
    Clock::time_point wakes_at = Clock::time_point::max();
    // When an unadmitted connection must be gone (max once admitted or when
    // unbounded).
    Clock::time_point lifetime_end = Clock::time_point::max();

    // Constants, set before the first request is read.
    Clock::duration idle{};
    std::string server_name;
    std::shared_ptr<Mailbox> mailbox;
};

// One request's answer still to come.
struct PendingAnswer {
    std::shared_ptr<AnswerLine> line;
    std::weak_ptr<Waiting> session;
    Answering answering;
    std::atomic<bool> answered{false};
    // The head verdict's hold, let go by the answering thread once it has
    // given the answer (only that thread touches it then), else with this.
    std::shared_ptr<void> hold;

    ~PendingAnswer() {
        if (answered.load()) return;
        line->mailbox->post([session = session] {
            if (auto s = session.lock()) s->abandon();
        });
    }
};

// Gives `response` as the answer `pending` owes, from any thread
// (http_session.cpp).
void give_answer(PendingAnswer& pending, HttpResponse response);

// Answers a plain TCP connection the server turns away with `response` and
// shuts its sending side, for the caller to close it then: its request is
// never read (what of it has come, up to 16 KiB, is dropped, so that the
// close does not reset the connection ahead of the answer), and the answer
// is written in one system call that does not wait, as much of it as the
// socket takes (http_session.cpp).
void send_turned_away(int fd, HttpResponse response, const std::string& server_name);

// Sends as much of `first` then `second` as the socket `fd` takes now, in one
// system call, without waiting; what it could not send (all of it after an
// error) is the caller's to hand on (http_session.cpp). An answer and a
// WebSocket frame so leave on the thread that gives them.
std::size_t send_now(int fd, std::string_view first, std::string_view second);
// The same for `first`, then the pieces of `rest`.
std::size_t send_now(int fd, std::string_view first, const SharedText& rest);

// Closes a session's socket at once, whatever layers the stream has.
template <class Stream>
void shut_stream(Stream& stream) {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace detail

struct HttpServer::Impl {
    HttpServerOptions options;
    HttpHandlers handlers;
    std::optional<ExchangeHandlers> exchange;  // an exchange server
    detail::asio::io_context io{1};
    detail::tcp::acceptor acceptor{io};
    detail::asio::steady_timer pause{io};
    detail::Clock::duration backoff;
    std::shared_ptr<detail::Mailbox> mailbox = std::make_shared<detail::Mailbox>();
    std::shared_ptr<detail::asio::ssl::context> tls;  // set when the options carry a certificate
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;

    // Touched on the server's thread only (and after it ended).
    struct Entry {
        std::weak_ptr<detail::Connection> connection;
        bool admitted = false;
        bool refused = false;  // answered for want of room (see Admission)
        detail::Clock::time_point accepted_at;
    };
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> connections;  // by accept order
    std::set<std::shared_ptr<detail::Connection>> parked;

    Impl();
    static Result<HttpServer> bind(std::unique_ptr<Impl> impl);
    void accept();
    void accepted(detail::tcp::socket socket);
    void accept_failed(const detail::beast::error_code& ec);

    // What becomes of a connection just accepted: served (room was made for
    // it where the cap is reached), refused with an answer and a linger,
    // turned away with an answer written at once, or closed at once (see
    // Admission). `can_answer`: the connection could be answered before
    // anything of it is read (a plain HTTP one with an answer to give).
    enum class Arrival : std::uint8_t { Served, Refused, TurnedAway, Closed };
    Arrival arrive(bool can_answer);
    // A new connection's id, accepted at `accepted_at`; `refused` as arrive
    // said. Room for it was made by arrive().
    std::uint64_t track(std::weak_ptr<detail::Connection> connection,
                        detail::Clock::time_point accepted_at, bool refused = false);
    void retrack(std::uint64_t id, std::weak_ptr<detail::Connection> connection);
    void admit(std::uint64_t id);
    std::size_t unadmitted() const;
    // Turns away the oldest unadmitted connection accepted at `before` or
    // earlier, or whose peer has sent nothing yet (refused ones first, when
    // `refused_first`); false when there is none.
    bool close_oldest_unadmitted(
        detail::Clock::time_point before = detail::Clock::time_point::max(),
        bool refused_first = false);
    // When an unadmitted connection accepted at `accepted_at` must be gone.
    detail::Clock::time_point unadmitted_end(detail::Clock::time_point accepted_at) const;
};

namespace detail {

// Serves a freshly accepted connection (http_session.cpp).
void start_http_session(HttpServer::Impl& server, tcp::socket socket);
// Serves connection `id`, accepted at `accepted_at`, on `stream` (a TLS one
// whose handshake is done).
void start_http_session(HttpServer::Impl& server, ByteStream&& stream,
                        Clock::time_point accepted_at, std::uint64_t id);

// Serves a freshly accepted connection of an exchange server
// (exchange_session.cpp).
void start_exchange_session(HttpServer::Impl& server, tcp::socket socket);
// Serves connection `id` of an exchange server on `stream`, as if its TLS
// handshake were done.
void start_exchange_session(HttpServer::Impl& server, ByteStream&& stream, std::uint64_t id);

// The TLS context of `certificate`, or the TLS library's description of why
// it refuses it (http_session_tls.cpp).
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const TlsCertificate& certificate);
// Serves a freshly accepted connection through a TLS handshake first
// (http_session_tls.cpp).
void start_tls_session(HttpServer::Impl& server, tcp::socket socket);

// Where an upgraded connection stands: its id, when it was accepted, whether
// it was admitted already, and its plain TCP socket's descriptor (-1 for TLS),
// which threads sending frames may write to.
struct Upgraded {
    std::uint64_t id = 0;
    Clock::time_point accepted_at;
    bool admitted = false;
    int fd = -1;
};

// Takes over an HTTP session's stream once its head asked for the upgrade
// that `verdict` grants: the handshake answers `req`, and the first bytes
// read are `read_ahead`, what the HTTP session had read past the head (a
// peer that sent its first frames without waiting for the handshake's
// answer) (websocket_session.cpp).
void start_websocket_session(HttpServer::Impl& server, Upgraded upgraded, ByteStream&& stream,
                             HeadVerdict verdict, BeastRequest req, std::string read_ahead);

}  // namespace detail
}  // namespace kyv::net
