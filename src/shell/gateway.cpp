// The IPC gateway on Beast: the listener, one HTTP session per connection,
// one WebSocket session per event subscriber, all on the gateway's own
// io_context thread.
//
// Lifetimes. Every session is owned by the asynchronous operation it has in
// flight, except an HTTP session waiting for a command's answer, which the
// gateway keeps in `waiting`. Answers and events arrive on other threads; they
// reach the io_context only through the Mailbox, which refuses them once the
// gateway stops, so nothing is posted to an io_context that is going away and
// no handler keeps a session alive past the gateway (queued handlers hold weak
// references).
//
// Admission. A request is judged on its head alone (Host, Origin, token,
// path); its body is read only once the head has shown the token, so a
// client without it costs no more than a head's bytes. A connection that has
// shown the token is admitted for good. The others are bounded: at most
// kMaxUnadmitted at once (one more closes the oldest), each closed
// kUnadmittedLifetime after its accept however many requests it sends. When
// accepting fails (descriptors ran out, say), the oldest unadmitted connection
// is closed to make room and the listener pauses before it tries again.
#include "shell/gateway.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "platform/files.hpp"
#include "shell/call.hpp"
#include "text/text.hpp"
#include "util/id.hpp"
#include "util/thread.hpp"

namespace kyv::shell {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServerName = "Kyv";
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A reader that sends nothing for this long loses its connection.
constexpr auto kReadTimeout = 60s;
// Connections that have not shown the token (see Admission above).
constexpr std::size_t kMaxUnadmitted = 64;
constexpr auto kUnadmittedLifetime = 15s;
// The pause after a failed accept: doubled after each failure in a row.
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 200ms;
// Arrays and objects inside one another that a request body may hold.
constexpr std::size_t kMaxNesting = 128;
// Bytes of event messages a subscriber may have unsent before it is dropped:
// room for a long reply streamed in a burst, a bound for a reader that is gone.
constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEventsPath = "/events";

// Texts of the gateway's own refusals (each sent as a JSON string).
constexpr std::string_view kForeignOriginText = "requests from this origin are not accepted";
constexpr std::string_view kTokenText = "a valid gateway token is required";
constexpr std::string_view kNotFoundText = "not found";
constexpr std::string_view kMethodText = "method not allowed";
constexpr std::string_view kTooLargeText = "the request body is too large";
constexpr std::string_view kForeignHostText = "requests for this host are not accepted";
constexpr std::string_view kUnreadableText = "the request could not be read";
constexpr std::string_view kHeadTooLargeText = "the request head is too large";
constexpr std::string_view kNotJsonText = "the request body is not JSON";
constexpr std::string_view kTooDeepText = "the request body nests deeper than 128 levels";

bool tokens_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "Bearer <token>" with the scheme in any case.
std::optional<std::string_view> bearer_token(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size() ||
        !text::ascii_iequals(header.substr(0, scheme.size()), scheme))
        return std::nullopt;
    return header.substr(scheme.size());
}

// The entries of a comma-separated header, blanks around them removed.
std::vector<std::string_view> header_list(std::string_view header) {
    std::vector<std::string_view> out;
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return out;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Whether a JSON text opens more than `limit` arrays and objects inside one
// another (brackets in strings do not count). Read without recursion, before
// the text is parsed: a deeper value would exhaust the stack of whatever walks
// it recursively later (a copy, a dump).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

// Hands work from other threads to the gateway's thread while it runs.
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

class HttpSession;
class EventSession;

// What the gateway can do to any connection it serves: close it at once.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual void shut() = 0;
};

struct Gateway::Impl {
    AppHandle app;
    GatewayInfo info;
    std::filesystem::path file;
    std::string csp;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    std::chrono::milliseconds next_pause = kFirstAcceptPause;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::optional<ListenerId> listener;
    std::thread thread;
    bool stopped = false;

    // Touched on the gateway thread only (and after it ended).
    std::set<std::shared_ptr<HttpSession>> waiting;
    std::set<std::weak_ptr<EventSession>, std::owner_less<std::weak_ptr<EventSession>>> subscribers;
    // Every connection served, so that stop can close them all.
    std::vector<std::weak_ptr<Connection>> connections;
    // The connections not admitted yet, oldest first (see Admission above).
    std::list<std::weak_ptr<HttpSession>> unadmitted;

    explicit Impl(AppHandle a) : app(std::move(a)) {}

    void accept();
    void on_accept_failed(const beast::error_code& ec);
    std::size_t live_unadmitted();
    void make_room(std::size_t keep);
    void broadcast(const std::string& message);
    void track(std::weak_ptr<Connection> connection) {
        std::erase_if(connections, [](const auto& c) { return c.expired(); });
        connections.push_back(std::move(connection));
    }
    bool origin_allowed(std::string_view origin) const {
        return origin.empty() || origin == info.origin() ||
               origin == fmt::format("http://localhost:{}", info.port);
    }
    // The gateway's own names only: a name that resolves here by a foreign
    // DNS answer (rebinding) is not one of them.
    bool host_allowed(std::string_view host) const {
        return host == fmt::format("127.0.0.1:{}", info.port) ||
               text::ascii_iequals(host, fmt::format("localhost:{}", info.port));
    }
    const Asset* asset(std::string_view path) const {
        std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
        for (const auto& a : app.config().assets)
            if (a.path == name) return &a;
        return nullptr;
    }
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& req, http::status status,
                       const nlohmann::ordered_json& body) {
    Response res{status, req.version()};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    res.prepare_payload();
    return res;
}

Response refusal(const Request& req, http::status status, std::string_view text) {
    return json_response(req, status, nlohmann::ordered_json(std::string(text)));
}

}  // namespace

// An event subscriber: sends every event as one text message and reads (and
// drops) whatever the client sends, to notice when it goes.
class EventSession final : public Connection, public std::enable_shared_from_this<EventSession> {
  public:
    EventSession(Gateway::Impl& gw, tcp::socket socket) : gw_(gw), ws_(std::move(socket)) {}

    void shut() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    void run(Request req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(64 * 1024);
        const bool offered_kyv = [&] {
            for (auto p : header_list(req[http::field::sec_websocket_protocol]))
                if (p == EVENTS_SUBPROTOCOL) return true;
            return false;
        }();
        ws_.set_option(
            websocket::stream_base::decorator([offered_kyv](websocket::response_type& res) {
                res.set(http::field::server, kServerName);
                if (offered_kyv) res.set(http::field::sec_websocket_protocol, EVENTS_SUBPROTOCOL);
            }));
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->gw_.subscribers.insert(self);
            self->read();
        });
    }

    void send(const std::string& message) {
        if (queued_bytes_ + message.size() > kMaxQueuedBytes) {
            // A subscriber this far behind is gone or stuck; let it go.
            beast::get_lowest_layer(ws_).close();
            return;
        }
        queued_bytes_ += message.size();
        queue_.push_back(message);
        if (queue_.size() == 1) write_next();
    }

  private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->gw_.subscribers.erase(self);
                return;
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return;  // the read side notices and ends the session
                            self->queued_bytes_ -= self->queue_.front().size();
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) self->write_next();
                        });
    }

    Gateway::Impl& gw_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
};

// One HTTP connection: requests one after another (keep-alive). Each
// request's head is read and judged first; the body follows only for a call
// whose head showed the token.
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Gateway::Impl& gw, tcp::socket socket)
        : gw_(gw),
          stream_(std::move(socket)),
          closes_at_(std::chrono::steady_clock::now() + kUnadmittedLifetime) {}

    void shut() override { close(); }
    bool admitted() const { return admitted_; }
    bool closed() const { return !stream_.socket().is_open(); }

    void read() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(boost::none);  // a head is judged before its body's size
        arm_timer();
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

  private:
    // An admitted connection waits kReadTimeout for each step; any other
    // closes at its fixed time, whatever it sends.
    void arm_timer() {
        if (admitted_) {
            stream_.expires_after(kReadTimeout);
        } else {
            stream_.expires_at(closes_at_);
        }
    }

    void admit() {
        if (admitted_) return;
        admitted_ = true;
        gw_.unadmitted.remove_if([this](const auto& weak) {
            const auto other = weak.lock();
            return !other || other.get() == this;
        });
    }

    // A request that cannot be read gets its status and the connection closes;
    // one that ended or timed out is closed without a word.
    void on_unreadable(beast::error_code ec) {
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message)
            return close();
        Request head;
        head.version(11);
        head.keep_alive(false);
        if (ec == http::error::header_limit)
            return write(
                refusal(head, http::status::request_header_fields_too_large, kHeadTooLargeText));
        if (ec == http::error::body_limit)
            return write(refusal(head, http::status::payload_too_large, kTooLargeText));
        write(refusal(head, http::status::bad_request, kUnreadableText));
    }

    void on_head(beast::error_code ec) {
        if (ec) return on_unreadable(ec);
        const auto& req = parser_->get();
        // An answer given on the head alone: a body that was announced is
        // never read, so the connection cannot serve another request.
        const auto refuse = [&](http::status status, std::string_view text) {
            Response res = refusal(head_of(req), status, text);
            if (!parser_->is_done()) res.keep_alive(false);
            write(std::move(res));
        };
        for (const auto field :
             {http::field::host, http::field::origin, http::field::authorization})
            if (req.count(field) > 1)
                return refuse(http::status::bad_request,
                              fmt::format("the request gives the {} header more than once",
                                          http::to_string(field)));
        if (!gw_.host_allowed(req[http::field::host]))
            return refuse(http::status::forbidden, kForeignHostText);
        if (!gw_.origin_allowed(req[http::field::origin]))
            return refuse(http::status::forbidden, kForeignOriginText);
        if (websocket::is_upgrade(req)) return upgrade(refuse);
        const std::string_view path = path_of(req.target());
        if (path.starts_with(kInvokePrefix)) {
            const auto token = bearer_token(req[http::field::authorization]);
            if (!token || !tokens_equal(*token, gw_.info.token))
                return refuse(http::status::unauthorized, kTokenText);
            admit();
            if (req.method() != http::verb::post)
                return refuse(http::status::method_not_allowed, kMethodText);
            const std::string_view command = path.substr(kInvokePrefix.size());
            if (command.empty() || command.find('/') != std::string_view::npos)
                return refuse(http::status::not_found, kNotFoundText);
            if (const auto length = parser_->content_length();
                length && *length > MAX_REQUEST_BODY_BYTES)
                return refuse(http::status::payload_too_large, kTooLargeText);
            parser_->body_limit(MAX_REQUEST_BODY_BYTES);
            arm_timer();
            return http::async_read(
                stream_, buffer_, *parser_,
                [self = shared_from_this()](beast::error_code read_ec, std::size_t) {
                    if (read_ec) return self->on_unreadable(read_ec);
                    self->invoke(self->parser_->release());
                });
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return refuse(http::status::method_not_allowed, kMethodText);
        const Asset* asset = gw_.asset(path);
        if (asset == nullptr) return refuse(http::status::not_found, kNotFoundText);
        Response res{http::status::ok, req.version()};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, asset->content_type);
        res.set("Content-Security-Policy", gw_.csp);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.keep_alive(req.keep_alive() && parser_->is_done());
        if (req.method() == http::verb::get) res.body() = asset->body;
        res.prepare_payload();
        if (req.method() == http::verb::head) res.content_length(asset->body.size());
        write(std::move(res));
    }

    // The version and keep-alive of `req`, for an answer to it.
    static Request head_of(const Request& req) {
        Request head;
        head.version(req.version());
        head.keep_alive(req.keep_alive());
        return head;
    }

    template <class Refuse>
    void upgrade(const Refuse& refuse) {
        const auto& req = parser_->get();
        if (path_of(req.target()) != kEventsPath)
            return refuse(http::status::not_found, kNotFoundText);
        bool admitted = false;
        for (auto p : header_list(req[http::field::sec_websocket_protocol]))
            if (p.starts_with(TOKEN_SUBPROTOCOL_PREFIX) &&
                tokens_equal(p.substr(TOKEN_SUBPROTOCOL_PREFIX.size()), gw_.info.token))
                admitted = true;
        if (!admitted) return refuse(http::status::unauthorized, kTokenText);
        admit();
        stream_.expires_never();
        auto session = std::make_shared<EventSession>(gw_, stream_.release_socket());
        gw_.track(session);
        session->run(parser_->release());
    }

    void invoke(Request req) {
        const std::string_view command = path_of(req.target()).substr(kInvokePrefix.size());
        nlohmann::json args = nlohmann::json::object();
        if (!req.body().empty()) {
            if (nests_deeper_than(req.body(), kMaxNesting))
                return write(refusal(req, http::status::bad_request, kTooDeepText));
            args = nlohmann::json::parse(req.body(), nullptr, false);
            if (args.is_discarded())
                return write(refusal(req, http::status::bad_request, kNotJsonText));
        }
        // The answer may come from any thread; it returns here through the
        // mailbox, and this session waits in `waiting` until it does.
        gw_.waiting.insert(shared_from_this());
        std::weak_ptr<HttpSession> weak = shared_from_this();
        auto head = std::make_shared<Request>(head_of(req));
        shell::invoke(gw_.app, std::string(command), Payload(std::move(args)),
                      [mailbox = gw_.mailbox, weak, head](Answer answer) {
                          mailbox->post([weak, head, answer = std::move(answer)] {
                              auto self = weak.lock();
                              if (!self) return;
                              self->gw_.waiting.erase(self);
                              self->write(answer ? json_response(*head, http::status::ok, *answer)
                                                 : json_response(*head, http::status::bad_request,
                                                                 answer.error()));
                          });
                      });
    }

    void write(Response res) {
        response_ = std::move(res);
        arm_timer();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->close();
                              self->read();
                          });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    Gateway::Impl& gw_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    const std::chrono::steady_clock::time_point closes_at_;
    bool admitted_ = false;
};

void Gateway::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) return on_accept_failed(ec);
        next_pause = kFirstAcceptPause;
        make_room(kMaxUnadmitted - 1);
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        track(session);
        unadmitted.push_back(session);
        session->read();
        accept();
    });
}

// Descriptors (or memory) ran out: an unadmitted connection gives its
// descriptor back, and the listener waits before it tries again instead of
// spinning on the failure.
void Gateway::Impl::on_accept_failed(const beast::error_code&) {
    if (const std::size_t open = live_unadmitted(); open > 0) make_room(open - 1);
    accept_pause.expires_after(next_pause);
    next_pause = std::min<std::chrono::milliseconds>(next_pause * 2, kLongestAcceptPause);
    accept_pause.async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open()) accept();
    });
}

std::size_t Gateway::Impl::live_unadmitted() {
    std::erase_if(unadmitted, [](const auto& weak) {
        const auto session = weak.lock();
        return !session || session->admitted() || session->closed();
    });
    return unadmitted.size();
}

// Closes the oldest unadmitted connections until at most `keep` are left.
void Gateway::Impl::make_room(std::size_t keep) {
    live_unadmitted();
    while (unadmitted.size() > keep) {
        if (auto oldest = unadmitted.front().lock()) oldest->shut();
        unadmitted.pop_front();
    }
}

void Gateway::Impl::broadcast(const std::string& message) {
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        if (auto s = it->lock()) {
            s->send(message);
            ++it;
        } else {
            it = subscribers.erase(it);
        }
    }
}

// ---- Gateway ----

Result<Gateway> Gateway::start(const AppHandle& app, const std::filesystem::path& data_dir) {
    auto impl = std::make_unique<Impl>(app);
    impl->mailbox->io = &impl->io;
    beast::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(loopback.protocol(), ec);
    if (!ec) impl->acceptor.bind(loopback, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("could not listen on 127.0.0.1: {}", ec.message()));

    impl->info.port = impl->acceptor.local_endpoint().port();
    impl->info.token = util::new_secret();
    impl->info.pid = ::getpid();
    impl->file = data_dir / GATEWAY_FILE_NAME;
    const auto& policy = app.config().content_security_policy;
    if (policy) impl->csp = policy(impl->info.origin());
    TRY(platform::write_file_atomically(impl->file, gateway_file_text(impl->info), 0600));

    Impl* raw = impl.get();
    impl->listener =
        app.listen_any([mailbox = impl->mailbox, raw](const std::string& event,
                                                      const nlohmann::ordered_json& payload) {
            nlohmann::ordered_json message;
            message["event"] = event;
            message["payload"] = payload;
            mailbox->post([raw, text = message.dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)] {
                raw->broadcast(text);
            });
        });
    impl->accept();
    impl->thread = util::spawn_named("kyv-gateway", [raw] { raw->io.run(); });
    return Gateway(std::move(impl));
}

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gateway::Gateway(Gateway&&) noexcept = default;
Gateway& Gateway::operator=(Gateway&& other) noexcept {
    if (this != &other) {
        stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Gateway::~Gateway() {
    stop();
}

const GatewayInfo& Gateway::info() const {
    return impl_->info;
}
const std::filesystem::path& Gateway::file() const {
    return impl_->file;
}

void Gateway::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    if (impl_->listener) impl_->app.unlisten(*impl_->listener);
    impl_->mailbox->close();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // The gateway thread is gone: its connections close now (their pending
    // handlers go with the io_context), and what it owned can go before the
    // io_context (queued handlers hold only weak references).
    for (const auto& weak : impl_->connections)
        if (auto connection = weak.lock()) connection->shut();
    impl_->connections.clear();
    impl_->waiting.clear();
    impl_->subscribers.clear();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // Another start may have written its own file since; that one stays.
    if (auto current = read_gateway_file(impl_->file.parent_path());
        current && current->token == impl_->info.token) {
        std::error_code ec;
        std::filesystem::remove(impl_->file, ec);
    }
}

}  // namespace kyv::shell
