// Internal to the server core: ByteStream, the one byte stream the HTTP and
// WebSocket sessions speak on, whatever runs under it (plain TCP or TLS over
// TCP). Its reads, writes and closing handshake are virtual calls with
// type-erased completion handlers, so Beast's HTTP and WebSocket code is
// compiled once, for ByteStream, and the TLS stream's operations once, for
// those handlers (byte_stream.cpp), instead of once per session and stream.
//
// A ByteStream is an Asio AsyncReadStream and AsyncWriteStream; it is its own
// lowest layer, so the TCP stream's socket is reached through it. A read
// names at most kMaxReadBuffers non-empty buffers of its sequence (a
// read_some may always transfer less). A write sends its whole sequence in one
// system call, however many buffers it has: up to kMaxWriteBuffers are
// gathered as they are, a longer sequence is copied into one buffer first, so
// a response's head and body never leave as two segments. The WebSocket
// closing handshake and an idle WebSocket's close find async_teardown and
// beast_close_socket below by argument-dependent lookup.
//
// Holding writes. While `hold_writes(true)` is in force, a write is kept in
// the stream (up to kMaxHeldBytes) and reported written at once; the next
// write made without the hold sends everything kept before it together with
// its own bytes, in order. A session that knows more writes follow at once
// (WebSocket frames queued behind one another) so sends them in one go.
// Only one write may be under way at a time, as for any Asio stream.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <memory>
#include <string>

#include "net/http_server_core.hpp"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace kyv::net::detail {

class ByteStream {
  public:
    static constexpr std::size_t kMaxReadBuffers = 8;
    // What one sendmsg gathers in Asio (its limit of iovecs).
    static constexpr std::size_t kMaxWriteBuffers = 64;
    static constexpr std::size_t kMaxHeldBytes = 64 * 1024;

    // The first non-empty buffers of a sequence, up to N.
    template <class Buffer, std::size_t N>
    struct Buffers {
        std::array<Buffer, N> items{};
        std::size_t count = 0;
        std::size_t bytes = 0;
        bool whole = true;  // every non-empty buffer of the sequence is here

        template <class Sequence>
        static Buffers of(const Sequence& sequence) {
            Buffers out;
            for (auto it = asio::buffer_sequence_begin(sequence);
                 it != asio::buffer_sequence_end(sequence); ++it) {
                Buffer buffer(*it);
                if (buffer.size() == 0) continue;
                if (out.count == N) {
                    out.whole = false;
                    break;
                }
                out.items[out.count++] = buffer;
                out.bytes += buffer.size();
            }
            return out;
        }
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };
    using ReadBuffers = Buffers<asio::mutable_buffer, kMaxReadBuffers>;
    using WriteBuffers = Buffers<asio::const_buffer, kMaxWriteBuffers>;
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

    // See "Holding writes" above.
    void hold_writes(bool hold) { holding_ = hold; }

    // The closing handshake of `role` (layer().teardown), after the bytes
    // still held are sent.
    void teardown(beast::role_type role, DoneHandler handler);  // byte_stream.cpp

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
            [](auto handler, ByteStream* self, const ConstBuffers& sequence) {
                auto list = WriteBuffers::of(sequence);
                if (list.whole && !self->holding_ && self->pending_.empty())
                    return self->layer_->write_some(list, IoHandler(std::move(handler)));
                // Held, kept behind held bytes, or too many buffers: copied.
                const std::size_t had = self->pending_.size();
                const std::size_t bytes = asio::buffer_size(sequence);
                self->pending_.resize(had + bytes);
                asio::buffer_copy(asio::buffer(self->pending_.data() + had, bytes), sequence);
                self->send_pending(bytes, IoHandler(std::move(handler)));
            },
            token, this, buffers);
    }

  private:
    // Reports `bytes` written once the pending bytes are sent, or at once
    // (posted) while writes are held and the pending bytes fit.
    void send_pending(std::size_t bytes, IoHandler handler);  // byte_stream.cpp
    void send_rest(std::size_t bytes, IoHandler handler);
    // The send under way of the pending bytes wrote `n` of them.
    void pending_sent(beast::error_code ec, std::size_t n, std::size_t bytes, IoHandler handler);
    struct PendingSent;

    std::unique_ptr<Layer> layer_;
    bool holding_ = false;
    std::string pending_;   // held or copied bytes not yet sent
    std::size_t sent_ = 0;  // of pending_, by the send under way
};

// A ByteStream over plain TCP, and over TLS whose handshake is done
// (byte_stream.cpp).
ByteStream tcp_byte_stream(beast::tcp_stream&& stream);
ByteStream tls_byte_stream(beast::ssl_stream<beast::tcp_stream>&& stream);

template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.teardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}

inline void beast_close_socket(ByteStream& stream) {
    stream.layer().tcp().close();
}

}  // namespace kyv::net::detail
