// The server core's WebSocket session: its start and the frames sent to it
// from any thread (the session itself is in websocket_session.hpp, its
// handshake, reads and writes in websocket_session_io.cpp).
#include "net/websocket_session.hpp"

namespace kyv::net::detail {

namespace websocket_session {

FrameHead::FrameHead(unsigned char opcode, std::size_t length) {
    bytes[size++] = static_cast<char>(0x80 | opcode);
    if (length < 126) {
        bytes[size++] = static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        bytes[size++] = static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8)
            bytes[size++] = static_cast<char>((length >> shift) & 0xFF);
    } else {
        bytes[size++] = static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes[size++] = static_cast<char>((length >> shift) & 0xFF);
    }
}

void WebSocketSession::send_frame(FrameHead head, std::string_view payload) {
    std::unique_lock lock(mutex_);
    if (!taking_) return;
    first_reply_.clear();  // this side spoke first
    const std::size_t size = head.size + payload.size();
    std::size_t sent = 0;
    if (!flushing_ && backlog_.empty() && fd_ >= 0) {
        sent = send_now(fd_, head.view(), payload);
        if (sent == size) return;
    }
    if (backlog_.size() + size - sent > server_.options.max_queued_ws_bytes) {
        // A reader this far behind is gone or stuck; let it go.
        taking_ = false;
        lock.unlock();
        return on_thread([](WebSocketSession& self) { self.shut(); });
    }
    if (sent < head.size) backlog_.append(head.view().substr(sent));
    backlog_.append(payload.substr(sent > head.size ? sent - head.size : 0));
    start_flush();
}

void WebSocketSession::take_from_beast(const ByteStream::WriteBuffers& buffers) {
    std::lock_guard lock(mutex_);
    const bool close_frame =
        buffers.count > 0 &&
        *static_cast<const unsigned char*>(buffers.items[0].data()) == (0x80 | kCloseOpcode);
    if (close_frame && !first_reply_.empty()) {
        backlog_ += first_reply_;
        first_reply_.clear();
    }
    for (const auto& buffer : buffers)
        backlog_.append(static_cast<const char*>(buffer.data()), buffer.size());
    start_flush();
}

void WebSocketSession::start_flush() {
    if (flushing_) return;
    flushing_ = true;
    on_thread([](WebSocketSession& self) { self.flush(); });
}

bool WebSocketSession::idle() {
    std::lock_guard lock(mutex_);
    return !flushing_ && backlog_.empty();
}

void WriteGate::write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) {
    session_.take_from_beast(buffers);
    asio::post(tcp().get_executor(),
               [handler = std::move(handler), bytes = buffers.bytes]() mutable {
                   std::move(handler)(beast::error_code{}, bytes);
               });
}

void WriteGate::teardown(beast::role_type role, ByteStream::DoneHandler handler) {
    // Once the backlog is written: the close frame Beast wrote last is in it.
    session_.teardown_ = [this, role, handler = std::move(handler)](beast::error_code ec) mutable {
        if (ec) return std::move(handler)(ec);
        inner_->teardown(role, std::move(handler));
    };
    if (session_.idle()) session_.after_backlog({});
}

}  // namespace websocket_session

void start_websocket_session(HttpServer::Impl& server, Upgraded upgraded, ByteStream&& stream,
                             HeadVerdict verdict, BeastRequest req) {
    auto session = std::make_shared<websocket_session::WebSocketSession>(
        server, upgraded, std::move(stream), std::move(verdict.websocket));
    server.retrack(upgraded.id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

}  // namespace kyv::net::detail
