// Internal to the server core: the WebSocket session, over the connection's
// ByteStream (plain TCP or TLS, byte_stream.hpp). An upgraded connection writes its queued
// frames (text messages and pings) one after another and hands every message
// read to the handlers the head verdict named (http_server.hpp says what each
// does). Until it is admitted it lives at most to the end of its unadmitted
// lifetime and reads messages of up to max_ws_message_bytes; once admitted,
// of up to max_admitted_ws_message_bytes. Included by websocket_session.cpp
// (the session's start) and websocket_session_io.cpp (its handshake, reads
// and writes) only.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {

namespace websocket_session {

namespace http = beast::http;
namespace websocket = beast::websocket;
using Impl = HttpServer::Impl;

// A layer in front of a WebSocket's stream that writes `reply`, as a text
// frame, before the first close frame written through it, unless disarmed
// first. Beast writes such a close frame on its own when the peer's message
// is a close frame or cannot be read, and then tears the connection down:
// armed until the first message has been read, it lets a refused peer hear
// why first (websocket_session.cpp).
class ReplyBeforeClose final : public ByteStream::Layer {
  public:
    ReplyBeforeClose(std::unique_ptr<ByteStream::Layer> inner, std::string_view reply);

    void disarm() { frame_.clear(); }

    beast::tcp_stream& tcp() override { return inner_->tcp(); }
    void read_some(ByteStream::ReadBuffers buffers, ByteStream::IoHandler handler) override {
        inner_->read_some(buffers, std::move(handler));
    }
    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override;
    void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
        inner_->teardown(role, std::move(handler));
    }

  private:
    // Writes the frame from byte `from` on, then `then` for `handler`.
    void write_frame(std::size_t from, ByteStream::WriteBuffers then,
                     ByteStream::IoHandler handler);

    std::unique_ptr<ByteStream::Layer> inner_;
    std::string frame_;  // empty once written or disarmed
};

class WebSocketSession final : public Connection,
                               public WebSocket,
                               public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(Impl& server, Upgraded upgraded, ByteStream&& stream,
                     WebSocketHandlers handlers)
        : server_(server),
          upgraded_(upgraded),
          ws_(std::move(stream)),
          lifetime_(server.io),
          handlers_(std::move(handlers)) {}

    // Answers the upgrade request `req` with the handshake's response, then
    // reads (websocket_session_io.cpp).
    void run(BeastRequest req, std::string subprotocol);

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

    // The asynchronous reads and writes, the costly part to compile, are
    // defined in websocket_session_io.cpp.
    void read();
    void write_next();
    void finish();  // everything queued is written: the end that end() asked for

    void ended() {
        lifetime_.cancel();
        if (!open_) return;
        open_ = false;
        if (handlers_.closed) handlers_.closed(this->shared_from_this());
    }

    // The first message was read, or this side spoke first: a close frame is
    // no longer Beast's answer to an unreadable first message.
    void disarm_first_reply() {
        if (first_reply_ == nullptr) return;
        first_reply_->disarm();
        first_reply_ = nullptr;
    }

    void queue_frame(Frame frame) {
        disarm_first_reply();
        if (!open_ || ending_ != Ending::None) return;
        if (queued_bytes_ + frame.text.size() > server_.options.max_queued_ws_bytes) {
            // A reader this far behind is gone or stuck; let it go.
            return shut();
        }
        queued_bytes_ += frame.text.size();
        queue_.push_back(std::move(frame));
        if (queue_.size() == 1) write_next();
    }

    Impl& server_;
    Upgraded upgraded_;
    websocket::stream<ByteStream, /*deflateSupported=*/false> ws_;
    asio::steady_timer lifetime_;  // the end of the unadmitted lifetime
    WebSocketHandlers handlers_;
    beast::flat_buffer buffer_;
    std::deque<Frame> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = false;
    bool waiting_ = false;  // paced: a message was handed on, no read is pending
    Ending ending_ = Ending::None;
    ReplyBeforeClose* first_reply_ = nullptr;  // in ws_'s stream while armed
};

}  // namespace websocket_session

}  // namespace kyv::net::detail
