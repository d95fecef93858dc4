// The server core's WebSocket session: its start (the session itself is in
// websocket_session.hpp, its handshake, reads and writes in
// websocket_session_io.cpp).
#include "net/websocket_session.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace kyv::net::detail {
namespace websocket_session {
namespace {

constexpr unsigned char kCloseFrameHead = 0x88;  // FIN and the close opcode
constexpr unsigned char kTextFrameHead = 0x81;   // FIN and the text opcode

// `payload` as one unmasked text frame, as a server sends it.
std::string text_frame(std::string_view payload) {
    std::string out(1, static_cast<char>(kTextFrameHead));
    const std::size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    out.append(payload);
    return out;
}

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

ReplyBeforeClose::ReplyBeforeClose(std::unique_ptr<ByteStream::Layer> inner, std::string_view reply)
    : inner_(std::move(inner)), frame_(text_frame(reply)) {}

void ReplyBeforeClose::write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) {
    const bool close_frame =
        buffers.count > 0 && buffers.items[0].size() > 0 &&
        *static_cast<const unsigned char*>(buffers.items[0].data()) == kCloseFrameHead;
    if (frame_.empty() || !close_frame) return inner_->write_some(buffers, std::move(handler));
    write_frame(0, buffers, std::move(handler));
}

void ReplyBeforeClose::write_frame(std::size_t from, ByteStream::WriteBuffers then,
                                   ByteStream::IoHandler handler) {
    if (from >= frame_.size()) {
        frame_.clear();
        return inner_->write_some(then, std::move(handler));
    }
    ByteStream::WriteBuffers rest;
    rest.items[0] = asio::const_buffer(frame_.data() + from, frame_.size() - from);
    rest.count = 1;
    rest.bytes = rest.items[0].size();
    // The session, and with it this layer, lives while its read (which
    // `handler` completes) is under way.
    inner_->write_some(rest, [this, from, then, handler = std::move(handler)](
                                 beast::error_code ec, std::size_t written) mutable {
        if (ec) {
            frame_.clear();
            return std::move(handler)(ec, std::size_t{0});
        }
        write_frame(from + written, then, std::move(handler));
    });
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
    auto session = std::make_shared<websocket_session::WebSocketSession>(
        server, upgraded, std::move(stream), std::move(verdict.websocket));
    server.retrack(upgraded.id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

}  // namespace kyv::net::detail
