// The server core's WebSocket session: its start (with what the HTTP session
// had read past the upgrade's head) and the frames sent to it from any thread
// (the session itself is in websocket_session.hpp, its
// handshake, reads and writes in websocket_session_io.cpp).
#include "net/websocket_session.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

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

namespace {

// A layer that hands out `bytes` before anything the stream under it reads.
class ReadAhead final : public ByteStream::Layer {
  public:
    ReadAhead(std::unique_ptr<ByteStream::Layer> inner, std::string bytes)
        : inner_(std::move(inner)), bytes_(std::move(bytes)) {}

    beast::tcp_stream& tcp() override { return inner_->tcp(); }
    void read_some(ByteStream::ReadBuffers buffers, ByteStream::IoHandler handler) override {
        if (bytes_.empty()) return inner_->read_some(buffers, std::move(handler));
        std::size_t n = 0;
        for (const auto& buffer : buffers) {
            const std::size_t take = std::min(buffer.size(), bytes_.size() - taken_);
            std::memcpy(buffer.data(), bytes_.data() + taken_, take);
            taken_ += take;
            n += take;
        }
        if (taken_ == bytes_.size()) {
            bytes_ = {};
            taken_ = 0;
        }
        // Later, as a read of the stream completes.
        asio::post(tcp().get_executor(), [handler = std::move(handler), n]() mutable {
            std::move(handler)(beast::error_code{}, n);
        });
    }
    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override {
        inner_->write_some(buffers, std::move(handler));
    }
    void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
        inner_->teardown(role, std::move(handler));
    }

  private:
    std::unique_ptr<ByteStream::Layer> inner_;
    std::string bytes_;
    std::size_t taken_ = 0;
};

}  // namespace

void Backlog::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (runs_.empty() || runs_.back().shared.owner) runs_.emplace_back();
    runs_.back().bytes.append(bytes);
    size_ += bytes.size();
}

void Backlog::append(const SharedText& text, std::size_t from) {
    SharedText rest = text.after(from);
    if (!rest.owner) {
        for (const std::string_view piece : rest.pieces) append(piece);
        return;
    }
    const std::size_t bytes = rest.size();
    if (bytes == 0) return;
    size_ += bytes;
    runs_.push_back(Run{{}, std::move(rest)});
}

std::size_t Backlog::capacity() const {
    std::size_t bytes = 0;
    for (const Run& run : runs_) bytes += run.bytes.capacity();
    return bytes;
}

ByteStream::WriteBuffers Backlog::front() const {
    ByteStream::WriteBuffers out;
    for (std::size_t i = first_; i < runs_.size(); ++i) {
        const SharedText text = i == first_ ? runs_[i].text().after(offset_) : runs_[i].text();
        for (const std::string_view piece : text.pieces) {
            if (piece.empty()) continue;
            if (out.count == out.items.size()) {
                out.whole = false;
                return out;
            }
            out.items[out.count++] = asio::const_buffer(piece.data(), piece.size());
            out.bytes += piece.size();
        }
    }
    return out;
}

void Backlog::consume(std::size_t n) {
    size_ -= n;
    n += offset_;
    while (first_ < runs_.size()) {
        Run& run = runs_[first_];
        const std::size_t bytes = run.text().size();
        if (n < bytes) break;
        n -= bytes;
        if (run.shared.owner) run.shared = {};  // its owner may go now
        ++first_;
    }
    offset_ = n;
}

void Backlog::clear() {
    const auto own =
        std::find_if(runs_.begin(), runs_.end(), [](const Run& run) { return !run.shared.owner; });
    if (own != runs_.end()) {
        std::string kept = std::move(own->bytes);
        kept.clear();
        runs_.clear();
        runs_.push_back(Run{std::move(kept), {}});
    } else {
        runs_.clear();
    }
    first_ = offset_ = size_ = 0;
}

void WebSocketSession::send_frame(FrameHead head, const SharedText& payload) {
    std::unique_lock lock(mutex_);
    if (!taking_) return;
    first_reply_.clear();  // this side spoke first
    const std::size_t size = head.size + payload.size();
    const std::size_t most = server_.options.max_queued_ws_bytes;
    std::size_t sent = 0;
    if (!flushing_ && backlog_.empty() && fd_ >= 0 && size <= most) {
        sent = send_now(fd_, head.view(), payload);
        if (sent == size) return;
    }
    if (size > most || writing_ + backlog_.size() + size - sent > most) {
        // A reader this far behind is gone or stuck, and a frame larger than
        // all that may wait is more than the peer is meant to read; let it go.
        // (A frame partly sent above never gets here: it fitted.)
        taking_ = false;
        lock.unlock();
        return on_thread([](WebSocketSession& self) { self.fell_behind(); });
    }
    if (sent < head.size) backlog_.append(head.view().substr(sent));
    backlog_.append(payload, sent > head.size ? sent - head.size : 0);
    start_flush();
}

void WebSocketSession::take_from_beast(const ByteStream::WriteBuffers& buffers) {
    std::lock_guard lock(mutex_);
    const bool close_frame =
        buffers.count > 0 &&
        *static_cast<const unsigned char*>(buffers.items[0].data()) == (0x80 | kCloseOpcode);
    if (close_frame && !first_reply_.empty()) {
        backlog_.append(first_reply_);
        first_reply_.clear();
    }
    for (const auto& buffer : buffers)
        backlog_.append(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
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

void WebSocketSession::fell_behind() {
    const auto& close = server_.options.ws_behind_close;
    if (!close || ending_ != Ending::None) return close_now();
    ending_ = Ending::CloseFrame;
    ending_reason_ =
        websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason);
    behind_ = true;
    still_reading();
    if (idle()) finish();
}

void WebSocketSession::still_reading() {
    auto due = Clock::now() + server_.options.idle_timeout;
    if (!upgraded_.admitted) due = std::min(due, server_.unadmitted_end(upgraded_.accepted_at));
    lifetime_.expires_at(due);
    lifetime_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock(); !ec && self) self->close_now();
    });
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
        // Nothing more is read or sent as a message, and everything sent is
        // written: the owner lets go now, whether or not the peer ever
        // answers (a phone's slot is free at once).
        session_.over();
        if (ec) return std::move(handler)(ec);
        inner_->teardown(role, std::move(handler));
    };
    if (session_.idle()) session_.after_backlog({});
}

}  // namespace websocket_session

void start_websocket_session(HttpServer::Impl& server, Upgraded upgraded, ByteStream&& stream,
                             HeadVerdict verdict, BeastRequest req, std::string read_ahead) {
    if (!read_ahead.empty()) {
        stream.wrap_layer([&](std::unique_ptr<ByteStream::Layer> inner) {
            return std::make_unique<websocket_session::ReadAhead>(std::move(inner),
                                                                  std::move(read_ahead));
        });
    }
    // Handlers may let go of the session on any thread; it is destroyed on
    // the server's thread, as all its other work is done there (at once when
    // the server has stopped: nothing runs there any more).
    using websocket_session::WebSocketSession;
    std::shared_ptr<WebSocketSession> session(
        new WebSocketSession(server, upgraded, std::move(stream), std::move(verdict.websocket)),
        [mailbox = server.mailbox](WebSocketSession* done) {
            mailbox->post([owned = std::unique_ptr<WebSocketSession>(done)] {});
        });
    server.retrack(upgraded.id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

}  // namespace kyv::net::detail
