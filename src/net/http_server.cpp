// The server core's listener and its API: binding, accepting (with the caps
// on unadmitted connections and the pause after a failed accept), answers
// carried back from other threads, and stop. The sessions live in
// http_session.cpp and websocket_session.cpp; http_server_core.hpp holds what
// the three share and how their lifetimes work.
#include "net/http_server.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "net/http_server_core.hpp"
#include "text/text.hpp"
#include "util/thread.hpp"

namespace kyv::net {
namespace {

using namespace std::chrono_literals;
using detail::Clock;
namespace asio = detail::asio;
namespace beast = detail::beast;

constexpr auto kFirstBackoff = 5ms;
constexpr auto kLastBackoff = 200ms;

}  // namespace

// ---- request helpers ----

std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (text::ascii_iequals(h.name, name)) return h.value;
    return {};
}

std::size_t HttpRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (text::ascii_iequals(h.name, name)) ++n;
    return n;
}

std::string_view HttpRequest::path() const {
    return std::string_view(target).substr(0, target.find('?'));
}

HeadVerdict HeadVerdict::read_body(bool admit, std::shared_ptr<void> hold) {
    HeadVerdict v;
    v.kind = Kind::ReadBody;
    v.admit = admit;
    v.hold = std::move(hold);
    return v;
}

HeadVerdict HeadVerdict::respond(HttpResponse response) {
    HeadVerdict v;
    v.kind = Kind::Respond;
    v.response = std::move(response);
    return v;
}

HeadVerdict HeadVerdict::upgrade(WebSocketHandlers handlers, std::string subprotocol, bool admit) {
    HeadVerdict v;
    v.kind = Kind::Upgrade;
    v.websocket = std::move(handlers);
    v.subprotocol = std::move(subprotocol);
    v.admit = admit;
    return v;
}

HttpResponder::HttpResponder(std::shared_ptr<detail::PendingAnswer> pending)
    : pending_(std::move(pending)) {}

void HttpResponder::operator()(HttpResponse response) const {
    if (pending_->answered.exchange(true)) return;
    detail::give_answer(*pending_, std::move(response));
    pending_->hold.reset();
}

// ---- the listener ----

using Impl = HttpServer::Impl;

Impl::Impl() : backoff(kFirstBackoff) {}

Impl::Arrival Impl::arrive(bool can_answer) {
    std::erase_if(connections, [](const auto& e) { return e.second.connection.expired(); });
    if (options.max_unadmitted == 0 || unadmitted() < options.max_unadmitted)
        return Arrival::Served;
    // Without a grace every connection is old enough, and one always is
    // closed: unadmitted() counted it. Within it, one whose peer is silent
    // is closed.
    const auto before = options.unadmitted_grace.count() <= 0
                            ? Clock::time_point::max()
                            : Clock::now() - options.unadmitted_grace;
    if (close_oldest_unadmitted(before)) return Arrival::Served;
    if (!can_answer) return Arrival::Closed;
    const auto refused = static_cast<std::size_t>(
        std::ranges::count_if(connections, [](const auto& e) { return e.second.refused; }));
    return refused < options.max_unadmitted ? Arrival::Refused : Arrival::TurnedAway;
}

std::uint64_t Impl::track(std::weak_ptr<detail::Connection> connection,
                          Clock::time_point accepted_at, bool refused) {
    const std::uint64_t id = next_id++;
    connections[id] = {std::move(connection), false, refused, accepted_at};
    return id;
}

void Impl::retrack(std::uint64_t id, std::weak_ptr<detail::Connection> connection) {
    if (auto it = connections.find(id); it != connections.end())
        it->second.connection = std::move(connection);
}

void Impl::admit(std::uint64_t id) {
    if (auto it = connections.find(id); it != connections.end()) it->second.admitted = true;
}

std::size_t Impl::unadmitted() const {
    std::size_t n = 0;
    for (const auto& [id, e] : connections)
        if (!e.admitted && !e.refused && !e.connection.expired()) ++n;
    return n;
}

bool Impl::close_oldest_unadmitted(Clock::time_point before, bool refused_first) {
    const auto close_first = [&](bool refused) {
        for (auto it = connections.begin(); it != connections.end();) {
            const Entry& entry = it->second;
            if (entry.admitted || entry.refused != refused) {
                ++it;
                continue;
            }
            auto connection = entry.connection.lock();
            if (!connection) {
                it = connections.erase(it);
                continue;
            }
            // Within its grace, a connection whose peer has sent something is
            // a caller the server has not got to yet.
            if (entry.accepted_at > before && connection->heard()) {
                ++it;
                continue;
            }
            connections.erase(it);
            connection->turn_away();
            return true;
        }
        return false;
    };
    return (refused_first && close_first(true)) || close_first(false);
}

void Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, detail::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) return accept_failed(ec);
        backoff = kFirstBackoff;
        accepted(std::move(socket));
        accept();
    });
}

void Impl::accepted(detail::tcp::socket socket) {
    // Every answer leaves in one write; nothing is gained by holding its
    // last segment back until the peer acknowledges the one before.
    beast::error_code ignored;
    socket.set_option(detail::tcp::no_delay(true), ignored);
    if (exchange)
        detail::start_exchange_session(*this, std::move(socket));
    else if (tls)
        detail::start_tls_session(*this, std::move(socket));
    else
        detail::start_http_session(*this, std::move(socket));
}

Clock::time_point Impl::unadmitted_end(Clock::time_point accepted_at) const {
    if (options.unadmitted_lifetime.count() <= 0) return Clock::time_point::max();
    return accepted_at + options.unadmitted_lifetime;
}

void Impl::accept_failed(const beast::error_code& ec) {
    const auto& report = exchange ? exchange->accept_failed : handlers.accept_failed;
    if (report) report(ec.message());
    // Out of descriptors: an unadmitted connection makes room for the next.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
        close_oldest_unadmitted(Clock::time_point::max(), /*refused_first=*/true);
    pause.expires_after(backoff);
    backoff = std::min<Clock::duration>(backoff * 2, kLastBackoff);
    pause.async_wait([this](beast::error_code wait_ec) {
        if (wait_ec || !acceptor.is_open()) return;
        accept();
    });
}

// ---- HttpServer ----

namespace {

// The listener's state. Its event loop takes descriptors of its own (epoll),
// which the process may be out of: that is then the error.
Result<std::unique_ptr<Impl>> new_listener() {
    try {
        return std::make_unique<Impl>();
    } catch (const std::system_error& e) {
        return fail(fmt::format("could not set up the listener: {}", e.what()));
    }
}

}  // namespace

Result<HttpServer> HttpServer::listen(HttpServerOptions options, HttpHandlers handlers) {
    auto impl = TRY(new_listener());
    impl->options = std::move(options);
    impl->handlers = std::move(handlers);
    return Impl::bind(std::move(impl));
}

Result<HttpServer> HttpServer::listen(HttpServerOptions options, ExchangeHandlers handlers) {
    auto impl = TRY(new_listener());
    impl->options = std::move(options);
    impl->exchange = std::move(handlers);
    if (impl->exchange->read_chunk == 0) impl->exchange->read_chunk = 1;
    return Impl::bind(std::move(impl));
}

Result<HttpServer> Impl::bind(std::unique_ptr<Impl> impl) {
    impl->mailbox->io = &impl->io;
    if (impl->options.tls) {
        auto context = detail::make_tls_context(*impl->options.tls);
        if (!context) return fail(std::move(context.error()));
        impl->tls = std::move(*context);
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address(impl->options.address, ec);
    if (ec) return fail(fmt::format("{} is not an IP address", impl->options.address));
    const detail::tcp::endpoint endpoint(address, impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(fmt::format("could not listen on {}: {}", impl->options.address, ec.message()));
    impl->port = impl->acceptor.local_endpoint().port();
    return HttpServer(std::move(impl));
}

void HttpServer::serve() {
    if (impl_->stopped || impl_->thread.joinable()) return;
    impl_->accept();
    Impl* raw = impl_.get();
    impl_->thread = util::spawn_named(impl_->options.thread_name, [raw] { raw->io.run(); });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
    if (this != &other) {
        stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->mailbox->close();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // The thread is gone: its connections close now (their pending handlers
    // go with the io_context), and what the server owned can go before the
    // io_context (queued handlers hold only weak references).
    for (const auto& [id, entry] : impl_->connections)
        if (auto connection = entry.connection.lock()) connection->shut();
    impl_->connections.clear();
    impl_->parked.clear();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pause.cancel();
}

}  // namespace kyv::net
