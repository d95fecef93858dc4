// The server core's HTTP session: its start, on a freshly accepted plain
// connection or on a TLS one whose handshake is done, answers as they go on
// the wire, given from any thread (the session itself is in
// http_session.hpp), and the same reading of one request from bytes in
// memory.
#include "net/http_session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <boost/beast/core/buffers_to_string.hpp>

namespace kyv::net::detail {

namespace http_session {

WireAnswer wire_answer(HttpResponse response, const Answering& answering,
                       const std::string& server_name) {
    BeastResponse message{static_cast<http::status>(response.status),
                          answering.version == 10 ? 10u : 11u};
    if (!server_name.empty()) message.set(http::field::server, server_name);
    for (auto& h : response.headers) message.insert(h.name, h.value);
    message.keep_alive(answering.keep_alive && !response.close);
    const std::size_t length = response.body.size();
    if (!answering.head) message.body() = std::move(response.body);
    message.prepare_payload();
    if (answering.head) message.content_length(length);
    WireAnswer out;
    const http::fields::writer head(message, message.version(), message.result_int());
    out.head = beast::buffers_to_string(head.get());
    out.body = std::move(message.body());
    out.close = !message.keep_alive();
    return out;
}

namespace {

// Sends as much of `answer` as the socket takes now, without waiting; what
// it could not send (an error included) is left to the server's thread.
std::size_t send_now(int fd, const WireAnswer& answer) {
    iovec parts[2] = {{const_cast<char*>(answer.head.data()), answer.head.size()},
                      {const_cast<char*>(answer.body.data()), answer.body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = answer.body.empty() ? 1 : 2;
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

}  // namespace

}  // namespace http_session

void give_answer(PendingAnswer& pending, HttpResponse response) {
    using State = AnswerLine::State;
    AnswerLine& line = *pending.line;
    WireAnswer answer =
        http_session::wire_answer(std::move(response), pending.answering, line.server_name);
    enum class Then { Nothing, HandOn, Rearm } then = Then::Nothing;
    {
        std::lock_guard lock(line.mutex);
        if (!line.open || line.state != State::Owed) return;
        if (line.fd >= 0) answer.sent = http_session::send_now(line.fd, answer);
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

void start_http_session(HttpServer::Impl& server, tcp::socket socket) {
    const int fd = socket.native_handle();
    auto session = std::make_shared<HttpSession>(
        server, tcp_byte_stream(beast::tcp_stream(std::move(socket))), Clock::now(), fd);
    session->start(server.track(session));
}

void start_http_session(HttpServer::Impl& server, ByteStream&& stream,
                        Clock::time_point accepted_at, std::uint64_t id) {
    auto session = std::make_shared<HttpSession>(server, std::move(stream), accepted_at, -1);
    server.retrack(id, session);
    session->start(id);
}

}  // namespace kyv::net::detail

namespace kyv::net {

Result<ReadRequest, int> read_request(std::string_view bytes, const HttpServerOptions& options,
                                      const std::function<HeadVerdict(const HttpRequest&)>& head) {
    namespace beast = detail::beast;
    namespace http = beast::http;
    http::request_parser<http::string_body> parser;
    detail::http_session::limit_parser(parser, options);
    // Feeds bytes until `done`; false when they end first or the parser fails.
    int status = 0;
    auto feed = [&](auto done) {
        while (!done()) {
            beast::error_code ec;
            const std::size_t used = parser.put(detail::asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec == http::error::need_more && used > 0) continue;
            if (ec == http::error::need_more || (!ec && used == 0)) return false;
            if (ec) {
                status = detail::http_session::unreadable_status(ec);
                return false;
            }
        }
        return true;
    };
    if (!feed([&] { return parser.is_header_done(); })) return std::unexpected(status);
    ReadRequest read{detail::http_session::to_request(parser.get()), {}};
    read.verdict = head(read.request);
    if (read.verdict.kind != HeadVerdict::Kind::ReadBody) return read;
    if (read.verdict.body_limit) parser.body_limit(*read.verdict.body_limit);
    if (!feed([&] { return parser.is_done(); })) return std::unexpected(status);
    read.request.body = std::move(parser.get().body());
    return read;
}

}  // namespace kyv::net
