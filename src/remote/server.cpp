// The command server's connections and its handle: the core's WebSocket
// events handed to one thread per connection, which judges the first frame,
// takes the single slot, relays frames and runs the ticks (the contract is
// in server.hpp; what the frames hold is in server_frames.cpp).
#include "remote/server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "net/http_server.hpp"
#include "net/shared_text.hpp"
#include "remote/pairing.hpp"
#include "shell/blocking_pool.hpp"
#include "util/clock.hpp"

namespace kyv::remote::server {
// Named, not anonymous: ServerHandle::Impl holds a Context.
namespace connections {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads of the connections' pool: the unadmitted ones the core lets live,
// the slot holder and those still closing.
constexpr std::size_t kPoolThreads = kMaxUnadmitted * 2;

// What a connection's thread hears from the core's thread.
struct Heard {
    enum class Kind { Text, Binary, Control, Closed, Revoked };
    Kind kind = Kind::Closed;
    std::string text;
};

// One WebSocket connection between the core's thread, which pushes what it
// hears, the connection's own thread, which waits for it, and
// ServerHandle::send. The connection's thread holds the WebSocket from the
// upgrade until it ends (a paced session with no read pending is owned by no
// one else) and writes `ws` only under both locks, when it lets it go.
//
// What send() queued counts as unsent until the core has written it (or
// dropped it with the connection): the core lets go of each text's owner
// then, which counts it off here. Locks: send_mutex_, then the core's own,
// then mutex_, which is taken last and alone.
class Link : public std::enable_shared_from_this<Link> {
  public:
    // The core's id of the connection: set when the upgrade opens, before
    // the connection's thread starts; read-only afterwards.
    std::uint64_t id = 0;

    void hear(Heard heard) {
        {
            std::lock_guard lock(mutex_);
            if (heard.kind == Heard::Kind::Closed) ended_ = true;
            heard_.push_back(std::move(heard));
        }
        wake_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
    }
    // The device was revoked: nothing more is queued from now on, and the
    // connection's thread hears Revoked.
    void revoke() {
        {
            std::lock_guard sending(send_mutex_);
            std::lock_guard lock(mutex_);
            revoked_ = true;
            heard_.push_back({Heard::Kind::Revoked, {}});
        }
        wake_.notify_one();
    }

    enum class Woke { Heard, Due, Stopped, Drained };
    // The next thing heard; Due once `due` has come (before anything heard);
    // Stopped once the server stops; with `drain`, Drained once at most
    // kReadBacklog bytes are unsent (after anything heard).
    Woke wait(std::optional<Clock::time_point> due, Heard& out, bool drain = false) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopping_) return Woke::Stopped;
            if (due && Clock::now() >= *due) return Woke::Due;
            if (!heard_.empty()) {
                out = std::move(heard_.front());
                heard_.pop_front();
                return Woke::Heard;
            }
            if (drain && unsent_ <= kReadBacklog) return Woke::Drained;
            if (due)
                wake_.wait_until(lock, *due);
            else
                wake_.wait(lock);
        }
    }

    void hold(std::shared_ptr<net::WebSocket> ws) {
        std::lock_guard sending(send_mutex_);
        std::lock_guard lock(mutex_);
        ws_ = std::move(ws);
    }
    // The WebSocket, no longer held here.
    std::shared_ptr<net::WebSocket> let_go() {
        std::lock_guard sending(send_mutex_);
        std::lock_guard lock(mutex_);
        return std::exchange(ws_, nullptr);
    }
    // The connection's own thread only.
    net::WebSocket& ws() const { return *ws_; }

    // From any thread: queues `text` while the connection stands and its
    // device is not revoked. A text that would leave more unsent than the
    // core keeps is not queued: the peer is sent the "Backlogged" error
    // frame instead, and the connection ends once it is written.
    bool send(std::string text) {
        net::SharedText shared;  // let go of after the locks: that may count it written
        std::lock_guard sending(send_mutex_);
        bool over = false;
        {
            std::lock_guard lock(mutex_);
            if (!ws_ || ended_ || revoked_) return false;
            over = unsent_ + text.size() > kQueueLimit - kBacklogRoom;
            if (over)
                ended_ = true;
            else
                unsent_ += text.size();
        }
        if (over) {
            ws_->send_text(error_frame(code::kBacklogged));
            ws_->end(true);
            return false;
        }
        shared = counted(std::move(text));
        ws_->send_text(shared);
        return true;
    }

  private:
    // Room kept for what is sent outside send(): pings, the closing error
    // frame.
    static constexpr std::size_t kBacklogRoom = 64 * 1024;

    // Counts `bytes` of what send() queued as written.
    void written(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            unsent_ -= bytes;
        }
        wake_.notify_one();
    }

    // `text`, owned until the core has written it, then counted written.
    net::SharedText counted(std::string text) {
        struct Written {
            std::weak_ptr<Link> link;
            void operator()(const std::string* done) const {
                const std::size_t bytes = done->size();
                delete done;
                if (const auto held = link.lock()) held->written(bytes);
            }
        };
        std::shared_ptr<const std::string> owned(new std::string(std::move(text)),
                                                 Written{weak_from_this()});
        return net::SharedText{{std::string_view(*owned)}, std::move(owned)};
    }

    std::mutex send_mutex_;  // held around each queuing, so none follows a revoke
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Heard> heard_;             // guarded by mutex_
    bool ended_ = false;                  // guarded by mutex_: Closed was heard, or sending ended
    bool revoked_ = false;                // guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    std::size_t unsent_ = 0;              // guarded by mutex_: bytes send() queued, not yet written
    std::shared_ptr<net::WebSocket> ws_;  // written under both locks
};

struct ActiveConnection {
    std::string device_id;
    std::uint64_t conn_id = 0;
    std::shared_ptr<Link> link;
};

// What the handle, the core's handlers and every connection share.
struct Context {
    Context(db::Db db_, shell::AppHandle app_, std::shared_ptr<const bridge::RemoteBridge> bridge_,
            std::shared_ptr<const NativeApp> native_app_, ServerOptions options_)
        : db(std::move(db_)),
          app(std::move(app_)),
          bridge(std::move(bridge_)),
          native_app(std::move(native_app_)),
          options(options_) {}

    db::Db db;
    shell::AppHandle app;
    std::shared_ptr<const bridge::RemoteBridge> bridge;
    std::shared_ptr<const NativeApp> native_app;
    ServerOptions options;

    mutable std::mutex slot_mutex;
    std::optional<ActiveConnection> slot;       // guarded by slot_mutex
    mutable std::mutex rejection_mutex;         // taken after slot_mutex, never before
    std::uint64_t rejections = 0;               // guarded by rejection_mutex
    std::optional<std::string> last_rejection;  // guarded by rejection_mutex
    mutable std::mutex disconnect_mutex;
    std::optional<std::uint64_t> last_disconnect;  // guarded by disconnect_mutex

    std::mutex links_mutex;
    std::set<std::shared_ptr<Link>> links;  // guarded by links_mutex: connections with a thread

    // Emits `event` to the front end, then hands it to the hearer in the process.
    void tell(const RemoteEvent& event) const {
        emit_remote_event(app, event);
        if (!options.hear) return;
        try {
            options.hear(event);
        } catch (const std::exception&) {
            // A hearer that fails does not stop the connection.
        }
    }

    // Counts a refusal; the caller holds rejection_mutex.
    void count_locked(std::string_view code) {
        ++rejections;
        last_rejection = std::string(code);
    }
    void count(std::string_view code) {
        std::lock_guard lock(rejection_mutex);
        count_locked(code);
    }

    // Empties the slot when `conn_id` holds it.
    bool release_slot(std::uint64_t conn_id) {
        std::lock_guard lock(slot_mutex);
        if (!slot || slot->conn_id != conn_id) return false;
        slot.reset();
        return true;
    }
};

// One connection's life on its own thread.
class Connection {
  public:
    Connection(Context& cx, std::shared_ptr<Link> link) : cx_(cx), link_(std::move(link)) {}

    void run() {
        Heard first;
        if (link_->wait(std::nullopt, first) == Link::Woke::Stopped) return;
        if (first.kind != Heard::Kind::Text) {
            // Not counted; the socket goes without a close frame. A first
            // message that closed the connection (a close frame, a message
            // that could not be read) was answered by the core
            // (unreadable_first_reply).
            if (first.kind != Heard::Kind::Closed) {
                ws().send_text(error_frame(code::kUnauthenticated));
                ws().end(false);
            }
            return;
        }
        auto admission = admit(first.text);
        if (!admission) return refuse(admission.error());
        if (!take_slot()) return;  // counted under the slot's lock
        ws().send_text(admission_reply(*admission));
        ws().admit();
        if (!native_) cx_.tell({RemoteEvent::Kind::Connected, id(), device_id_, {}});
        ws().read_next();
        serve();
    }

  private:
    std::uint64_t id() const { return link_->id; }
    net::WebSocket& ws() const { return link_->ws(); }

    // The first frame's judgement, then where the device's frames go: a
    // routing lookup that fails refuses the connection.
    Result<Admission, std::string_view> admit(std::string_view text) {
        auto admission = authenticate(text, cx_.db, *cx_.native_app);
        if (!admission) return admission;
        auto native = cx_.db.with([&](db::Connection& conn) {
            return cx_.native_app->paired_natively(conn, admission->device_id);
        });
        if (!native) return std::unexpected(code::kUnauthenticated);
        native_ = *native;
        device_id_ = admission->device_id;
        return admission;
    }

    void refuse(std::string_view code) {
        cx_.count(code);
        ws().send_text(error_frame(code));
        ws().end(true);
    }

    bool take_slot() {
        {
            std::lock_guard slot_lock(cx_.slot_mutex);
            if (!cx_.slot) {
                cx_.slot = ActiveConnection{device_id_, id(), link_};
                return true;
            }
            std::lock_guard rejection_lock(cx_.rejection_mutex);
            cx_.count_locked(code::kAlreadyConnected);
        }
        ws().send_text(error_frame(code::kAlreadyConnected));
        ws().end(true);
        return false;
    }

    // Frames and ticks until the connection ends or the server stops.
    // The next message is read only once at most kReadBacklog of what the
    // peer was sent is unsent: a peer that asks faster than it reads is
    // answered in order, at the pace it reads.
    void serve() {
        const auto tick = cx_.options.tick;
        auto last_inbound = Clock::now();
        auto next_tick = last_inbound + tick;
        bool reading = true;  // a read of the next message is pending
        for (;;) {
            Heard heard;
            switch (link_->wait(next_tick, heard, !reading)) {
                case Link::Woke::Stopped:
                    return;  // no teardown: the server is gone
                case Link::Woke::Drained:
                    ws().read_next();
                    reading = true;
                    continue;
                case Link::Woke::Due: {
                    const auto now = Clock::now();
                    next_tick = now + tick;
                    if (revoked()) return teardown(true);
                    if (now - last_inbound >= cx_.options.idle) return teardown(false);
                    ws().send_ping();
                    continue;
                }
                case Link::Woke::Heard:
                    break;
            }
            switch (heard.kind) {
                case Heard::Kind::Closed:
                    return teardown(false);
                case Heard::Kind::Revoked:
                    return teardown(true);
                case Heard::Kind::Control:
                    last_inbound = Clock::now();
                    continue;
                case Heard::Kind::Binary:
                    last_inbound = Clock::now();
                    reading = false;
                    continue;
                case Heard::Kind::Text:
                    last_inbound = Clock::now();
                    if (revoked()) return teardown(true);
                    relay(heard.text);
                    reading = false;
                    continue;
            }
        }
    }

    bool revoked() const {
        return cx_.db.with([&](db::Connection& conn) {
            return pairing::device_standing(conn, device_id_) == pairing::DeviceStanding::Revoked;
        });
    }

    void relay(const std::string& text) {
        if (!native_) {
            cx_.tell({RemoteEvent::Kind::Frame, id(), {}, text});
            return;
        }
        if (!cx_.bridge) return ws().send_text(error_frame(code::kNoRuntime));
        std::string reply;
        try {
            reply = cx_.native_app->answer(cx_.db, device_id_, text, util::now_ms(), *cx_.bridge);
        } catch (const nlohmann::json::exception&) {
            reply = error_frame(code::kMalformed);
        }
        // Not to a device revoked while the request ran.
        link_->send(std::move(reply));
    }

    // The end of an admitted connection; a revoked device hears why first.
    void teardown(bool revoked) {
        if (cx_.release_slot(id())) {
            const std::int64_t now = util::now_ms();
            std::lock_guard lock(cx_.disconnect_mutex);
            cx_.last_disconnect = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
        }
        // A connection heard closed has sent its last frame and ends by
        // itself: a close handshake under way is left to finish.
        if (revoked) {
            ws().send_text(error_frame(code::kRevoked));
            ws().end(true);
        }
        if (!native_) cx_.tell({RemoteEvent::Kind::Disconnected, id(), {}, {}});
    }

    Context& cx_;
    std::shared_ptr<Link> link_;
    std::string device_id_;
    bool native_ = false;
};

// The core's handlers for one upgraded connection.
net::WebSocketHandlers handlers_for(const std::shared_ptr<Context>& cx, shell::BlockingPool& pool,
                                    const std::shared_ptr<Link>& link) {
    net::WebSocketHandlers handlers;
    handlers.paced = true;
    // A close frame, or a message that cannot be read, as the first message.
    handlers.unreadable_first_reply = error_frame(code::kUnauthenticated);
    handlers.opened = [cx, &pool, link](const std::shared_ptr<net::WebSocket>& ws) {
        link->id = ws->id();
        link->hold(ws);
        {
            std::lock_guard lock(cx->links_mutex);
            cx->links.insert(link);
        }
        // The task holds the context by reference (the pool ends before it)
        // and the link: small enough to be kept in place, so the task frees
        // nothing once it returns.
        const bool spawned = pool.spawn([&context = *cx, held = link]() mutable {
            Connection(context, held).run();
            {
                std::lock_guard lock(context.links_mutex);
                context.links.erase(held);
            }
            // The WebSocket goes last, when nothing else of the connection is
            // left on this thread: the core counts the connection as gone
            // once no one holds it.
            const auto last_hold = std::exchange(held, nullptr)->let_go();
        });
        if (!spawned) {
            ws->close();
            link->let_go();
            std::lock_guard lock(cx->links_mutex);
            cx->links.erase(link);
        }
    };
    handlers.message = [link](const std::shared_ptr<net::WebSocket>&, std::string message,
                              bool text) {
        link->hear({text ? Heard::Kind::Text : Heard::Kind::Binary, std::move(message)});
    };
    handlers.control = [link](const std::shared_ptr<net::WebSocket>&) {
        link->hear({Heard::Kind::Control, {}});
    };
    handlers.closed = [link](const std::shared_ptr<net::WebSocket>&) {
        link->hear({Heard::Kind::Closed, {}});
    };
    return handlers;
}

}  // namespace connections

using connections::Context;
using connections::handlers_for;
using connections::kPoolThreads;
using connections::Link;

struct ServerHandle::Impl {
    std::shared_ptr<Context> cx;
    std::unique_ptr<shell::BlockingPool> pool;
    std::optional<net::HttpServer> server;
    std::uint16_t port = 0;
    std::string fingerprint;

    ~Impl() {
        // The core first, so that no handler runs; then every connection's
        // thread, which may still hold the core's sessions.
        if (server) server->stop();
        if (cx) {
            std::lock_guard lock(cx->links_mutex);
            for (const auto& link : cx->links) link->stop();
        }
        pool.reset();
        if (cx) {
            std::lock_guard lock(cx->slot_mutex);
            cx->slot.reset();
        }
        server.reset();
    }
};

ServerHandle::ServerHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&&) noexcept = default;
ServerHandle::~ServerHandle() = default;

bool ServerHandle::send(std::uint64_t conn_id, std::string text) const {
    std::lock_guard lock(impl_->cx->slot_mutex);
    const auto& slot = impl_->cx->slot;
    if (!slot || slot->conn_id != conn_id) return false;
    return slot->link->send(std::move(text));
}

bool ServerHandle::revoke(std::string_view device_id) const {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(impl_->cx->slot_mutex);
        const auto& slot = impl_->cx->slot;
        if (!slot || slot->device_id != device_id) return false;
        link = slot->link;
    }
    link->revoke();
    return true;
}

bool ServerHandle::is_connected() const {
    std::lock_guard lock(impl_->cx->slot_mutex);
    return impl_->cx->slot.has_value();
}

std::optional<std::string> ServerHandle::connected_device() const {
    std::lock_guard lock(impl_->cx->slot_mutex);
    if (!impl_->cx->slot) return std::nullopt;
    return impl_->cx->slot->device_id;
}

std::optional<std::uint64_t> ServerHandle::last_disconnect_ms() const {
    std::lock_guard lock(impl_->cx->disconnect_mutex);
    return impl_->cx->last_disconnect;
}

std::uint64_t ServerHandle::rejections() const {
    std::lock_guard lock(impl_->cx->rejection_mutex);
    return impl_->cx->rejections;
}

std::optional<std::string> ServerHandle::last_rejection() const {
    std::lock_guard lock(impl_->cx->rejection_mutex);
    return impl_->cx->last_rejection;
}

std::uint16_t ServerHandle::port() const {
    return impl_->port;
}

const std::string& ServerHandle::fingerprint() const {
    return impl_->fingerprint;
}

const net::HttpServer& ServerHandle::http_server() const {
    return *impl_->server;
}

Result<ServerHandle> start(const ca::ServerIdentity& material, db::Db db, const BindAddress& bind,
                           ServerOptions options, shell::AppHandle app,
                           std::shared_ptr<const bridge::RemoteBridge> bridge,
                           std::shared_ptr<const NativeApp> native_app) {
    options.tick = std::max(options.tick, std::chrono::milliseconds(1));
    auto impl = std::make_unique<ServerHandle::Impl>();
    impl->fingerprint = material.fingerprint;
    impl->cx = std::make_shared<Context>(std::move(db), std::move(app), std::move(bridge),
                                         std::move(native_app), options);
    impl->pool = std::make_unique<shell::BlockingPool>(kPoolThreads);

    net::HttpServerOptions server_options;
    server_options.address = bind.host;
    server_options.port = bind.port;
    server_options.thread_name = "kyv-remote";
    server_options.idle_timeout = kUnadmittedLifetime;
    server_options.max_unadmitted = kMaxUnadmitted;
    server_options.unadmitted_lifetime = kUnadmittedLifetime;
    server_options.max_ws_message_bytes = kFirstMessageLimit;
    server_options.max_admitted_ws_message_bytes = kMessageLimit;
    server_options.max_queued_ws_bytes = kQueueLimit;
    server_options.tls = net::TlsCertificate{material.leaf_der, material.leaf_key_der};

    net::HttpHandlers handlers;
    // Every request is an upgrade (any path, any origin); one that is not a
    // WebSocket upgrade is refused by the core.
    handlers.head = [cx = impl->cx, pool = impl->pool.get()](const net::HttpRequest&) {
        return net::HeadVerdict::upgrade(handlers_for(cx, *pool, std::make_shared<Link>()), {},
                                         false);
    };
    auto server = net::HttpServer::listen(std::move(server_options), std::move(handlers));
    if (!server) return fail(std::move(server.error()));
    impl->port = server->port();
    impl->server.emplace(std::move(*server));
    impl->server->serve();
    return ServerHandle(std::move(impl));
}

}  // namespace kyv::remote::server
