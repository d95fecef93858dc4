// The blocking HTTP/1.1 client on Beast. Each call runs its own io_context:
// every step is started as an asynchronous operation with the stream's expiry
// set, and the context is run until that step's handler has been called, which
// is how Beast bounds a wait (an expired stream is closed and the step fails
// with `beast::error::timeout`). HTTPS puts an OpenSSL stream over the same
// TCP stream, so the expiry bounds the handshake and every TLS read alike.
#include "net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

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
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000)
                                 : fmt::format("{} ms", d.count());
}

bool sendable_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (const char c : path) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

constexpr std::string_view kInterruptedText = "the exchange was interrupted";

bool is_closed(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated;
}

// A header line cannot carry a line break or another control character
// (a value may hold tabs); anything else would let a value add header lines.
bool sendable_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    }
    for (const char c : value) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The TLS layer of an HTTPS exchange: a client context that verifies the
// peer against the trust roots and the target's name, and the stream over
// the exchange's TCP stream.
struct Tls {
    asio::ssl::context context{asio::ssl::context::tls_client};
    // Beast's wrapper coalesces a message's buffers into one TLS record per
    // write, so a request head and body do not go out as separate packets.
    std::optional<beast::ssl_stream<beast::tcp_stream&>> stream;

    // Fails with the text of what could not be set up.
    static Result<std::unique_ptr<Tls>> make(beast::tcp_stream& tcp, const Target& target) {
        auto tls = std::make_unique<Tls>();
        beast::error_code ec;
        SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION);
        tls->context.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) {
            if (target.trust_file.empty()) {
                tls->context.set_default_verify_paths(ec);
            } else {
                tls->context.load_verify_file(target.trust_file, ec);
            }
        }
        if (ec)
            return fail(fmt::format("could not load the trusted certificates: {}", ec.message()));

        tls->stream.emplace(tcp, tls->context);
        SSL* ssl = tls->stream->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_ip_literal(target.host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
                return fail("could not set the address the certificate must name");
            }
        } else if (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) !=
                       1 ||
                   SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
            return fail("could not set the host name the certificate must name");
        }
        return tls;
    }

    // Why the peer's certificate was refused, or nothing when it was not.
    std::optional<std::string> refusal() {
        const long result = SSL_get_verify_result(stream->native_handle());
        if (result == X509_V_OK) return std::nullopt;
        return std::string(X509_verify_cert_error_string(result));
    }
};

}  // namespace

std::string url_of(const Target& target, std::string_view path) {
    const std::string host =
        target.host_header.empty() ? default_host_header(target) : target.host_header;
    return fmt::format("{}://{}{}", target.scheme == Scheme::Https ? "https" : "http", host, path);
}

struct Response::Impl {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    std::unique_ptr<Tls> tls;  // HTTPS only; over `stream`, so declared after it
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of Timeouts::total
    bool total_bound = false;  // the last wait was cut to what was left of the total
    bool interrupted = false;  // the interrupt check ended a step; the connection is closed
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    Timeouts timeouts;
    Limits limits;
    std::string url;
    std::array<char, kReadBufferBytes> chunk{};
    std::string pending;         // body bytes read but not yet handed out by read_line
    std::size_t line_start = 0;  // where the next line begins in `pending`

    // Starts `start(handler)` with the stream's expiry at `limit` (cut to
    // what is left of the total time-out) and runs the context until the
    // handler ran; returns its error. Nothing starts once the total is spent
    // or the exchange was interrupted. While the step waits, the interrupt
    // check is asked every kInterruptPoll; when it says so, the connection
    // is closed, which ends the step (with `interrupted` set).
    template <class Start>
    beast::error_code run(std::chrono::milliseconds limit, Start start) {
        if (interrupted || (timeouts.interrupt && timeouts.interrupt())) return interrupt_now();
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            total_bound = left <= limit;
            if (left.count() <= 0) return beast::error::timeout;
            limit = std::min(limit, left);
        }
        beast::error_code result = asio::error::would_block;
        stream.expires_after(limit);
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        ioc.restart();
        if (!timeouts.interrupt) {
            ioc.run();
            return result;
        }
        for (;;) {
            ioc.run_for(kInterruptPoll);
            if (result != asio::error::would_block) return result;
            if (timeouts.interrupt()) {
                interrupt_now();
                ioc.run();  // the step's handler, with operation_aborted
                return asio::error::interrupted;
            }
        }
    }

    // Closes the connection for good; the error every interrupted step gives.
    beast::error_code interrupt_now() {
        interrupted = true;
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        return asio::error::interrupted;
    }

    // Calls `f` with the stream the HTTP messages travel on.
    template <class F>
    void on_stream(F&& f) {
        if (tls) {
            f(*tls->stream);
        } else {
            f(stream);
        }
    }

    TransportError error(std::string what) const {
        return {TransportError::Kind::Failed, std::move(what), url};
    }
    std::string failure(std::string what) const { return error(std::move(what)).text(); }

    // A time-out: the step's own, or the total's once it is spent.
    TransportError timeout(std::string step) const {
        if (total_bound) {
            step = fmt::format("the exchange took longer than {}",
                               duration_text(timeouts.total.value()));
        }
        return {TransportError::Kind::TimedOut, std::move(step), url};
    }

    // Reads the next piece of the body into `chunk`; 0 bytes once it has ended.
    Result<std::size_t> read_some() {
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            beast::error_code ec = run(timeouts.read, [&](auto handler) {
                on_stream(
                    [&](auto& s) { http::async_read_some(s, buffer, parser, std::move(handler)); });
            });
            if (ec == http::error::need_buffer) ec = {};
            if (interrupted) return fail(failure(std::string(kInterruptedText)));
            if (ec == beast::error::timeout) {
                return fail(timeout(fmt::format("the reply stalled: nothing arrived within {}",
                                                duration_text(timeouts.read)))
                                .text());
            }
            if (is_closed(ec))
                return fail(failure("the connection closed before the reply's body ended"));
            if (ec)
                return fail(
                    failure(fmt::format("could not read the reply's body: {}", ec.message())));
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

int Response::status() const {
    return static_cast<int>(impl_->parser.get().result_int());
}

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
            return fail(im.failure(
                fmt::format("the reply's body is larger than {} bytes", im.limits.max_body_bytes)));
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
            if (nl == std::string::npos && im.line_start == im.pending.size())
                return std::optional<std::string>{};
            std::size_t end = nl == std::string::npos ? im.pending.size() : nl;
            if (nl != std::string::npos && end > im.line_start && im.pending[end - 1] == '\r')
                --end;
            const std::string_view line =
                std::string_view(im.pending).substr(im.line_start, end - im.line_start);
            im.line_start = nl == std::string::npos ? im.pending.size() : nl + 1;
            if (line.size() > im.limits.max_line_bytes) break;
            if (!text::is_valid_utf8(line))
                return fail(im.failure("a line of the reply is not valid UTF-8"));
            return std::optional<std::string>(std::string(line));
        }
        if (im.pending.size() - im.line_start > im.limits.max_line_bytes + 1) break;
        im.pending.erase(0, im.line_start);
        im.line_start = 0;
        scanned = im.pending.size();
        const std::size_t got = TRY(im.read_some());
        im.pending.append(im.chunk.data(), got);
    }
    return fail(im.failure(
        fmt::format("a line of the reply is longer than {} bytes", im.limits.max_line_bytes)));
}

void Response::close() {
    beast::error_code ignored;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->stream.close();
}

std::string TransportError::text() const {
    if (url.empty()) return detail;
    return fmt::format("{} ({})", detail, url);
}

Result<Response, TransportError> exchange(const Target& target, const Request& request,
                                          const Timeouts& timeouts, const Limits& limits) {
    auto im = std::make_unique<Response::Impl>();
    im->timeouts = timeouts;
    im->limits = limits;
    im->url = url_of(target, request.path);
    if (timeouts.total) im->deadline = std::chrono::steady_clock::now() + *timeouts.total;
    auto error = [&im](std::string detail) {
        return std::unexpected(im->error(std::move(detail)));
    };
    auto timeout = [&im](std::string step) {
        return std::unexpected(im->timeout(std::move(step)));
    };
    auto interrupted = [&im] {
        return std::unexpected(im->error(std::string(kInterruptedText)));
    };

    if (!sendable_path(request.path))
        return error("the request path holds characters that cannot be sent");
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) return error("unknown request method " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!sendable_header(name, value))
            return error("a request header holds characters that cannot be sent");
    }

    // Where to dial: the pinned addresses, or what the resolver says.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : target.addresses) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) return error(fmt::format("`{}` is not an IP address", text));
        endpoints.emplace_back(address, target.port);
    }
    if (target.addresses.empty()) {
        tcp::resolver resolver(im->ioc);
        beast::error_code ec;
        const auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
        if (ec) return error(fmt::format("could not resolve {}: {}", target.host, ec.message()));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    const std::string where = fmt::format("{}:{}", bracketed(target.host), target.port);
    beast::error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        im->stream.close();  // a failed attempt leaves a socket of the wrong family open
        ec = im->run(timeouts.connect,
                     [&](auto handler) { im->stream.async_connect(endpoint, std::move(handler)); });
        if (!ec || im->interrupted) break;
    }
    if (im->interrupted) return interrupted();
    if (ec == beast::error::timeout) {
        return timeout(fmt::format("could not connect to {} within {}", where,
                                   duration_text(timeouts.connect)));
    }
    if (ec) return error(fmt::format("could not connect to {}: {}", where, ec.message()));

    if (target.scheme == Scheme::Https) {
        auto tls = Tls::make(im->stream, target);
        if (!tls) return error(std::move(tls).error());
        im->tls = std::move(*tls);
        ec = im->run(timeouts.connect, [&](auto handler) {
            im->tls->stream->async_handshake(asio::ssl::stream_base::client, std::move(handler));
        });
        if (im->interrupted) return interrupted();
        if (ec == beast::error::timeout) {
            return timeout(fmt::format("no TLS handshake with {} within {}", where,
                                       duration_text(timeouts.connect)));
        }
        if (const auto refusal = im->tls->refusal()) {
            return error(fmt::format("the certificate of {} was refused: {}", where, *refusal));
        }
        if (ec)
            return error(fmt::format("the TLS handshake with {} failed: {}", where, ec.message()));
    }

    http::request<http::string_body> req{verb, request.path, 11};
    req.set(http::field::host,
            target.host_header.empty() ? default_host_header(target) : target.host_header);
    req.set(http::field::user_agent, "kyv/" KYV_VERSION);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put)
        req.prepare_payload();

    // Sending and the wait for the head share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.reply;
    const std::string no_reply = fmt::format("no reply within {}", duration_text(timeouts.reply));
    ec = im->run(timeouts.reply, [&](auto handler) {
        im->on_stream([&](auto& s) { http::async_write(s, req, std::move(handler)); });
    });
    if (im->interrupted) return interrupted();
    if (ec == beast::error::timeout) return timeout(no_reply);
    if (ec) return error(fmt::format("could not send the request: {}", ec.message()));

    im->parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    im->parser.body_limit(boost::none);
    if (verb == http::verb::head) im->parser.skip(true);
    const auto left = std::max(std::chrono::milliseconds{1},
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    ec = im->run(left, [&](auto handler) {
        im->on_stream([&](auto& s) {
            http::async_read_header(s, im->buffer, im->parser, std::move(handler));
        });
    });
    if (im->interrupted) return interrupted();
    if (ec == beast::error::timeout) return timeout(no_reply);
    if (is_closed(ec)) return error("the connection closed before a reply came");
    if (ec == http::error::header_limit) {
        return error(
            fmt::format("the reply's head is larger than {} bytes", limits.max_header_bytes));
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_version).category()) {
        return error(fmt::format("the reply is not valid HTTP: {}", ec.message()));
    }
    if (ec) return error(fmt::format("could not read the reply: {}", ec.message()));
    return Response(std::move(im));
}

Result<Response> send(const Target& target, const Request& request, const Timeouts& timeouts,
                      const Limits& limits) {
    auto response = exchange(target, request, timeouts, limits);
    if (!response) return fail(response.error().text());
    return std::move(*response);
}

}  // namespace kyv::net
