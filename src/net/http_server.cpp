// The server core on Beast: the listener, one HTTP session per connection,
// one WebSocket session per upgraded connection, all on the server's own
// io_context thread.
//
// The sessions are templates over the byte stream they speak on; this file
// instantiates them for plain TCP (beast::tcp_stream). A TLS server adds its
// handshake in front of HttpSession<ssl_stream<tcp_stream>> and nothing else.
//
// Lifetimes. Every session is owned by the asynchronous operation it has in
// flight, except an HTTP session waiting for a handler's answer, which the
// server keeps in `waiting`. Answers, WebSocket sends and posted tasks arrive
// on other threads; they reach the io_context only through the Mailbox, which
// refuses them once the server stops, so nothing is posted to an io_context
// that is going away and no queued handler keeps a session alive past the
// server (queued handlers hold weak references). Sessions never touch the
// server in their destructors: the io_context may outlive the rest of it.
#include "net/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "text/text.hpp"
#include "util/thread.hpp"

namespace kyv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

HeadVerdict HeadVerdict::read_body(bool admit) {
    HeadVerdict v;
    v.kind = Kind::ReadBody;
    v.admit = admit;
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

namespace {

constexpr auto kFirstBackoff = 5ms;
constexpr auto kLastBackoff = 200ms;

// Hands work from other threads to the server's thread while it runs.
struct Mailbox {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
    asio::io_context* io = nullptr;

    template <class F>
    void post(F&& f) {
        std::lock_guard lock(mutex);
        if (open) asio::post(*io, std::forward<F>(f));
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

// What the server can do to any connection it serves.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes it at once.
    virtual void shut() = 0;
};

// A session waiting for a handler's answer.
class Waiting {
  public:
    virtual ~Waiting() = default;
    virtual void answer(HttpResponse response) = 0;
    virtual void abandon() = 0;
};

}  // namespace

namespace detail {

// One request's answer still to come: carries it to the session's thread.
struct PendingAnswer {
    std::shared_ptr<Mailbox> mailbox;
    std::weak_ptr<Waiting> session;
    std::atomic<bool> answered{false};

    ~PendingAnswer() {
        if (answered.load()) return;
        mailbox->post([session = session] {
            if (auto s = session.lock()) s->abandon();
        });
    }
};

}  // namespace detail

HttpResponder::HttpResponder(std::shared_ptr<detail::PendingAnswer> pending)
    : pending_(std::move(pending)) {}

void HttpResponder::operator()(HttpResponse response) const {
    if (pending_->answered.exchange(true)) return;
    pending_->mailbox->post(
        [session = pending_->session, response = std::move(response)]() mutable {
            if (auto s = session.lock()) s->answer(std::move(response));
        });
}

struct HttpServer::Impl {
    HttpServerOptions options;
    HttpHandlers handlers;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    Clock::duration backoff = kFirstBackoff;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::thread thread;
    std::uint16_t port = 0;
    bool stopped = false;

    // Touched on the server's thread only (and after it ended).
    struct Entry {
        std::weak_ptr<Connection> connection;
        bool admitted = false;
    };
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Entry> connections;  // by accept order
    std::set<std::shared_ptr<Connection>> waiting;

    void accept();
    void accepted(tcp::socket socket);
    void accept_failed(const beast::error_code& ec);

    // A new connection's id, once there is room for it.
    std::uint64_t track(std::weak_ptr<Connection> connection) {
        std::erase_if(connections, [](const auto& e) { return e.second.connection.expired(); });
        if (options.max_unadmitted != 0 && unadmitted() >= options.max_unadmitted)
            close_oldest_unadmitted();
        const std::uint64_t id = next_id++;
        connections[id] = {std::move(connection), false};
        return id;
    }
    void retrack(std::uint64_t id, std::weak_ptr<Connection> connection) {
        if (auto it = connections.find(id); it != connections.end())
            it->second.connection = std::move(connection);
    }
    void admit(std::uint64_t id) {
        if (auto it = connections.find(id); it != connections.end()) it->second.admitted = true;
    }
    std::size_t unadmitted() const {
        std::size_t n = 0;
        for (const auto& [id, e] : connections)
            if (!e.admitted && !e.connection.expired()) ++n;
        return n;
    }
    bool close_oldest_unadmitted() {
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->second.admitted) {
                ++it;
                continue;
            }
            auto connection = it->second.connection.lock();
            it = connections.erase(it);
            if (connection) {
                connection->shut();
                return true;
            }
        }
        return false;
    }
};

namespace {

using Impl = HttpServer::Impl;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

HttpRequest to_request(const BeastRequest& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    out.version = req.version();
    for (const auto& field : req)
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.keep_alive = req.keep_alive();
    out.websocket_upgrade = websocket::is_upgrade(req);
    return out;
}

template <class Stream>
void shut_stream(Stream& stream) {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// An upgraded connection: sends queued text messages one after another and
// hands every message read to the handlers.
template <class Stream>
class WebSocketSession final : public Connection,
                               public WebSocket,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
  public:
    WebSocketSession(Impl& server, std::uint64_t id, Stream&& stream, WebSocketHandlers handlers)
        : server_(server), id_(id), ws_(std::move(stream)), handlers_(std::move(handlers)) {}

    void run(BeastRequest req, std::string subprotocol) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(server_.options.max_ws_message_bytes);
        ws_.set_option(websocket::stream_base::decorator(
            [name = server_.options.server_name,
             subprotocol = std::move(subprotocol)](websocket::response_type& res) {
                if (!name.empty()) res.set(http::field::server, name);
                if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
            }));
        ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            if (self->handlers_.opened) self->handlers_.opened(self);
            self->read();
        });
    }

    void shut() override { shut_stream(ws_.next_layer()); }

    void send_text(std::string message) override {
        server_.mailbox->post(
            [weak = this->weak_from_this(), message = std::move(message)]() mutable {
                if (auto self = weak.lock()) self->queue(std::move(message));
            });
    }
    void close() override {
        server_.mailbox->post([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->shut();
        });
    }
    void admit() override {
        server_.mailbox->post([weak = this->weak_from_this()] {
            if (auto self = weak.lock()) self->server_.admit(self->id_);
        });
    }

  private:
    void read() {
        ws_.async_read(
            buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->ended();
                std::string message = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                if (self->handlers_.message)
                    self->handlers_.message(self, std::move(message), self->ws_.got_text());
                self->read();
            });
    }

    void ended() {
        if (!open_) return;
        open_ = false;
        if (handlers_.closed) handlers_.closed(this->shared_from_this());
    }

    void queue(std::string message) {
        if (!open_) return;
        if (queued_bytes_ + message.size() > server_.options.max_queued_ws_bytes) {
            // A reader this far behind is gone or stuck; let it go.
            return shut();
        }
        queued_bytes_ += message.size();
        queue_.push_back(std::move(message));
        if (queue_.size() == 1) write_next();
    }

    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return;  // the read side notices and ends the session
                            self->queued_bytes_ -= self->queue_.front().size();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write_next();
                        });
    }

    Impl& server_;
    std::uint64_t id_;
    websocket::stream<Stream> ws_;
    WebSocketHandlers handlers_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = false;
};

// One HTTP connection: requests one after another (keep-alive).
template <class Stream>
class HttpSession final : public Connection,
                          public Waiting,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
  public:
    HttpSession(Impl& server, Stream&& stream)
        : server_(server), stream_(std::move(stream)), accepted_at_(Clock::now()) {}

    void start(std::uint64_t id) {
        id_ = id;
        read_head();
    }

    void shut() override { shut_stream(stream_); }

    void answer(HttpResponse response) override {
        server_.waiting.erase(this->shared_from_this());
        write(std::move(response));
    }
    void abandon() override {
        server_.waiting.erase(this->shared_from_this());
        shut();
    }

  private:
    // When the current read or write must be done: idle_timeout from now,
    // never past the end of an unadmitted connection's lifetime.
    Clock::time_point deadline() const {
        auto at = Clock::now() + server_.options.idle_timeout;
        if (!admitted_ && server_.options.unadmitted_lifetime.count() > 0)
            at = std::min(at, accepted_at_ + server_.options.unadmitted_lifetime);
        return at;
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_head_bytes));
        parser_->body_limit(server_.options.max_body_bytes);
        beast::get_lowest_layer(stream_).expires_at(deadline());
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return unreadable(ec);
        request_ = to_request(parser_->get());
        answering_ = {request_.method == "HEAD", request_.version, request_.keep_alive};
        HeadVerdict verdict = server_.handlers.head(request_);
        if (verdict.admit && !admitted_) {
            admitted_ = true;
            server_.admit(id_);
        }
        switch (verdict.kind) {
            case HeadVerdict::Kind::Respond:
                // A body left unread ends the connection after the answer.
                if (!parser_->is_done()) verdict.response.close = true;
                return write(std::move(verdict.response));
            case HeadVerdict::Kind::Upgrade:
                return upgrade(std::move(verdict));
            case HeadVerdict::Kind::ReadBody:
                break;
        }
        if (verdict.body_limit) parser_->body_limit(*verdict.body_limit);
        beast::get_lowest_layer(stream_).expires_at(deadline());
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code body_ec, std::size_t) {
                             self->on_body(body_ec);
                         });
    }

    void on_body(beast::error_code ec) {
        if (ec) return unreadable(ec);
        request_.body = std::move(parser_->get().body());
        auto pending = std::make_shared<detail::PendingAnswer>();
        pending->mailbox = server_.mailbox;
        pending->session = std::static_pointer_cast<Waiting>(this->shared_from_this());
        server_.waiting.insert(this->shared_from_this());
        beast::get_lowest_layer(stream_).expires_never();
        server_.handlers.request(std::move(request_), HttpResponder(std::move(pending)));
    }

    // A read that failed: a reply to what cannot be read, else a close.
    void unreadable(beast::error_code ec) {
        int status = 0;
        if (ec == http::error::body_limit)
            status = 413;
        else if (ec == http::error::header_limit)
            status = 431;
        else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
            status = 400;
        std::optional<HttpResponse> response;
        if (status != 0 && server_.handlers.unreadable)
            response = server_.handlers.unreadable(status);
        if (!response) return shut();
        answering_ = {};
        response->close = true;
        write(std::move(*response));
    }

    void upgrade(HeadVerdict verdict) {
        if (!request_.websocket_upgrade) {
            HttpResponse refusal;
            refusal.status = 400;
            refusal.close = true;
            return write(std::move(refusal));
        }
        beast::get_lowest_layer(stream_).expires_never();
        auto session = std::make_shared<WebSocketSession<Stream>>(server_, id_, std::move(stream_),
                                                                  std::move(verdict.websocket));
        server_.retrack(id_, session);
        session->run(parser_->release(), std::move(verdict.subprotocol));
    }

    void write(HttpResponse response) {
        const bool head = answering_.head;
        const bool keep_alive = answering_.keep_alive && !response.close;
        response_ = BeastResponse{static_cast<http::status>(response.status),
                                  answering_.version == 10 ? 10u : 11u};
        if (!server_.options.server_name.empty())
            response_.set(http::field::server, server_.options.server_name);
        for (auto& h : response.headers) response_.insert(h.name, h.value);
        response_.keep_alive(keep_alive);
        const std::size_t length = response.body.size();
        if (!head) response_.body() = std::move(response.body);
        response_.prepare_payload();
        if (head) response_.content_length(length);
        beast::get_lowest_layer(stream_).expires_at(deadline());
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->shut();
                              self->read_head();
                          });
    }

    Impl& server_;
    Stream stream_;
    Clock::time_point accepted_at_;
    std::uint64_t id_ = 0;
    bool admitted_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;  // handed on once its body is read
    // What the answer to the current request depends on.
    struct Answering {
        bool head = false;
        unsigned version = 11;
        bool keep_alive = false;
    } answering_;
    BeastResponse response_;
};

}  // namespace

void Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) return accept_failed(ec);
        backoff = kFirstBackoff;
        accepted(std::move(socket));
        accept();
    });
}

void Impl::accepted(tcp::socket socket) {
    auto session = std::make_shared<HttpSession<beast::tcp_stream>>(
        *this, beast::tcp_stream(std::move(socket)));
    session->start(track(session));
}

void Impl::accept_failed(const beast::error_code& ec) {
    if (handlers.accept_failed) handlers.accept_failed(ec.message());
    // Out of descriptors: an unadmitted connection makes room for the next.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) close_oldest_unadmitted();
    pause.expires_after(backoff);
    backoff = std::min<Clock::duration>(backoff * 2, kLastBackoff);
    pause.async_wait([this](beast::error_code wait_ec) {
        if (wait_ec || !acceptor.is_open()) return;
        accept();
    });
}

// ---- HttpServer ----

Result<HttpServer> HttpServer::listen(HttpServerOptions options, HttpHandlers handlers) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->handlers = std::move(handlers);
    impl->mailbox->io = &impl->io;
    beast::error_code ec;
    const auto address = asio::ip::make_address(impl->options.address, ec);
    if (ec) return fail(fmt::format("{} is not an IP address", impl->options.address));
    const tcp::endpoint endpoint(address, impl->options.port);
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

void HttpServer::post(std::function<void()> task) const {
    impl_->mailbox->post(std::move(task));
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
    impl_->waiting.clear();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pause.cancel();
}

}  // namespace kyv::net
