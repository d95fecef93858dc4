// The WebSocket session's handshake, reads and writes (the session is in
// websocket_session.hpp). They instantiate most of Beast's WebSocket code, for
// ByteStream, so they compile apart from the session's start.
#include "net/websocket_session.hpp"

namespace kyv::net::detail::websocket_session {

void WebSocketSession::run(BeastRequest req, std::string subprotocol) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(message_limit());
    ws_.set_option(websocket::stream_base::decorator(
        [name = server_.options.server_name,
         subprotocol = std::move(subprotocol)](websocket::response_type& res) {
            if (!name.empty()) res.set(http::field::server, name);
            if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
        }));
    if (!upgraded_.admitted && !handlers_.unreadable_first_reply.empty()) {
        ws_.next_layer().wrap_layer([this](std::unique_ptr<ByteStream::Layer> inner) {
            auto layer = std::make_unique<ReplyBeforeClose>(std::move(inner),
                                                            handlers_.unreadable_first_reply);
            first_reply_ = layer.get();
            return std::unique_ptr<ByteStream::Layer>(std::move(layer));
        });
    }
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

// Reads the next message and hands it on; paced sessions wait for
// read_next() before the next read.
void WebSocketSession::read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->ended();
        self->disarm_first_reply();
        std::string message = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        const bool text = self->ws_.got_text();
        if (self->handlers_.paced) self->waiting_ = true;
        if (self->handlers_.message) self->handlers_.message(self, std::move(message), text);
        if (!self->handlers_.paced) self->read();
    });
}

// Writes the frame at the head of the queue, then the next ones. Frames
// queued behind it are held by the stream and leave with the last of them in
// one write.
void WebSocketSession::write_next() {
    ws_.next_layer().hold_writes(queue_.size() > 1);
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

void WebSocketSession::finish() {
    disarm_first_reply();
    if (ending_ == Ending::Drop || !open_) return shut();
    ws_.async_close(websocket::close_reason{},
                    [self = this->shared_from_this()](beast::error_code) { self->shut(); });
}

}  // namespace kyv::net::detail::websocket_session
