// HttpServer::serve_in_memory (http_server.hpp): a connection whose peer is a
// list of reads in memory, served by the same HTTP and WebSocket sessions as
// a socket's (an exchange server's: by its exchange session). Its stream is
// a ByteStream layer over that list; the TCP stream under it holds an
// unconnected socket, opened so that the sessions' closing of it is seen:
// once it is closed, reads and writes fail as they would on a closed socket.
//
// The connection is gone once the server's thread is done with it: sessions
// are destroyed on that thread (a WebSocket session too, whichever thread
// let go of it last), so the layer, destroyed with the last of them, posts
// the end to it, which comes after the rest of that destruction and after
// every handler queued for the session before it; the end drops the
// connection from the server's list and wakes the caller, which then holds
// the last reference to what the two shared. Nothing of the connection is
// left to free once the call returns.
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
    bool gone = false;    // guarded by mutex: the server is done with the connection
    bool waiting = true;  // guarded by mutex: the caller has not given up

    // The server's side lets go of `held`: the caller, while it waits, is
    // woken holding the last reference.
    static void end(std::shared_ptr<MemoryPeer> held) {
        MemoryPeer& peer = *held;
        std::lock_guard lock(peer.mutex);
        peer.gone = true;
        if (!peer.waiting) return;  // `held` goes after the lock, maybe last
        held.reset();
        peer.let_go.notify_all();
    }
};

// The end of a connection, posted to the server's thread: a server that
// stopped drops it unrun, and the connection then ends as it goes (the
// server's list of connections is cleared by then).
struct Ending {
    std::shared_ptr<MemoryPeer> peer;

    explicit Ending(std::shared_ptr<MemoryPeer> p) : peer(std::move(p)) {}
    Ending(Ending&&) noexcept = default;
    Ending& operator=(Ending&&) = delete;
    ~Ending() {
        if (peer) MemoryPeer::end(std::move(peer));
    }
};

class MemoryLayer final : public ByteStream::Layer {
  public:
    MemoryLayer(HttpServer::Impl& server, std::uint64_t id, std::shared_ptr<MemoryPeer> peer)
        : tcp_(server.io),
          server_(&server),
          mailbox_(server.mailbox),
          id_(id),
          peer_(std::move(peer)) {
        beast::error_code ignored;
        tcp_.socket().open(tcp::v4(), ignored);
    }
    ~MemoryLayer() override {
        mailbox_->post([server = server_, id = id_, ending = Ending{std::move(peer_)}]() mutable {
            server->connections.erase(id);
            MemoryPeer::end(std::move(ending.peer));
        });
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
    HttpServer::Impl* server_;
    std::shared_ptr<Mailbox> mailbox_;  // outlives the server's other parts
    std::uint64_t id_;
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
        const std::uint64_t id = impl->track({}, detail::Clock::now());
        detail::ByteStream stream(std::make_unique<detail::MemoryLayer>(*impl, id, peer));
        if (impl->exchange)
            detail::start_exchange_session(*impl, std::move(stream), id);
        else
            detail::start_http_session(*impl, std::move(stream), detail::Clock::now(), id);
    });
    std::unique_lock lock(peer->mutex);
    if (!peer->let_go.wait_for(lock, deadline, [&] { return peer->gone; })) {
        peer->waiting = false;
        return std::nullopt;
    }
    return std::move(peer->written);
}

}  // namespace kyv::net
