// Internal to the server core: the HTTP session, over the connection's
// ByteStream (plain TCP or TLS, byte_stream.hpp): one connection's requests one after another
// (keep-alive), each judged on its head by handlers.head before any body is
// read (http_server.hpp says what each verdict does). An upgrade hands the
// stream to the WebSocket session. Included by http_session.cpp only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {

namespace http_session {

namespace http = beast::http;
using BeastResponse = http::response<http::string_body>;
using Impl = HttpServer::Impl;

inline HttpRequest to_request(const BeastRequest& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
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

// A parser for the next request under the server's limits.
inline void limit_parser(http::request_parser<http::string_body>& parser,
                         const HttpServerOptions& options) {
    parser.header_limit(static_cast<std::uint32_t>(options.max_head_bytes));
    parser.body_limit(options.max_body_bytes);
}

class HttpSession final : public Connection,
                          public Waiting,
                          public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Impl& server, ByteStream&& stream, Clock::time_point accepted_at)
        : server_(server),
          stream_(std::move(stream)),
          accepted_at_(accepted_at),
          timer_(server.io) {}

    void start(std::uint64_t id) {
        id_ = id;
        // The session keeps its own deadline; a TLS handshake's is over.
        stream_.layer().tcp().expires_never();
        read_head();
    }

    void shut() override { shut_stream(stream_); }

    void answer(HttpResponse response) override {
        server_.waiting.erase(this->shared_from_this());
        write(std::move(response));
    }
    void abandon() override {
        server_.waiting.erase(this->shared_from_this());
        shut();
    }

  private:
    // The deadline of the step under way (reading a head or a body, writing
    // an answer): idle_timeout from its start, never past the end of an
    // unadmitted connection's lifetime; none while a handler's answer is
    // awaited. One timer per connection serves it: it is armed anew only when
    // a deadline comes before the time it wakes at; when it wakes, the
    // connection closes if the step under way is late, else it sleeps until
    // that step's deadline. A keep-alive request so costs no timer call.
    void step_deadline() {
        auto at = Clock::now() + server_.options.idle_timeout;
        if (!admitted_) at = std::min(at, server_.unadmitted_end(accepted_at_));
        due_ = at;
        if (at < wakes_at_) wake_at(at);
    }
    void no_deadline() { due_ = Clock::time_point::max(); }
    void wake_at(Clock::time_point at) {
        wakes_at_ = at;
        timer_.expires_at(at);
        timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->wakes_at_ = Clock::time_point::max();
            if (self->due_ == Clock::time_point::max()) return;
            if (Clock::now() >= self->due_) return self->shut();
            self->wake_at(self->due_);
        });
    }

    void read_head() {
        parser_.emplace();
        limit_parser(*parser_, server_.options);
        step_deadline();
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return unreadable(ec);
        request_ = to_request(parser_->get());
        answering_ = {request_.method == "HEAD", request_.version, request_.keep_alive};
        HeadVerdict verdict = server_.handlers.head(request_);
        if (verdict.admit && !admitted_) {
            admitted_ = true;
            server_.admit(id_);
        }
        switch (verdict.kind) {
            case HeadVerdict::Kind::Respond:
                // A body left unread ends the connection after the answer.
                if (!parser_->is_done()) verdict.response.close = true;
                return write(std::move(verdict.response));
            case HeadVerdict::Kind::Upgrade:
                return upgrade(std::move(verdict));
            case HeadVerdict::Kind::ReadBody:
                break;
        }
        if (verdict.body_limit) parser_->body_limit(*verdict.body_limit);
        step_deadline();
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code body_ec, std::size_t) {
                             self->on_body(body_ec);
                         });
    }

    void on_body(beast::error_code ec) {
        if (ec) return unreadable(ec);
        request_.body = std::move(parser_->get().body());
        auto pending = std::make_shared<PendingAnswer>();
        pending->mailbox = server_.mailbox;
        pending->session = std::static_pointer_cast<Waiting>(this->shared_from_this());
        server_.waiting.insert(this->shared_from_this());
        no_deadline();
        server_.handlers.request(std::move(request_), HttpResponder(std::move(pending)));
    }

    // A read that failed: a reply to what cannot be read, else a close.
    void unreadable(beast::error_code ec) {
        const int status = unreadable_status(ec);
        std::optional<HttpResponse> response;
        if (status != 0 && server_.handlers.unreadable)
            response = server_.handlers.unreadable(status);
        if (!response) return shut();
        answering_ = {};
        response->close = true;
        write(std::move(*response));
    }

    void upgrade(HeadVerdict verdict) {
        if (!request_.websocket_upgrade) {
            HttpResponse refusal;
            refusal.status = 400;
            refusal.close = true;
            return write(std::move(refusal));
        }
        no_deadline();
        start_websocket_session(server_, Upgraded{id_, accepted_at_, admitted_}, std::move(stream_),
                                std::move(verdict), parser_->release());
    }

    void write(HttpResponse response) {
        const bool head = answering_.head;
        const bool keep_alive = answering_.keep_alive && !response.close;
        response_ = BeastResponse{static_cast<http::status>(response.status),
                                  answering_.version == 10 ? 10u : 11u};
        if (!server_.options.server_name.empty())
            response_.set(http::field::server, server_.options.server_name);
        for (auto& h : response.headers) response_.insert(h.name, h.value);
        response_.keep_alive(keep_alive);
        const std::size_t length = response.body.size();
        if (!head) response_.body() = std::move(response.body);
        response_.prepare_payload();
        if (head) response_.content_length(length);
        step_deadline();
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->shut();
                              self->read_head();
                          });
    }

    Impl& server_;
    ByteStream stream_;
    Clock::time_point accepted_at_;
    std::uint64_t id_ = 0;
    bool admitted_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;  // handed on once its body is read
    // What the answer to the current request depends on.
    struct Answering {
        bool head = false;
        unsigned version = 11;
        bool keep_alive = false;
    } answering_;
    BeastResponse response_;
    asio::steady_timer timer_;
    Clock::time_point due_ = Clock::time_point::max();       // of the step under way
    Clock::time_point wakes_at_ = Clock::time_point::max();  // the timer's, if armed
};

}  // namespace http_session

using http_session::HttpSession;

}  // namespace kyv::net::detail
