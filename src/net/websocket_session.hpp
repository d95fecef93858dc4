// Internal to the server core: the WebSocket session, a template over the
// byte stream (plain TCP or TLS). An upgraded connection writes its queued
// frames (text messages and pings) one after another and hands every message
// read to the handlers the head verdict named (http_server.hpp says what each
// does). Until it is admitted it lives at most to the end of its unadmitted
// lifetime and reads messages of up to max_ws_message_bytes; once admitted,
// of up to max_admitted_ws_message_bytes. Included by websocket_session.cpp
// and websocket_session_tls.cpp only.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "net/http_server_core.hpp"

namespace kyv::net::detail {

namespace websocket_session {

namespace http = beast::http;
namespace websocket = beast::websocket;
using Impl = HttpServer::Impl;

template <class Stream>
class WebSocketSession final : public Connection,
                               public WebSocket,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
  public:
    WebSocketSession(Impl& server, Upgraded upgraded, Stream&& stream, WebSocketHandlers handlers)
        : server_(server),
          upgraded_(upgraded),
          ws_(std::move(stream)),
          lifetime_(server.io),
          handlers_(std::move(handlers)) {}

    void run(BeastRequest req, std::string subprotocol) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(message_limit());
        ws_.set_option(websocket::stream_base::decorator(
            [name = server_.options.server_name,
             subprotocol = std::move(subprotocol)](websocket::response_type& res) {
                if (!name.empty()) res.set(http::field::server, name);
                if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
            }));
        ws_.control_callback(
            [weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view) {
                auto self = weak.lock();
                if (!self || kind == websocket::frame_type::close) return;
                if (self->handlers_.control) self->handlers_.control(self);
            });
        if (!upgraded_.admitted) {
            const auto end = server_.unadmitted_end(upgraded_.accepted_at);
            if (end != Clock::time_point::max()) {
                lifetime_.expires_at(end);
                lifetime_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
                    auto self = weak.lock();
                    if (!ec && self && !self->upgraded_.admitted) self->shut();
                });
            }
        }
        ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            if (self->handlers_.opened) self->handlers_.opened(self);
            self->read();
        });
    }

    void shut() override {
        lifetime_.cancel();
        shut_stream(ws_.next_layer());
    }

    void send_text(std::string message) override { post_frame({std::move(message), false}); }
    void send_ping() override { post_frame({{}, true}); }
    void close() override {
        on_thread([](WebSocketSession& self) { self.shut(); });
    }
    void end(bool close_frame) override {
        // Holds the session until the end is under way: its owner may let
        // go of it at once, with no read in flight to keep it.
        server_.mailbox->post([self = this->shared_from_this(), close_frame] {
            if (self->ending_ != Ending::None) return;
            self->ending_ = close_frame ? Ending::CloseFrame : Ending::Drop;
            if (self->queue_.empty()) self->finish();
        });
    }
    void admit() override {
        on_thread([](WebSocketSession& self) {
            if (self.upgraded_.admitted) return;
            self.upgraded_.admitted = true;
            self.lifetime_.cancel();
            self.server_.admit(self.upgraded_.id);
            self.ws_.read_message_max(self.message_limit());
        });
    }
    void read_next() override {
        on_thread([](WebSocketSession& self) {
            if (self.waiting_) {
                self.waiting_ = false;
                self.read();
            }
        });
    }
    std::uint64_t id() const override { return upgraded_.id; }

  private:
    struct Frame {
        std::string text;
        bool ping = false;
    };
    enum class Ending { None, CloseFrame, Drop };

    std::size_t message_limit() const {
        const auto& o = server_.options;
        if (upgraded_.admitted && o.max_admitted_ws_message_bytes != 0)
            return o.max_admitted_ws_message_bytes;
        return o.max_ws_message_bytes;
    }

    // Runs `f` on the server's thread while the session lives.
    template <class F>
    void on_thread(F f) {
        server_.mailbox->post([weak = this->weak_from_this(), f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        });
    }

    void post_frame(Frame frame) {
        on_thread([frame = std::move(frame)](WebSocketSession& self) mutable {
            self.queue_frame(std::move(frame));
        });
    }

    void read() {
        ws_.async_read(buffer_,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) return self->ended();
                           std::string message = beast::buffers_to_string(self->buffer_.data());
                           self->buffer_.consume(self->buffer_.size());
                           const bool text = self->ws_.got_text();
                           if (self->handlers_.paced) self->waiting_ = true;
                           if (self->handlers_.message)
                               self->handlers_.message(self, std::move(message), text);
                           if (!self->handlers_.paced) self->read();
                       });
    }

    void ended() {
        lifetime_.cancel();
        if (!open_) return;
        open_ = false;
        if (handlers_.closed) handlers_.closed(this->shared_from_this());
    }

    void queue_frame(Frame frame) {
        if (!open_ || ending_ != Ending::None) return;
        if (queued_bytes_ + frame.text.size() > server_.options.max_queued_ws_bytes) {
            // A reader this far behind is gone or stuck; let it go.
            return shut();
        }
        queued_bytes_ += frame.text.size();
        queue_.push_back(std::move(frame));
        if (queue_.size() == 1) write_next();
    }

    void write_next() {
        auto done = [self = this->shared_from_this()](beast::error_code ec, auto&&...) {
            // A failed write ends the connection; the read side then ends the session.
            if (ec) return self->shut();
            self->queued_bytes_ -= self->queue_.front().text.size();
            self->queue_.pop_front();
            if (!self->queue_.empty())
                self->write_next();
            else if (self->ending_ != Ending::None)
                self->finish();
        };
        if (queue_.front().ping) return ws_.async_ping({}, std::move(done));
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(queue_.front().text), std::move(done));
    }

    // Everything queued is written: the end that end() asked for.
    void finish() {
        if (ending_ == Ending::Drop || !open_) return shut();
        ws_.async_close(websocket::close_reason{},
                        [self = this->shared_from_this()](beast::error_code) { self->shut(); });
    }

    Impl& server_;
    Upgraded upgraded_;
    websocket::stream<Stream, /*deflateSupported=*/false> ws_;
    asio::steady_timer lifetime_;  // the end of the unadmitted lifetime
    WebSocketHandlers handlers_;
    beast::flat_buffer buffer_;
    std::deque<Frame> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = false;
    bool waiting_ = false;  // paced: a message was handed on, no read is pending
    Ending ending_ = Ending::None;
};

}  // namespace websocket_session

template <class Stream>
void start_websocket_session(HttpServer::Impl& server, Upgraded upgraded, Stream&& stream,
                             HeadVerdict verdict, BeastRequest req) {
    auto session = std::make_shared<websocket_session::WebSocketSession<Stream>>(
        server, upgraded, std::move(stream), std::move(verdict.websocket));
    server.retrack(upgraded.id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

}  // namespace kyv::net::detail
