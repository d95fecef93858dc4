// The server core's WebSocket session: an upgraded connection that sends
// queued text messages one after another and hands every message read to the
// handlers the head verdict named (http_server.hpp says what each does).
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "net/http_server_core.hpp"

namespace kyv::net::detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using Impl = HttpServer::Impl;

template <class Stream>
class WebSocketSession final : public Connection,
                               public WebSocket,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
  public:
    WebSocketSession(Impl& server, std::uint64_t id, Stream&& stream, WebSocketHandlers handlers)
        : server_(server), id_(id), ws_(std::move(stream)), handlers_(std::move(handlers)) {}

    void run(BeastRequest req, std::string subprotocol) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(server_.options.max_ws_message_bytes);
        ws_.set_option(websocket::stream_base::decorator(
            [name = server_.options.server_name,
             subprotocol = std::move(subprotocol)](websocket::response_type& res) {
                if (!name.empty()) res.set(http::field::server, name);
                if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
            }));
        ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            if (self->handlers_.opened) self->handlers_.opened(self);
            self->read();
        });
    }

    void shut() override { shut_stream(ws_.next_layer()); }

    void send_text(std::string message) override {
        server_.mailbox->post(
            [weak = this->weak_from_this(), message = std::move(message)]() mutable {
                if (auto self = weak.lock()) self->queue(std::move(message));
            });
    }
    void close() override {
        server_.mailbox->post([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->shut();
        });
    }
    void admit() override {
        server_.mailbox->post([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->server_.admit(self->id_);
        });
    }

  private:
    void read() {
        ws_.async_read(
            buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->ended();
                std::string message = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                if (self->handlers_.message)
                    self->handlers_.message(self, std::move(message), self->ws_.got_text());
                self->read();
            });
    }

    void ended() {
        if (!open_) return;
        open_ = false;
        if (handlers_.closed) handlers_.closed(this->shared_from_this());
    }

    void queue(std::string message) {
        if (!open_) return;
        if (queued_bytes_ + message.size() > server_.options.max_queued_ws_bytes) {
            // A reader this far behind is gone or stuck; let it go.
            return shut();
        }
        queued_bytes_ += message.size();
        queue_.push_back(std::move(message));
        if (queue_.size() == 1) write_next();
    }

    void write_next() {
        ws_.text(true);
        ws_.async_write(boost::asio::buffer(queue_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return;  // the read side notices and ends the session
                            self->queued_bytes_ -= self->queue_.front().size();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write_next();
                        });
    }

    Impl& server_;
    std::uint64_t id_;
    websocket::stream<Stream, /*deflateSupported=*/false> ws_;
    WebSocketHandlers handlers_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = false;
};

}  // namespace

template <class Stream>
void start_websocket_session(Impl& server, std::uint64_t id, Stream&& stream, HeadVerdict verdict,
                             BeastRequest req) {
    auto session = std::make_shared<WebSocketSession<Stream>>(server, id, std::move(stream),
                                                              std::move(verdict.websocket));
    server.retrack(id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

template void start_websocket_session<beast::tcp_stream>(Impl&, std::uint64_t, beast::tcp_stream&&,
                                                         HeadVerdict, BeastRequest);

}  // namespace kyv::net::detail
