// Internal to the server core: the HTTP session, over the connection's
// ByteStream (plain TCP or TLS, byte_stream.hpp): one connection's requests one after another
// (keep-alive), each judged on its head by handlers.head before any body is
// read (http_server.hpp says what each verdict does). An upgrade hands the
// stream to the WebSocket session. A handler's answer may be written by the
// thread that gives it (http_server_core.hpp, Answers); the next request's
// head is read meanwhile and waits, parked, until that answer has left.
// Included by http_session.cpp only.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <iterator>
#include <optional>

#include "net/byte_stream.hpp"
#include "net/http_feed.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {

namespace http_session {

namespace http = beast::http;
using Impl = HttpServer::Impl;

// The most one read takes from the stream, as Beast's own HTTP reads.
inline constexpr std::size_t kReadBytes = 64 * 1024;
// How long a peer may stay silent while the rest of a request left unread is
// read and dropped after the last answer, before the connection closes
// (HttpSession::linger).
inline constexpr std::chrono::seconds kLingerTime{10};

inline HttpRequest to_request(const BeastRequest& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    out.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& field : req)
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.keep_alive = req.keep_alive();
    out.websocket_upgrade = beast::websocket::is_upgrade(req);
    return out;
}

// The status of the answer to a request whose read failed with `ec`: 413
// (body over the limit), 431 (head over the limit), 400 (any other HTTP
// syntax error), or 0 (the stream ended or failed: no answer).
inline int unreadable_status(beast::error_code ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return 400;
    return 0;
}

// A parser for the next request under the server's head limit. Its body
// limit is set once the head is judged (limit_body): a body too large for
// it is refused only after the head was let in.
inline void limit_parser(http::request_parser<http::string_body>& parser,
                         const HttpServerOptions& options) {
    parser.header_limit(static_cast<std::uint32_t>(options.max_head_bytes));
    parser.body_limit(boost::none);
}

// Sets the limit on the body of a request whose head was let in: the
// verdict's, else the server's. False when its declared length is over it
// already (the body is then refused unread, as too large); a chunked body
// over it fails while it is read.
inline bool limit_body(http::request_parser<http::string_body>& parser,
                       const HttpServerOptions& options, const HeadVerdict& verdict) {
    const std::uint64_t limit = verdict.body_limit.value_or(options.max_body_bytes);
    parser.body_limit(limit);
    const auto declared = parser.content_length();
    return !declared || *declared <= limit;
}

// The head and body of `response` as they go on the wire, in answer to a
// request read as `answering`.
WireAnswer wire_answer(HttpResponse response, const Answering& answering,
                       const std::string& server_name);

class HttpSession final : public Connection,
                          public Waiting,
                          public std::enable_shared_from_this<HttpSession> {
  public:
    using State = AnswerLine::State;

    // `fd`: the plain TCP socket's descriptor, which answering threads may
    // write to; -1 for a TLS stream.
    HttpSession(Impl& server, ByteStream&& stream, Clock::time_point accepted_at, int fd)
        : server_(server),
          stream_(std::move(stream)),
          line_(std::make_shared<AnswerLine>()),
          accepted_at_(accepted_at),
          timer_(server.io) {
        line_->fd = fd;
        line_->lifetime_end = server.unadmitted_end(accepted_at);
        line_->idle = server.options.idle_timeout;
        line_->server_name = server.options.server_name;
        line_->mailbox = server.mailbox;
    }
    ~HttpSession() override { close_line(); }

    void start(std::uint64_t id) {
        id_ = id;
        // The session keeps its own deadline; a TLS handshake's is over.
        stream_.layer().tcp().expires_never();
        read_head();
    }

    // Answers the connection `id` with `response` before anything of it is
    // read, and ends it as a refused request ends (linger).
    void refuse(std::uint64_t id, HttpResponse response) {
        id_ = id;
        stream_.layer().tcp().expires_never();
        unread_ = true;
        response.close = true;
        write(wire_answer(std::move(response), {}, line_->server_name));
    }

    void shut() override {
        close_line();
        hold_.reset();
        shut_stream(stream_);
    }

    void turn_away() override {
        int fd = -1;
        {
            std::lock_guard lock(line_->mutex);
            if (line_->state == State::None && !lingering_) fd = line_->fd;
        }
        std::optional<HttpResponse> busy;
        if (fd >= 0 && server_.handlers.unreadable) busy = server_.handlers.unreadable(503);
        if (busy) send_turned_away(fd, std::move(*busy), line_->server_name);
        shut();
    }

    bool heard() override {
        if (buffer_.size() > 0 || (parser_ && parser_->got_some())) return true;
        beast::error_code ignored;
        return stream_.socket().available(ignored) > 0;
    }

    void answered(WireAnswer rest) override {
        if (rest.sent < rest.size()) return write(std::move(rest));
        written({}, rest.close);
    }
    void rearm() override {
        std::lock_guard lock(line_->mutex);
        if (line_->due < line_->wakes_at) wake_at(line_->due);
    }
    void abandon() override {
        server_.parked.erase(this->shared_from_this());
        shut();
    }

  private:
    // No answering thread writes to the socket from now on.
    void close_line() {
        std::lock_guard lock(line_->mutex);
        line_->open = false;
        line_->fd = -1;
    }

    // The deadline of the step under way (reading a head or a body, writing
    // an answer, waiting for the next request): idle_timeout from its start,
    // never past the end of an unadmitted connection's lifetime; none while a
    // handler's answer is owed. One timer per connection serves it: it is
    // armed anew only when a deadline comes before the time it wakes at; when
    // it wakes, the connection closes if the step under way is late, else it
    // sleeps until that step's deadline (while an answer is owed, for another
    // idle_timeout, so that it is armed when the answer comes). A keep-alive
    // request so costs no timer call.
    void step_deadline() {
        std::lock_guard lock(line_->mutex);
        if (line_->state == State::Owed) return;
        const auto at = std::min(Clock::now() + line_->idle, line_->lifetime_end);
        line_->due = at;
        if (at < line_->wakes_at) wake_at(at);
    }
    // Guarded by line_->mutex.
    void wake_at(Clock::time_point at) {
        line_->wakes_at = at;
        timer_.expires_at(at);
        timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            if (self->woken()) self->shut();
        });
    }
    // The timer woke: true when the step under way is late.
    bool woken() {
        std::lock_guard lock(line_->mutex);
        line_->wakes_at = Clock::time_point::max();
        const auto now = Clock::now();
        if (line_->state == State::Owed) {
            wake_at(now + line_->idle);
            return false;
        }
        if (line_->due == Clock::time_point::max()) return false;
        if (now >= line_->due) return true;
        wake_at(line_->due);
        return false;
    }
    void no_deadline() {
        std::lock_guard lock(line_->mutex);
        line_->due = Clock::time_point::max();
    }

    void read_head() {
        reading_ = true;
        parser_.emplace();
        feed_ = {};
        limit_parser(*parser_, server_.options);
        step_deadline();
        if (buffer_.size() == 0) return read_more();
        // Bytes read past the last request are parsed on a turn of their
        // own, as a read would end: a peer that sends many requests at once
        // waits its turn like the others.
        asio::post(stream_.get_executor(),
                   [self = this->shared_from_this()] { self->parse_head(); });
    }

    // Parses what was read of the head: on_head once it is whole or cannot
    // be read, else reads more. The parser judges the head in one put, so
    // alike however its bytes came (Feed::put_head); what came of a head the
    // peer `ended` before its end is judged as it is. The body stays in the
    // buffer until the head is judged.
    void parse_head(bool ended = false) {
        const beast::error_code ec =
            feed_.put_head(*parser_, buffer_, server_.options.max_head_bytes, ended);
        if (ec == http::error::need_more) return read_more();
        on_head(ec);
    }

    // Reads more of the request under way onto what was read of it: of its
    // head until that is whole, then of its body.
    void read_more() {
        http_feed::read_more(stream_, buffer_, *parser_, kReadBytes,
                             [self = this->shared_from_this()](beast::error_code ec) {
                                 if (!self->parser_->is_header_done()) {
                                     // The stream ended (none of the head
                                     // was put: parse_head).
                                     if (ec == http::error::end_of_stream)
                                         return self->parse_head(/*ended=*/true);
                                     return ec ? self->on_head(ec) : self->parse_head();
                                 }
                                 if (ec) return self->unreadable(ec);
                                 if (self->body_parsed()) return;
                                 // The body keeps coming: its time starts anew.
                                 self->step_deadline();
                                 self->read_more();
                             });
    }

    void on_head(beast::error_code ec) {
        reading_ = false;
        {
            // The head of a request that came before the last answer left
            // waits for it: answers go in the order of their requests.
            std::lock_guard lock(line_->mutex);
            if (!line_->open) return;
            if (line_->state != State::None) {
                line_->parked = true;
                parked_error_ = ec;
                server_.parked.insert(this->shared_from_this());
                return;
            }
        }
        judge_head(ec);
    }

    void judge_head(beast::error_code ec) {
        if (ec) return unreadable(ec);
        request_ = to_request(parser_->get());
        if (parser_->chunked())
            request_.body_length.reset();
        else
            request_.body_length = parser_->content_length().value_or(0);
        answering_ = {request_.method == "HEAD", request_.version, request_.keep_alive};
        HeadVerdict verdict = server_.handlers.head(request_);
        if (verdict.admit && !admitted_) {
            admitted_ = true;
            server_.admit(id_);
            std::lock_guard lock(line_->mutex);
            line_->lifetime_end = Clock::time_point::max();
        }
        switch (verdict.kind) {
            case HeadVerdict::Kind::Respond:
                // A body left unread ends the connection after the answer.
                if (!parser_->is_done()) {
                    verdict.response.close = true;
                    unread_ = true;
                }
                return write(
                    wire_answer(std::move(verdict.response), answering_, line_->server_name));
            case HeadVerdict::Kind::Upgrade:
                return upgrade(std::move(verdict));
            case HeadVerdict::Kind::ReadBody:
                break;
        }
        hold_ = std::move(verdict.hold);
        if (!limit_body(*parser_, server_.options, verdict))
            return unreadable(http::error::body_limit);
        if (const auto length = parser_->content_length(); length && *length > 0)
            return read_declared_body(static_cast<std::size_t>(*length));
        // A chunked body: what came with the head is parsed at once; the
        // stream is read only for what is missing.
        parser_->eager(true);
        if (body_parsed()) return;
        step_deadline();
        read_more();
    }

    // A body whose length the head declares (within its limit) goes straight
    // into the request, never through the parser: what was read past the
    // head is taken at once, and the rest is read into its place. The parser
    // has nothing of it to copy, and the body is written once.
    void read_declared_body(std::size_t length) {
        body_.clear();
        // Reserved first: this standard library's resize_and_overwrite
        // miscounts the length of a short string that it grows itself. Each
        // byte is written by a read before the body is handed on.
        body_.reserve(length);
        body_.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
        body_read_ = std::min(buffer_.size(), length);
        asio::buffer_copy(asio::buffer(body_.data(), body_read_), buffer_.data());
        buffer_.consume(body_read_);
        read_body_rest();
    }
    void read_body_rest() {
        if (body_read_ == body_.size()) return on_body();
        // The body keeps coming: its time starts anew. A read takes no more
        // than any other, so that one connection's body, however large and
        // fast, never holds up the others' turns for long.
        step_deadline();
        const std::size_t most = std::min(kReadBytes, body_.size() - body_read_);
        stream_.async_read_some(
            asio::buffer(body_.data() + body_read_, most),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                // A body cut short cannot be answered.
                if (ec) return self->unreadable(http::error::partial_message);
                self->body_read_ += n;
                self->read_body_rest();
            });
    }

    // Parses what was read of the body: true when that ended the request's
    // read (on_body, or unreadable), false when more must be read.
    bool body_parsed() {
        const beast::error_code ec = feed_.put(*parser_, buffer_);
        if (parser_->is_done()) {
            on_body();
            return true;
        }
        if (!ec || ec == http::error::need_more) return false;
        unreadable(ec);
        return true;
    }

    void on_body() {
        request_.body = body_.empty() ? std::move(parser_->get().body()) : std::move(body_);
        body_.clear();
        auto pending = std::make_shared<PendingAnswer>();
        pending->line = line_;
        pending->session = std::static_pointer_cast<Waiting>(this->shared_from_this());
        pending->answering = answering_;
        pending->hold = std::move(hold_);
        {
            std::lock_guard lock(line_->mutex);
            line_->state = State::Owed;
            line_->due = Clock::time_point::max();
            if (line_->wakes_at == Clock::time_point::max()) wake_at(Clock::now() + line_->idle);
        }
        server_.handlers.request(std::move(request_), HttpResponder(std::move(pending)));
        // The next head is read while the answer is owed (see on_head), on a
        // turn of its own: an answer given at once has only just left, and a
        // read that finds nothing yet costs a system call for nothing, so the
        // connections ready before it go first. An answer written on this
        // thread meanwhile may have started the read already (write).
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->reading_) self->read_head();
        });
    }

    // A read that failed: a reply to what cannot be read, else a close.
    void unreadable(beast::error_code ec) {
        hold_.reset();
        const int status = unreadable_status(ec);
        std::optional<HttpResponse> response;
        if (status != 0 && server_.handlers.unreadable)
            response = server_.handlers.unreadable(status);
        if (!response) return shut();
        response->close = true;
        unread_ = true;
        write(wire_answer(std::move(*response), {}, line_->server_name));
    }

    // After the last answer to a request that was not read to its end: the
    // peer may still be sending it, and closing on bytes unread would answer
    // them with a reset, which can destroy the answer before the peer reads
    // it. So this side is shut for sending (the answer then the end of the
    // stream leave as usual), and what still comes is read and dropped until
    // the peer closes or stays silent for kLingerTime (never past an
    // unadmitted connection's lifetime); then the connection closes. A peer
    // still sending is let finish, however slowly its bytes are taken.
    void linger() {
        lingering_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        keep_lingering();
        drain();
    }
    void keep_lingering() {
        std::lock_guard lock(line_->mutex);
        line_->due = std::min(Clock::now() + kLingerTime, line_->lifetime_end);
        if (line_->due < line_->wakes_at) wake_at(line_->due);
    }
    void drain() {
        // Dropped by the kernel as it is read (MSG_TRUNC: TCP copies none of
        // it into the buffer), so that the bodies of many refused calls cost
        // the other connections little.
        stream_.socket().async_receive(
            buffer_.prepare(kReadBytes), MSG_TRUNC,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->shut();
                self->keep_lingering();
                self->drain();
            });
    }

    void upgrade(HeadVerdict verdict) {
        if (!request_.websocket_upgrade) {
            HttpResponse refusal;
            refusal.status = 400;
            refusal.close = true;
            return write(wire_answer(std::move(refusal), answering_, line_->server_name));
        }
        no_deadline();
        int fd = -1;
        {
            std::lock_guard lock(line_->mutex);
            fd = line_->fd;
        }
        close_line();
        start_websocket_session(server_, Upgraded{id_, accepted_at_, admitted_, fd},
                                std::move(stream_), std::move(verdict), parser_->release(),
                                beast::buffers_to_string(buffer_.data()));
    }

    // Writes `answer` (what is left of it) on this thread; on a kept-alive
    // connection the next head is read meanwhile.
    void write(WireAnswer answer) {
        bool read_on = !answer.close && !reading_;
        {
            std::lock_guard lock(line_->mutex);
            line_->state = State::Writing;
            if (line_->parked) read_on = false;
        }
        step_deadline();
        out_ = std::move(answer);
        const std::size_t head_left =
            out_.sent < out_.head.size() ? out_.head.size() - out_.sent : 0;
        const std::size_t body_from =
            out_.sent > out_.head.size() ? out_.sent - out_.head.size() : 0;
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out_.head.data() + out_.head.size() - head_left, head_left),
            asio::buffer(out_.body.data() + body_from, out_.body.size() - body_from)};
        asio::async_write(stream_, buffers,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->out_.head.clear();
                              self->out_.body.clear();
                              self->written(ec, self->out_.close);
                          });
        if (read_on) read_head();
    }

    // The answer has left (or failed to): close, or go on with the next head,
    // which a read under way may already have.
    void written(beast::error_code ec, bool close) {
        bool parked = false;
        {
            std::lock_guard lock(line_->mutex);
            line_->state = State::None;
            std::swap(parked, line_->parked);
        }
        if (parked) server_.parked.erase(this->shared_from_this());
        if (ec) return shut();
        if (close) return unread_ ? linger() : shut();
        step_deadline();
        if (parked) judge_head(parked_error_);
    }

    Impl& server_;
    ByteStream stream_;
    std::shared_ptr<AnswerLine> line_;
    Clock::time_point accepted_at_;
    std::uint64_t id_ = 0;
    bool admitted_ = false;
    bool reading_ = false;    // a head's read is under way
    bool unread_ = false;     // the last answer leaves a request not read to its end
    bool lingering_ = false;  // answered for the last time (linger)
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http_feed::Feed feed_;
    HttpRequest request_;             // handed on once its body is read
    std::shared_ptr<void> hold_;      // the head verdict's, until the body is read
    std::string body_;                // a declared body as it is read (read_declared_body)
    std::size_t body_read_ = 0;       // of it
    Answering answering_;             // of the request read last
    beast::error_code parked_error_;  // how the parked head's read ended
    WireAnswer out_;                  // the answer this thread writes
    asio::steady_timer timer_;
};

}  // namespace http_session

using http_session::HttpSession;

}  // namespace kyv::net::detail
