// Internal to the server core: ByteStream, the one byte stream the HTTP and
// WebSocket sessions speak on, whatever runs under it (plain TCP or TLS over
// TCP). Its reads, writes and closing handshake are virtual calls with
// type-erased completion handlers, so Beast's HTTP and WebSocket code is
// compiled once, for ByteStream, and the TLS stream's operations once, for
// those handlers (byte_stream.cpp), instead of once per session and stream.
//
// A ByteStream is an Asio AsyncReadStream and AsyncWriteStream; it is its own
// lowest layer, so the TCP stream's timeouts (expires_at, expires_never) and
// socket are reached through it. A read or write names at most
// kMaxBuffers non-empty buffers of its sequence; the rest wait for the next
// call (a read_some or write_some may always transfer less). The WebSocket
// closing handshake and an idle WebSocket's close find async_teardown and
// beast_close_socket below by argument-dependent lookup.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <memory>

#include "net/http_server_core.hpp"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace kyv::net::detail {

class ByteStream {
  public:
    static constexpr std::size_t kMaxBuffers = 8;

    // The first non-empty buffers of a sequence, up to kMaxBuffers.
    template <class Buffer>
    struct Buffers {
        std::array<Buffer, kMaxBuffers> items{};
        std::size_t count = 0;

        template <class Sequence>
        static Buffers of(const Sequence& sequence) {
            Buffers out;
            for (auto it = asio::buffer_sequence_begin(sequence);
                 it != asio::buffer_sequence_end(sequence) && out.count < kMaxBuffers; ++it) {
                Buffer buffer(*it);
                if (buffer.size() != 0) out.items[out.count++] = buffer;
            }
            return out;
        }
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };
    using ReadBuffers = Buffers<asio::mutable_buffer>;
    using WriteBuffers = Buffers<asio::const_buffer>;
    using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

    // What the stream runs on: a TCP stream, with or without TLS over it.
    class Layer {
      public:
        virtual ~Layer() = default;
        virtual beast::tcp_stream& tcp() = 0;
        virtual void read_some(ReadBuffers buffers, IoHandler handler) = 0;
        virtual void write_some(WriteBuffers buffers, IoHandler handler) = 0;
        // The end of the connection as a WebSocket closes it (TLS close
        // notice first, then TCP's), reported to `handler`.
        virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
    };

    using executor_type = asio::any_io_executor;

    explicit ByteStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

    executor_type get_executor() { return layer_->tcp().get_executor(); }
    Layer& layer() { return *layer_; }
    // Puts the layer `make` returns, which takes the current one over, in
    // front of it.
    template <class Make>
    void wrap_layer(Make&& make) {
        layer_ = std::forward<Make>(make)(std::move(layer_));
    }
    tcp::socket& socket() { return layer_->tcp().socket(); }
    void expires_at(Clock::time_point at) { layer_->tcp().expires_at(at); }
    void expires_never() { layer_->tcp().expires_never(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Layer* layer, ReadBuffers list) {
                layer->read_some(list, IoHandler(std::move(handler)));
            },
            token, layer_.get(), ReadBuffers::of(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [](auto handler, Layer* layer, WriteBuffers list) {
                layer->write_some(list, IoHandler(std::move(handler)));
            },
            token, layer_.get(), WriteBuffers::of(buffers));
    }

  private:
    std::unique_ptr<Layer> layer_;
};

// A ByteStream over plain TCP, and over TLS whose handshake is done
// (byte_stream.cpp).
ByteStream tcp_byte_stream(beast::tcp_stream&& stream);
ByteStream tls_byte_stream(beast::ssl_stream<beast::tcp_stream>&& stream);

template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.layer().teardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(ByteStream& stream) {
    stream.layer().tcp().close();
}

}  // namespace kyv::net::detail
