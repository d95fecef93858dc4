// HttpServer::serve_in_memory (http_server.hpp): a connection whose peer is a
// list of reads in memory, served by the same HTTP and WebSocket sessions as
// a socket's. Its stream is a ByteStream layer over that list; the TCP
// stream under it holds an unconnected socket, opened so that the sessions'
// closing of it is seen: once it is closed, reads and writes fail as they
// would on a closed socket.
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstring>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net {
namespace detail {
namespace {

// What the connection's peer sent and received, shared by its stream and
// the caller waiting for the server to let it go.
struct MemoryPeer {
    explicit MemoryPeer(std::vector<std::string> r) : reads(std::move(r)) {}

    const std::vector<std::string> reads;
    std::mutex mutex;
    std::condition_variable let_go;
    std::string written;  // guarded by mutex
    bool gone = false;    // guarded by mutex: the stream is destroyed
};

class MemoryLayer final : public ByteStream::Layer {
  public:
    MemoryLayer(asio::io_context& io, std::shared_ptr<MemoryPeer> peer)
        : tcp_(io), peer_(std::move(peer)) {
        beast::error_code ignored;
        tcp_.socket().open(tcp::v4(), ignored);
    }
    ~MemoryLayer() override {
        {
            std::lock_guard lock(peer_->mutex);
            peer_->gone = true;
        }
        peer_->let_go.notify_all();
    }

    beast::tcp_stream& tcp() override { return tcp_; }

    void read_some(ByteStream::ReadBuffers buffers, ByteStream::IoHandler handler) override {
        if (!tcp_.socket().is_open())
            return complete(std::move(handler), asio::error::bad_descriptor, 0);
        const auto& reads = peer_->reads;
        while (next_ < reads.size() && offset_ == reads[next_].size()) {
            ++next_;
            offset_ = 0;
        }
        if (next_ == reads.size()) return complete(std::move(handler), asio::error::eof, 0);
        std::size_t n = 0;
        for (const auto& buffer : buffers) {
            const std::size_t take = std::min(buffer.size(), reads[next_].size() - offset_);
            std::memcpy(buffer.data(), reads[next_].data() + offset_, take);
            offset_ += take;
            n += take;
        }
        complete(std::move(handler), {}, n);
    }

    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override {
        if (!tcp_.socket().is_open())
            return complete(std::move(handler), asio::error::bad_descriptor, 0);
        std::size_t n = 0;
        {
            std::lock_guard lock(peer_->mutex);
            for (const auto& buffer : buffers) {
                peer_->written.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
        }
        complete(std::move(handler), {}, n);
    }

    void teardown(beast::role_type, ByteStream::DoneHandler handler) override {
        beast::error_code ignored;
        tcp_.socket().close(ignored);
        asio::post(tcp_.get_executor(), [handler = std::move(handler)]() mutable {
            std::move(handler)(beast::error_code{});
        });
    }

  private:
    // Completes an operation as a socket's would: later, on the stream's executor.
    void complete(ByteStream::IoHandler handler, beast::error_code ec, std::size_t n) {
        asio::post(tcp_.get_executor(),
                   [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    }

    beast::tcp_stream tcp_;
    std::shared_ptr<MemoryPeer> peer_;
    std::size_t next_ = 0;    // the read under way
    std::size_t offset_ = 0;  // of it, taken already
};

}  // namespace
}  // namespace detail

std::optional<std::string> HttpServer::serve_in_memory(std::vector<std::string> reads,
                                                       std::chrono::milliseconds deadline) const {
    auto peer = std::make_shared<detail::MemoryPeer>(std::move(reads));
    Impl* impl = impl_.get();
    impl->mailbox->post([impl, peer] {
        const std::uint64_t id = impl->track({});
        detail::start_http_session(
            *impl, detail::ByteStream(std::make_unique<detail::MemoryLayer>(impl->io, peer)),
            detail::Clock::now(), id);
    });
    std::unique_lock lock(peer->mutex);
    if (!peer->let_go.wait_for(lock, deadline, [&] { return peer->gone; })) return std::nullopt;
    return std::move(peer->written);
}

}  // namespace kyv::net
