// The IPC gateway over the server core (net/http_server.hpp): who is let in
// is decided on a request's head, before any body is read; command calls go to
// the application and their answers come back through the core's responder;
// events go to every subscriber's WebSocket.
//
// Admission (the core's): a connection that has shown the token is admitted
// for good. The others are bounded, so that idle clients without the token
// cannot crowd out those with it: at most kMaxUnadmitted at once (one more
// closes the oldest that is silent or open for kUnadmittedGrace, else is
// itself refused), each closed kUnadmittedLifetime after its accept however
// many requests it sends.
//
// Calls (the gateway's): each call admitted on its head holds a ticket of
// GatewayCalls until its answer is given or it is dropped; a call without
// room for its ticket is refused busy on its head (gateway.hpp).
#include "shell/gateway.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <set>

#include "json/write.hpp"
#include "net/http_server.hpp"
#include "platform/files.hpp"
#include "shell/call.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"
#include "util/id.hpp"

namespace kyv::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServerName = "Kyv";
constexpr std::size_t kMaxUnadmitted = 64;
constexpr auto kUnadmittedLifetime = 15s;
constexpr auto kUnadmittedGrace = 2s;

constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kEventsPath = "/events";

// Texts of the gateway's own refusals (each sent as a JSON string).
constexpr std::string_view kForeignOriginText = "requests from this origin are not accepted";
constexpr std::string_view kTokenText = "a valid gateway token is required";
constexpr std::string_view kNotFoundText = "not found";
constexpr std::string_view kMethodText = "method not allowed";
constexpr std::string_view kTooLargeText = "the request body is too large";
constexpr std::string_view kNotJsonText = "the request body is not JSON";
constexpr std::string_view kNotObjectText = "the request body is not a JSON object";
constexpr std::string_view kForeignHostText = "requests for this host are not accepted";
constexpr std::string_view kUnreadableText = "the request could not be read";
constexpr std::string_view kHeadTooLargeText = "the request head is too large";
constexpr std::string_view kBusyText = "Kyv is busy with other calls; try again shortly";
// When a caller refused busy may try again, in seconds.
constexpr std::string_view kBusyRetryAfter = "1";

// Headers that decide who is let in: given twice, a check could read one copy
// while another part of the chain reads the other.
constexpr std::array<std::string_view, 3> kSingleHeaders = {"Host", "Origin", "Authorization"};
enum SingleHeader : std::uint8_t { kHost, kOrigin, kAuthorization };

// Of each header in kSingleHeaders: how often the request gives it and its
// first value (or ""), read in one pass over the headers.
struct SingleHeaders {
    std::array<std::size_t, kSingleHeaders.size()> count{};
    std::array<std::string_view, kSingleHeaders.size()> value{};
};

SingleHeaders single_headers(const net::HttpRequest& req) {
    SingleHeaders found;
    for (const net::HttpHeader& header : req.headers) {
        for (std::size_t i = 0; i < kSingleHeaders.size(); ++i) {
            if (header.name.size() != kSingleHeaders[i].size() ||
                !text::ascii_iequals(header.name, kSingleHeaders[i]))
                continue;
            if (found.count[i]++ == 0) found.value[i] = header.value;
            break;
        }
    }
    return found;
}

// Why a request body cannot be the arguments of a call.
std::string body_error(const json::ReadError& error) {
    if (error.kind() == json::ReadError::Kind::TooDeep)
        return fmt::format("the request body nests deeper than {} levels", error.max_depth());
    return std::string(kNotJsonText);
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

net::HttpResponse json_response(int status, const nlohmann::ordered_json& body) {
    static const std::array<net::HttpHeader, 3> headers{
        net::HttpHeader{"Content-Type", "application/json; charset=utf-8"},
        net::HttpHeader{"Cache-Control", "no-store"},
        net::HttpHeader{"X-Content-Type-Options", "nosniff"}};
    net::HttpResponse res;
    res.status = status;
    res.table_headers = headers;
    // Room for a small reply at once, instead of growing to it step by step.
    res.body.reserve(256);
    json::append_compact(res.body, body);
    return res;
}

net::HttpResponse refusal(int status, std::string_view text) {
    return json_response(status, nlohmann::ordered_json(std::string(text)));
}

net::HeadVerdict refuse(int status, std::string_view text) {
    return net::HeadVerdict::respond(refusal(status, text));
}

// The refusal of a call, or a connection, that the gateway will not take now.
net::HttpResponse busy() {
    net::HttpResponse res = refusal(503, kBusyText);
    res.headers = {{"Retry-After", std::string(kBusyRetryAfter)}};
    return res;
}

HeadAdmission refusal_of(int status, std::string_view text) {
    return {HeadAdmission::Kind::Refuse, status, std::string(text), {}, {}};
}

// True when `text` is `name`, a colon and `port` in decimal (the name in any
// case when `any_case`); nothing is allocated for it, as every request asks.
bool is_name_and_port(std::string_view text, std::string_view name, std::uint16_t port,
                      bool any_case = false) {
    if (text.size() <= name.size() || text[name.size()] != ':') return false;
    const std::string_view head = text.substr(0, name.size());
    if (any_case ? !text::ascii_iequals(head, name) : head != name) return false;
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.begin(), digits.end(), port).ptr;
    return text.substr(name.size() + 1) == std::string_view(digits.data(), end);
}

bool origin_allowed(const GatewayInfo& info, std::string_view origin) {
    return origin.empty() || is_name_and_port(origin, "http://127.0.0.1", info.port) ||
           is_name_and_port(origin, "http://localhost", info.port);
}

// The gateway's own names only: a name that resolves here by a foreign DNS
// answer (rebinding) is not one of them.
bool host_allowed(const GatewayInfo& info, std::string_view host) {
    return is_name_and_port(host, "127.0.0.1", info.port) ||
           is_name_and_port(host, "localhost", info.port, /*any_case=*/true);
}

bool token_matches(const GatewayInfo& info, std::string_view token) {
    return util::constant_time_equal(token, info.token);
}

// GET /events with the token as an offered subprotocol.
HeadAdmission admit_events(const GatewayInfo& info, const net::HttpRequest& req) {
    if (req.path() != kEventsPath) return refusal_of(404, kNotFoundText);
    bool admitted = false;
    bool offered_kyv = false;
    for (auto p : header_list(req.header("Sec-WebSocket-Protocol"))) {
        if (p == kEventsSubprotocol) offered_kyv = true;
        if (p.starts_with(kTokenSubprotocolPrefix) &&
            token_matches(info, p.substr(kTokenSubprotocolPrefix.size())))
            admitted = true;
    }
    if (!admitted) return refusal_of(401, kTokenText);
    HeadAdmission events{HeadAdmission::Kind::Events, 0, {}, {}, {}};
    if (offered_kyv) events.subprotocol = std::string(kEventsSubprotocol);
    return events;
}

}  // namespace

HeadAdmission admit_head(const GatewayInfo& info, const net::HttpRequest& req) {
    const SingleHeaders single = single_headers(req);
    for (std::size_t i = 0; i < kSingleHeaders.size(); ++i)
        if (single.count[i] > 1)
            return refusal_of(400, fmt::format("the request gives the {} header more than once",
                                               kSingleHeaders[i]));
    if (!host_allowed(info, single.value[kHost])) return refusal_of(403, kForeignHostText);
    if (!origin_allowed(info, single.value[kOrigin])) return refusal_of(403, kForeignOriginText);
    if (req.websocket_upgrade) return admit_events(info, req);
    const std::string_view path = req.path();
    if (!path.starts_with(kInvokePrefix)) return {HeadAdmission::Kind::Page, 0, {}, {}, {}};
    const auto token = bearer_token(single.value[kAuthorization]);
    if (!token || !token_matches(info, *token)) return refusal_of(401, kTokenText);
    if (req.method != "POST") return refusal_of(405, kMethodText);
    const std::string_view command = path.substr(kInvokePrefix.size());
    if (command.empty() || command.find('/') != std::string_view::npos)
        return refusal_of(404, kNotFoundText);
    return {HeadAdmission::Kind::Invoke, 0, {}, {}, std::string(command)};
}

Result<Payload, std::string> invoke_arguments(std::string_view body) {
    // The strict reader: a key given twice stays a note for the argument
    // that holds it, which then fails that argument alone.
    if (body.empty()) return Payload();
    auto read = Payload::from_json_text(body);
    if (!read) return std::unexpected(body_error(read.error()));
    // A JSON text is an object exactly when its first character past the
    // blanks JSON allows is "{" (null would read as no arguments).
    const auto first = body.find_first_not_of(" \t\n\r");
    if (body[first] != '{') return std::unexpected(std::string(kNotObjectText));
    return std::move(*read);
}

// The calls under way (see gateway.hpp): how many, and what their large
// bodies hold. Tickets are taken on the gateway's thread and let go on
// whichever thread answers.
class GatewayCalls : public std::enable_shared_from_this<GatewayCalls> {
  public:
    // A ticket for a call whose body the head declares `length` bytes long
    // (none: chunked), held until its answer is given or the call is
    // dropped; nothing when there is no room for it now.
    std::shared_ptr<void> take(std::optional<std::uint64_t> length) {
        const std::size_t large = !length ? kMaxRequestBodyBytes
                                          : (*length <= kMaxBodyReadHereBytes
                                                 ? 0
                                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       *length, kMaxRequestBodyBytes)));
        {
            std::lock_guard lock(mutex_);
            if (calls_ >= kMaxCallsUnderWay || large > kMaxLargeBodyBytes - large_bytes_)
                return nullptr;
            ++calls_;
            large_bytes_ += large;
        }
        return std::shared_ptr<void>(this, [self = shared_from_this(), large](void*) {
            std::lock_guard lock(self->mutex_);
            --self->calls_;
            self->large_bytes_ -= large;
        });
    }

    Gateway::CallsUnderWay under_way() const {
        std::lock_guard lock(mutex_);
        return {calls_, large_bytes_};
    }

  private:
    mutable std::mutex mutex_;
    std::size_t calls_ = 0;        // guarded by mutex_
    std::size_t large_bytes_ = 0;  // guarded by mutex_
};

struct Gateway::Impl {
    AppHandle app;
    GatewayInfo info;
    std::filesystem::path file;
    std::string csp;
    std::optional<net::HttpServer> server;
    std::optional<ListenerId> listener;
    std::shared_ptr<GatewayCalls> calls = std::make_shared<GatewayCalls>();
    bool stopped = false;

    // The events WebSockets: added and removed on the server's thread, sent
    // to by the threads that emit.
    std::mutex subscribers_mutex;
    std::set<std::weak_ptr<net::WebSocket>, std::owner_less<std::weak_ptr<net::WebSocket>>>
        subscribers;  // guarded by subscribers_mutex

    explicit Impl(AppHandle a) : app(std::move(a)) {}

    const Asset* asset(std::string_view path) const {
        if (!path.starts_with('/')) return nullptr;  // a target such as "?x" or "*"
        std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
        for (const auto& a : app.config().assets)
            if (a.path == name) return &a;
        return nullptr;
    }

    net::HeadVerdict head(const net::HttpRequest& req);
    net::HeadVerdict invoke_head(const net::HttpRequest& req);
    net::HeadVerdict events(std::string subprotocol);
    net::HeadVerdict page(const net::HttpRequest& req) const;
    void invoke(net::HttpRequest req, net::HttpResponder respond);
    static void call(const AppHandle& app, std::string command, std::string_view body,
                     net::HttpResponder respond);
    void broadcast(const net::SharedText& message);
};

net::HeadVerdict Gateway::Impl::head(const net::HttpRequest& req) {
    HeadAdmission admission = admit_head(info, req);
    switch (admission.kind) {
        case HeadAdmission::Kind::Refuse:
            break;
        case HeadAdmission::Kind::Page:
            return page(req);
        case HeadAdmission::Kind::Events:
            return events(std::move(admission.subprotocol));
        case HeadAdmission::Kind::Invoke:
            return invoke_head(req);
    }
    return refuse(admission.status, admission.text);
}

// A call admitted on its head: its body is read when there is room for it.
// A body declared over the limit is refused as too large, which no later try
// mends, rather than busy.
net::HeadVerdict Gateway::Impl::invoke_head(const net::HttpRequest& req) {
    if (req.body_length && *req.body_length > kMaxRequestBodyBytes)
        return net::HeadVerdict::read_body(/*admit=*/true);
    auto ticket = calls->take(req.body_length);
    if (!ticket) {
        auto verdict = net::HeadVerdict::respond(busy());
        verdict.admit = true;
        return verdict;
    }
    return net::HeadVerdict::read_body(/*admit=*/true, std::move(ticket));
}

// The events WebSocket of a request admitted for it.
net::HeadVerdict Gateway::Impl::events(std::string subprotocol) {
    net::WebSocketHandlers handlers;
    handlers.opened = [this](const std::shared_ptr<net::WebSocket>& ws) {
        std::lock_guard lock(subscribers_mutex);
        subscribers.insert(ws);
    };
    handlers.closed = [this](const std::shared_ptr<net::WebSocket>& ws) {
        std::lock_guard lock(subscribers_mutex);
        subscribers.erase(ws);
    };
    return net::HeadVerdict::upgrade(std::move(handlers), std::move(subprotocol),
                                     /*admit=*/true);
}

// The embedded front end.
net::HeadVerdict Gateway::Impl::page(const net::HttpRequest& req) const {
    if (req.method != "GET" && req.method != "HEAD") return refuse(405, kMethodText);
    const Asset* found = asset(req.path());
    if (found == nullptr) return refuse(404, kNotFoundText);
    net::HttpResponse res;
    res.headers = {{"Content-Type", found->content_type},
                   {"Content-Security-Policy", csp},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}};
    res.body = found->body;
    return net::HeadVerdict::respond(std::move(res));
}

// POST /invoke/<command>, admitted by its head: the body is the arguments,
// read here when small, else on the blocking pool (gateway.hpp).
void Gateway::Impl::invoke(net::HttpRequest req, net::HttpResponder respond) {
    std::string command(req.path().substr(kInvokePrefix.size()));
    if (req.body.size() <= kMaxBodyReadHereBytes)
        return call(app, std::move(command), req.body, std::move(respond));
    // Should the pool refuse it (shutting down), the dropped responder closes
    // the connection.
    app.spawn_blocking([app = app, command = std::move(command), body = std::move(req.body),
                        respond = std::move(respond)]() mutable {
        call(app, std::move(command), body, std::move(respond));
    });
}

// Reads `body` as the arguments and delivers the call: on a free loop it runs
// on the calling thread, else on the loop. Its answer may come from any
// thread; the responder carries it back.
void Gateway::Impl::call(const AppHandle& app, std::string command, std::string_view body,
                         net::HttpResponder respond) {
    auto args = invoke_arguments(body);
    if (!args) return respond(refusal(400, args.error()));
    shell::invoke_here_when_free(
        app, std::move(command), std::move(*args), [respond = std::move(respond)](Answer answer) {
            respond(answer ? json_response(200, *answer) : json_response(400, answer.error()));
        });
}

// On the emitting thread: each subscriber's frame leaves from here when its
// socket has nothing waiting (net/http_server.hpp, WebSocket).
void Gateway::Impl::broadcast(const net::SharedText& message) {
    std::lock_guard lock(subscribers_mutex);
    for (auto it = subscribers.begin(); it != subscribers.end();) {
        if (auto s = it->lock()) {
            s->send_text(message);
            ++it;
        } else {
            it = subscribers.erase(it);
        }
    }
}

// ---- Gateway ----

Result<Gateway> Gateway::start(const AppHandle& app, const std::filesystem::path& data_dir,
                               GatewayOptions gateway_options) {
    auto impl = std::make_shared<Impl>(app);
    Impl* raw = impl.get();
    net::HttpServerOptions options;
    options.thread_name = "kyv-gateway";
    options.server_name = std::string(kServerName);
    options.max_body_bytes = kMaxRequestBodyBytes;
    options.idle_timeout = gateway_options.idle_timeout;
    options.max_queued_ws_bytes = kMaxEventMessageBytes;
    options.ws_behind_close =
        net::WebSocketClose{kEventsFellBehindCode, std::string(kEventsFellBehindReason)};
    options.max_unadmitted = kMaxUnadmitted;
    options.unadmitted_lifetime = kUnadmittedLifetime;
    options.unadmitted_grace = kUnadmittedGrace;
    net::HttpHandlers handlers;
    handlers.head = [raw](const net::HttpRequest& req) { return raw->head(req); };
    handlers.request = [raw](net::HttpRequest req, net::HttpResponder respond) {
        raw->invoke(std::move(req), std::move(respond));
    };
    handlers.unreadable = [](int status) -> std::optional<net::HttpResponse> {
        switch (status) {
            case 400:
                return refusal(400, kUnreadableText);
            case 413:
                return refusal(413, kTooLargeText);
            case 431:
                return refusal(431, kHeadTooLargeText);
            case 503:
                return busy();
            default:
                return std::nullopt;
        }
    };
    impl->server.emplace(TRY(net::HttpServer::listen(std::move(options), std::move(handlers))));

    impl->info.port = impl->server->port();
    impl->info.token = util::new_secret();
    impl->info.pid = ::getpid();
    impl->file = data_dir / kGatewayFileName;
    const auto& policy = app.config().content_security_policy;
    if (policy) impl->csp = policy(impl->info.origin());
    // The file describes this run alone (a stale one is recognised by its pid),
    // so it is not flushed to disk: the first answer does not wait for that.
    TRY(platform::write_file_atomically(impl->file, gateway_file_text(impl->info), 0600,
                                        platform::Durability::ForThisRunOnly));

    // An emitting thread may call the listener after stop() removed it (it
    // took the listeners first): it holds the state while it sends, and once
    // the gateway stopped it finds no subscriber left.
    impl->listener =
        app.listen_messages([weak = std::weak_ptr<Impl>(impl)](const net::SharedText& message) {
            if (const auto self = weak.lock()) self->broadcast(message);
        });
    impl->server->serve();
    return Gateway(std::move(impl));
}

Gateway::Gateway(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
const net::HttpServer& Gateway::server() const {
    return *impl_->server;
}
Gateway::CallsUnderWay Gateway::calls_under_way() const {
    return impl_->calls->under_way();
}

void Gateway::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    if (impl_->listener) impl_->app.unlisten(*impl_->listener);
    if (impl_->server) impl_->server->stop();
    std::lock_guard lock(impl_->subscribers_mutex);
    impl_->subscribers.clear();
    // Another start may have written its own file since; that one stays.
    if (auto current = read_gateway_file(impl_->file.parent_path());
        current && current->token == impl_->info.token) {
        std::error_code ec;
        std::filesystem::remove(impl_->file, ec);
    }
}

}  // namespace kyv::shell
