// ByteStream's layers (byte_stream.hpp): plain TCP and TLS over TCP. The only
// unit that instantiates the TCP and TLS streams' reads, writes and closing
// handshakes for the server sessions, once, for type-erased handlers.
#include "net/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>

namespace kyv::net::detail {
namespace {

// The streams' operations run a type-erased handler on the stream's own
// executor: Beast posts some completions with the handler's executor, which
// must then support everything an I/O executor does (an erased handler's
// executor does not).
template <class Stream>
class StreamLayer final : public ByteStream::Layer {
  public:
    explicit StreamLayer(Stream&& stream) : stream_(std::move(stream)) {}

    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

    void read_some(ByteStream::ReadBuffers buffers, ByteStream::IoHandler handler) override {
        io().async_read_some(buffers, on_stream(std::move(handler)));
    }
    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override {
        io().async_write_some(buffers, on_stream(std::move(handler)));
    }
    void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, on_stream(std::move(handler)));
    }

  private:
    // What reads and writes go to: for plain TCP the socket itself (the
    // sessions keep their own deadlines and never set the TCP stream's
    // expiry, whose bookkeeping would only cost every operation), for TLS
    // the TLS stream.
    auto& io() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
            return stream_.socket();
        else
            return stream_;
    }

    template <class Handler>
    auto on_stream(Handler handler) {
        return asio::bind_executor(tcp().get_executor(), std::move(handler));
    }

    Stream stream_;
};

}  // namespace

// Completes a send of the pending bytes: the rest goes next, and once all
// is sent the caller hears of its own `bytes`.
struct ByteStream::PendingSent {
    ByteStream* stream;
    std::size_t bytes;
    IoHandler handler;

    void operator()(beast::error_code ec, std::size_t n) {
        stream->pending_sent(ec, n, bytes, std::move(handler));
    }
};

void ByteStream::send_pending(std::size_t bytes, IoHandler handler) {
    if (holding_ && pending_.size() <= kMaxHeldBytes) {
        asio::post(get_executor(), [handler = std::move(handler), bytes]() mutable {
            std::move(handler)(beast::error_code{}, bytes);
        });
        return;
    }
    sent_ = 0;
    send_rest(bytes, std::move(handler));
}

void ByteStream::send_rest(std::size_t bytes, IoHandler handler) {
    WriteBuffers rest;
    rest.items[0] = asio::buffer(pending_.data() + sent_, pending_.size() - sent_);
    rest.count = 1;
    rest.bytes = rest.items[0].size();
    layer_->write_some(rest, IoHandler(PendingSent{this, bytes, std::move(handler)}));
}

void ByteStream::pending_sent(beast::error_code ec, std::size_t n, std::size_t bytes,
                              IoHandler handler) {
    sent_ += n;
    if (!ec && sent_ < pending_.size()) return send_rest(bytes, std::move(handler));
    pending_.clear();
    // A long copy gives its memory back; short ones keep it for the next.
    if (pending_.capacity() > 4 * kMaxHeldBytes) pending_.shrink_to_fit();
    sent_ = 0;
    std::move(handler)(ec, ec ? 0 : bytes);
}

void ByteStream::teardown(beast::role_type role, DoneHandler handler) {
    if (pending_.empty()) return layer_->teardown(role, std::move(handler));
    sent_ = 0;
    send_rest(0, IoHandler([this, role, handler = std::move(handler)](beast::error_code ec,
                                                                      std::size_t) mutable {
                  if (ec) return std::move(handler)(ec);
                  layer_->teardown(role, std::move(handler));
              }));
}

ByteStream tcp_byte_stream(beast::tcp_stream&& stream) {
    return ByteStream(std::make_unique<StreamLayer<beast::tcp_stream>>(std::move(stream)));
}

ByteStream tls_byte_stream(beast::ssl_stream<beast::tcp_stream>&& stream) {
    return ByteStream(
        std::make_unique<StreamLayer<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream)));
}

}  // namespace kyv::net::detail
