// The blocking HTTP/1.1 client on Beast. Each call runs its own io_context:
// every step is started as an asynchronous operation with the stream's expiry
// set, and the context is run until that step's handler has been called, which
// is how Beast bounds a wait (an expired stream is closed and the step fails
// with `beast::error::timeout`).
#include "net/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <array>

#include "text/text.hpp"

namespace kyv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string bracketed(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string default_host_header(const Target& t) {
    const std::uint16_t standard = t.scheme == Scheme::Https ? 443 : 80;
    return t.port == standard ? bracketed(t.host) : fmt::format("{}:{}", bracketed(t.host), t.port);
}

// "4 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

bool sendable_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (const char c : path) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

bool is_closed(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset;
}

}  // namespace

std::string url_of(const Target& target, std::string_view path) {
    const std::string host = target.host_header.empty() ? default_host_header(target) : target.host_header;
    return fmt::format("{}://{}{}", target.scheme == Scheme::Https ? "https" : "http", host, path);
}

struct Response::Impl {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    Timeouts timeouts;
    Limits limits;
    std::string url;
    std::array<char, kReadBufferBytes> chunk{};
    std::string pending;         // body bytes read but not yet handed out by read_line
    std::size_t line_start = 0;  // where the next line begins in `pending`

    // Starts `start(handler)` with the stream's expiry at `limit` and runs the
    // context until the handler ran; returns its error.
    template <class Start>
    beast::error_code run(std::chrono::milliseconds limit, Start start) {
        beast::error_code result = asio::error::would_block;
        stream.expires_after(limit);
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc.restart();
        ioc.run();
        return result;
    }

    std::string failure(std::string_view what) const { return fmt::format("{} ({})", what, url); }

    // Reads the next piece of the body into `chunk`; 0 bytes once it has ended.
    Result<std::size_t> read_some() {
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            beast::error_code ec = run(timeouts.read, [&](auto handler) {
                http::async_read_some(stream, buffer, parser, std::move(handler));
            });
            if (ec == http::error::need_buffer) ec = {};
            if (ec == beast::error::timeout) {
                return fail(failure(fmt::format("the reply stalled: nothing arrived within {}",
                                                duration_text(timeouts.read))));
            }
            if (is_closed(ec)) return fail(failure("the connection closed before the reply's body ended"));
            if (ec) return fail(failure(fmt::format("could not read the reply's body: {}", ec.message())));
            const std::size_t got = chunk.size() - body.size;
            if (got > 0) return got;
        }
        return std::size_t{0};
    }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& field : impl_->parser.get()) {
        if (text::ascii_iequals(field.name_string(), name)) return std::string(field.value());
    }
    return std::nullopt;
}

Result<std::string> Response::read_body() {
    Impl& im = *impl_;
    std::string body = im.pending.substr(im.line_start);
    im.pending.clear();
    im.line_start = 0;
    for (;;) {
        const std::size_t got = TRY(im.read_some());
        if (got == 0) return body;
        if (body.size() + got > im.limits.max_body_bytes) {
            return fail(im.failure(fmt::format("the reply's body is larger than {} bytes", im.limits.max_body_bytes)));
        }
        body.append(im.chunk.data(), got);
    }
}

// Lines are cut out of `pending` by moving `line_start` forward; the consumed
// front is dropped only before the next read, so a buffer full of short lines
// costs one move, not one per line. A partial line may hold one byte beyond
// the bound (a carriage return that its line feed will drop), so where the
// network splits a line never changes whether it is too long.
Result<std::optional<std::string>> Response::read_line() {
    Impl& im = *impl_;
    std::size_t scanned = im.line_start;
    for (;;) {
        const std::size_t nl = im.pending.find('\n', scanned);
        if (nl != std::string::npos || im.parser.is_done()) {
            if (nl == std::string::npos && im.line_start == im.pending.size()) return std::optional<std::string>{};
            std::size_t end = nl == std::string::npos ? im.pending.size() : nl;
            if (nl != std::string::npos && end > im.line_start && im.pending[end - 1] == '\r') --end;
            const std::string_view line = std::string_view(im.pending).substr(im.line_start, end - im.line_start);
            im.line_start = nl == std::string::npos ? im.pending.size() : nl + 1;
            if (line.size() > im.limits.max_line_bytes) break;
            if (!text::is_valid_utf8(line)) return fail(im.failure("a line of the reply is not valid UTF-8"));
            return std::optional<std::string>(std::string(line));
        }
        if (im.pending.size() - im.line_start > im.limits.max_line_bytes + 1) break;
        im.pending.erase(0, im.line_start);
        im.line_start = 0;
        scanned = im.pending.size();
        const std::size_t got = TRY(im.read_some());
        im.pending.append(im.chunk.data(), got);
    }
    return fail(im.failure(fmt::format("a line of the reply is longer than {} bytes", im.limits.max_line_bytes)));
}

void Response::close() {
    beast::error_code ignored;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->stream.close();
}

Result<Response> send(const Target& target, const Request& request, const Timeouts& timeouts, const Limits& limits) {
    auto im = std::make_unique<Response::Impl>();
    im->timeouts = timeouts;
    im->limits = limits;
    im->url = url_of(target, request.path);

    if (target.scheme == Scheme::Https) return fail(im->failure("this client does not speak HTTPS"));
    if (!sendable_path(request.path)) {
        return fail(im->failure("the request path holds characters that cannot be sent"));
    }
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) return fail(im->failure("unknown request method " + request.method));

    // Where to dial: the pinned addresses, or what the resolver says.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : target.addresses) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) return fail(im->failure(fmt::format("`{}` is not an IP address", text)));
        endpoints.emplace_back(address, target.port);
    }
    if (target.addresses.empty()) {
        tcp::resolver resolver(im->ioc);
        beast::error_code ec;
        const auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
        if (ec) return fail(im->failure(fmt::format("could not resolve {}: {}", target.host, ec.message())));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    const std::string where = fmt::format("{}:{}", bracketed(target.host), target.port);
    beast::error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        im->stream.close();  // a failed attempt leaves a socket of the wrong family open
        ec = im->run(timeouts.connect,
                     [&](auto handler) { im->stream.async_connect(endpoint, std::move(handler)); });
        if (!ec) break;
    }
    if (ec == beast::error::timeout) {
        return fail(im->failure(fmt::format("could not connect to {} within {}", where,
                                            duration_text(timeouts.connect))));
    }
    if (ec) return fail(im->failure(fmt::format("could not connect to {}: {}", where, ec.message())));

    http::request<http::string_body> req{verb, request.path, 11};
    req.set(http::field::host, target.host_header.empty() ? default_host_header(target) : target.host_header);
    req.set(http::field::user_agent, "kyv/" KYV_VERSION);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put) req.prepare_payload();

    // Sending and the wait for the head share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.reply;
    ec = im->run(timeouts.reply, [&](auto handler) { http::async_write(im->stream, req, std::move(handler)); });
    if (ec == beast::error::timeout) {
        return fail(im->failure(fmt::format("no reply within {}", duration_text(timeouts.reply))));
    }
    if (ec) return fail(im->failure(fmt::format("could not send the request: {}", ec.message())));

    im->parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    im->parser.body_limit(boost::none);
    if (verb == http::verb::head) im->parser.skip(true);
    const auto left = std::max(std::chrono::milliseconds{1},
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    ec = im->run(left, [&](auto handler) {
        http::async_read_header(im->stream, im->buffer, im->parser, std::move(handler));
    });
    if (ec == beast::error::timeout) {
        return fail(im->failure(fmt::format("no reply within {}", duration_text(timeouts.reply))));
    }
    if (is_closed(ec)) return fail(im->failure("the connection closed before a reply came"));
    if (ec == http::error::header_limit) {
        return fail(im->failure(fmt::format("the reply's head is larger than {} bytes", limits.max_header_bytes)));
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_version).category()) {
        return fail(im->failure(fmt::format("the reply is not valid HTTP: {}", ec.message())));
    }
    if (ec) return fail(im->failure(fmt::format("could not read the reply: {}", ec.message())));
    return Response(std::move(im));
}

}  // namespace kyv::net
