// The server core's HTTP session: its start, on a freshly accepted plain
// connection or on a TLS one whose handshake is done, answers as they go on
// the wire, given from any thread (the session itself is in
// http_session.hpp).
#include "net/http_session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <boost/beast/http/status.hpp>

namespace kyv::net::detail {
namespace {

// The most of a turned-away connection's request that is dropped before its
// answer: a call's head and a small body, and a bound on the work.
constexpr std::size_t kTurnedAwayDropBytes = 16 * 1024;

}  // namespace

namespace http_session {

WireAnswer wire_answer(HttpResponse response, const Answering& answering,
                       const std::string& server_name) {
    // The head as Beast's serializer writes it for the same message (status
    // line, Server, the answer's headers, then Connection when the version's
    // default does not hold and Content-Length), without building one. Its
    // pieces are measured first, then copied into a head of their exact size.
    const bool keep_alive = answering.keep_alive && !response.close;
    const bool http10 = answering.version == 10;
    std::array<char, 24> status_digits{};
    std::array<char, 24> length_digits{};
    const std::string_view status(
        status_digits.data(),
        std::to_chars(status_digits.begin(), status_digits.end(), response.status).ptr);
    const std::string_view length(
        length_digits.data(),
        std::to_chars(length_digits.begin(), length_digits.end(), response.body.size()).ptr);
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    const auto head = [&](auto&& put) {
        const auto field = [&put](std::string_view name, std::string_view value) {
            put(name);
            put(": ");
            put(value);
            put("\r\n");
        };
        put(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        put(status);
        put(" ");
        put(std::string_view(reason.data(), reason.size()));
        put("\r\n");
        if (!server_name.empty()) field("Server", server_name);
        for (const auto& h : response.table_headers) field(h.name, h.value);
        for (const auto& h : response.headers) field(h.name, h.value);
        if (http10 && keep_alive) field("Connection", "keep-alive");
        if (!http10 && !keep_alive) field("Connection", "close");
        field("Content-Length", length);
        put("\r\n");
    };
    std::size_t size = 0;
    head([&size](std::string_view piece) { size += piece.size(); });
    WireAnswer out;
    out.head.resize_and_overwrite(size, [&head](char* at, std::size_t n) {
        head([&at](std::string_view piece) { at = std::ranges::copy(piece, at).out; });
        return n;
    });
    if (!answering.head) out.body = std::move(response.body);
    out.close = !keep_alive;
    return out;
}

}  // namespace http_session

std::size_t send_now(int fd, std::string_view first, std::string_view second) {
    return send_now(fd, first, SharedText::lent(second));
}

std::size_t send_now(int fd, std::string_view first, const SharedText& rest) {
    std::array<iovec, 1 + SharedText::kMaxPieces> parts{};
    std::size_t count = 0;
    const auto gather = [&](std::string_view part) {
        if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
    };
    gather(first);
    for (const std::string_view part : rest.pieces) gather(part);
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

void give_answer(PendingAnswer& pending, HttpResponse response) {
    using State = AnswerLine::State;
    AnswerLine& line = *pending.line;
    WireAnswer answer =
        http_session::wire_answer(std::move(response), pending.answering, line.server_name);
    enum class Then { Nothing, HandOn, Rearm } then = Then::Nothing;
    {
        std::lock_guard lock(line.mutex);
        if (!line.open || line.state != State::Owed) return;
        if (line.fd >= 0) answer.sent = send_now(line.fd, answer.head, answer.body);
        if (answer.sent < answer.size() || answer.close || line.parked) {
            // Until the server's thread has taken it on, nothing else goes
            // out on the connection (see HttpSession::on_head).
            line.state = State::Writing;
            then = Then::HandOn;
        } else {
            // The wait for the next request starts now; the timer, armed
            // while the answer was owed, wakes before its deadline unless an
            // unadmitted connection's lifetime ends sooner.
            line.state = State::None;
            line.due = std::min(Clock::now() + line.idle, line.lifetime_end);
            if (line.due < line.wakes_at) then = Then::Rearm;
        }
    }
    if (then == Then::Nothing) return;
    line.mailbox->post([session = pending.session, then, answer = std::move(answer)]() mutable {
        auto s = session.lock();
        if (!s) return;
        if (then == Then::Rearm) return s->rearm();
        s->answered(std::move(answer));
    });
}

void send_turned_away(int fd, HttpResponse response, const std::string& server_name) {
    // Dropped by the kernel as it is read (MSG_TRUNC: nothing is copied).
    std::array<char, kTurnedAwayDropBytes> dropped;
    (void)::recv(fd, dropped.data(), dropped.size(), MSG_TRUNC | MSG_DONTWAIT);
    response.close = true;
    const WireAnswer answer = http_session::wire_answer(std::move(response), {}, server_name);
    send_now(fd, answer.head, answer.body);
    ::shutdown(fd, SHUT_WR);
}

void start_http_session(HttpServer::Impl& server, tcp::socket socket) {
    using Arrival = HttpServer::Impl::Arrival;
    const int fd = socket.native_handle();
    const auto accepted_at = Clock::now();
    const Arrival arrival =
        server.arrive(/*can_answer=*/static_cast<bool>(server.handlers.unreadable));
    std::optional<HttpResponse> refusal;
    if (arrival == Arrival::Refused || arrival == Arrival::TurnedAway)
        refusal = server.handlers.unreadable(503);
    if (arrival == Arrival::Closed || (arrival != Arrival::Served && !refusal)) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (arrival == Arrival::TurnedAway) {
        send_turned_away(fd, std::move(*refusal), server.options.server_name);
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto session = std::make_shared<HttpSession>(
        server, tcp_byte_stream(beast::tcp_stream(std::move(socket))), accepted_at, fd);
    const std::uint64_t id = server.track(session, accepted_at, refusal.has_value());
    if (refusal) return session->refuse(id, std::move(*refusal));
    session->start(id);
}

void start_http_session(HttpServer::Impl& server, ByteStream&& stream,
                        Clock::time_point accepted_at, std::uint64_t id) {
    auto session = std::make_shared<HttpSession>(server, std::move(stream), accepted_at, -1);
    server.retrack(id, session);
    session->start(id);
}

}  // namespace kyv::net::detail
