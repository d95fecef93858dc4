// ByteStream's layers (byte_stream.hpp): plain TCP and TLS over TCP. The only
// unit that instantiates the TCP and TLS streams' reads, writes and closing
// handshakes for the server sessions, once, for type-erased handlers.
#include "net/byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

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
        stream_.async_read_some(buffers, on_stream(std::move(handler)));
    }
    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override {
        stream_.async_write_some(buffers, on_stream(std::move(handler)));
    }
    void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
        using beast::websocket::async_teardown;
        async_teardown(role, stream_, on_stream(std::move(handler)));
    }

  private:
    template <class Handler>
    auto on_stream(Handler handler) {
        return asio::bind_executor(tcp().get_executor(), std::move(handler));
    }

    Stream stream_;
};

}  // namespace

ByteStream tcp_byte_stream(beast::tcp_stream&& stream) {
    return ByteStream(std::make_unique<StreamLayer<beast::tcp_stream>>(std::move(stream)));
}

ByteStream tls_byte_stream(beast::ssl_stream<beast::tcp_stream>&& stream) {
    return ByteStream(
        std::make_unique<StreamLayer<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream)));
}

}  // namespace kyv::net::detail
