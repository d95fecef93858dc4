// The WebSocket session's handshake, reads and writes (the session is in
// websocket_session.hpp). They instantiate most of Beast's WebSocket code, for
// ByteStream, so they compile apart from the session's start.
#include "net/websocket_session.hpp"

#include "util/spare_memory.hpp"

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
        std::lock_guard lock(mutex_);
        const std::string_view reply = handlers_.unreadable_first_reply;
        first_reply_.append(FrameHead(kTextOpcode, reply.size()).view()).append(reply);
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
                if (!ec && self && !self->upgraded_.admitted) self->close_now();
            });
        }
    }
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->open_ = true;
        {
            std::lock_guard lock(self->mutex_);
            self->taking_ = true;
        }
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

// Takes the backlog as it stands and writes it whole, then what joined it
// meanwhile, until nothing is left.
void WebSocketSession::flush() {
    {
        std::lock_guard lock(mutex_);
        std::swap(out_, backlog_);
        writing_ = out_.size();
        if (out_.empty()) flushing_ = false;
    }
    if (out_.empty()) return after_backlog({});
    write_out();
}

void WebSocketSession::write_out() {
    gate_->inner().write_some(
        out_.front(), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            // A failed write ends the connection, and with it the session.
            if (ec) return self->close_now();
            self->out_.consume(n);
            {
                std::lock_guard lock(self->mutex_);
                self->writing_ -= n;
            }
            if (self->behind_ && n > 0) self->still_reading();
            if (!self->out_.empty()) return self->write_out();
            self->out_.clear();
            self->flush();
        });
}

void WebSocketSession::after_backlog(beast::error_code ec) {
    // A burst is written: its buffers go, and what it freed goes back. The
    // flushes swap the two backlogs, so the large one may be either.
    bool large = out_.capacity() > kKeptBacklogBytes;
    {
        std::lock_guard lock(mutex_);
        large = large || backlog_.capacity() > kKeptBacklogBytes;
        if (large && backlog_.empty()) backlog_ = Backlog{};
    }
    if (large) {
        out_ = Backlog{};
        util::return_spare_memory();
    }
    if (teardown_) std::exchange(teardown_, nullptr)(ec);
    if (ending_ != Ending::None && !finishing_) finish();
}

void WebSocketSession::finish() {
    finishing_ = true;
    disarm_first_reply();
    if (ending_ == Ending::Drop || !open_) return close_now();
    ws_.async_close(ending_reason_,
                    [self = this->shared_from_this()](beast::error_code) { self->close_now(); });
}

}  // namespace kyv::net::detail::websocket_session
