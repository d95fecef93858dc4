// The blocking HTTP/1.1 client: checks the request, dials, puts TLS over the
// connection for HTTPS (http_client_tls.cpp), sends the request and reads the
// reply head, then the body on demand. Beast's message code runs over the
// ErasedStream, once for plain HTTP and TLS alike; every wait goes through
// Response::Impl::run (http_client_wire.hpp), which bounds it, but a plain
// connection's body reads, which Response::Impl::read_plain bounds alike.
#include "net/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http_client_wire.hpp"
#include "text/text.hpp"

namespace kyv::net {
namespace asio = http_client_wire::asio;
namespace beast = http_client_wire::beast;
namespace http = http_client_wire::http;
using tcp = asio::ip::tcp;
using http_client_wire::duration_text;

namespace {

std::string bracketed(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string default_host_header(const Target& t) {
    const std::uint16_t standard = t.scheme == Scheme::Https ? 443 : 80;
    return t.port == standard ? bracketed(t.host) : fmt::format("{}:{}", bracketed(t.host), t.port);
}

bool sendable_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (const char c : path) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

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

// Plain HTTP: the messages travel straight over the TCP stream.
class PlainTransport final : public http_client_wire::Transport {
  public:
    explicit PlainTransport(beast::tcp_stream& stream) : stream_(stream) {}

    void read_some(asio::mutable_buffer buffer, http_client_wire::IoHandler done) override {
        stream_.async_read_some(buffer, std::move(done));
    }
    void write_some(std::vector<asio::const_buffer> buffers,
                    http_client_wire::IoHandler done) override {
        writing_ = std::move(buffers);
        stream_.async_write_some(writing_, std::move(done));
    }

  private:
    beast::tcp_stream& stream_;
    std::vector<asio::const_buffer> writing_;  // of the write under way
};

// A peer in memory (exchange_in_memory): writes vanish, reads take from the
// list, then meet the end of the stream. Each completes later, on the
// handler's executor, as a socket's would.
class MemoryTransport final : public http_client_wire::Transport {
  public:
    explicit MemoryTransport(std::vector<std::string> reads) : reads_(std::move(reads)) {}

    void read_some(asio::mutable_buffer buffer, http_client_wire::IoHandler done) override {
        while (next_ < reads_.size() && offset_ == reads_[next_].size()) {
            ++next_;
            offset_ = 0;
        }
        if (next_ == reads_.size()) return complete(std::move(done), asio::error::eof, 0);
        const std::size_t n = std::min(buffer.size(), reads_[next_].size() - offset_);
        std::memcpy(buffer.data(), reads_[next_].data() + offset_, n);
        offset_ += n;
        complete(std::move(done), {}, n);
    }
    void write_some(std::vector<asio::const_buffer> buffers,
                    http_client_wire::IoHandler done) override {
        complete(std::move(done), {}, asio::buffer_size(buffers));
    }

  private:
    static void complete(http_client_wire::IoHandler done, beast::error_code ec, std::size_t n) {
        auto executor = done.get_executor();
        asio::post(executor, [done = std::move(done), ec, n]() mutable { done(ec, n); });
    }

    std::vector<std::string> reads_;
    std::size_t next_ = 0;    // the read under way
    std::size_t offset_ = 0;  // of it, taken already
};

// What exchange() checks before it dials: the request can be sent.
Result<http::verb, std::string> check_request(const Request& request) {
    if (!sendable_path(request.path))
        return std::unexpected("the request path holds characters that cannot be sent");
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown)
        return std::unexpected("unknown request method " + request.method);
    for (const auto& [name, value] : request.headers) {
        if (!sendable_header(name, value))
            return std::unexpected("a request header holds characters that cannot be sent");
    }
    return verb;
}

// A new exchange's state for `target` and `request`.
std::unique_ptr<Response::Impl> new_exchange(const Target& target, const Request& request,
                                             const Timeouts& timeouts, const Limits& limits) {
    auto im = std::make_unique<Response::Impl>();
    // Reads take what the socket holds up to the size of a piece handed out.
    im->buffer.reserve(kReadBufferBytes);
    im->timeouts = timeouts;
    im->limits = limits;
    im->url = url_of(target, request.path);
    if (timeouts.total) im->deadline = std::chrono::steady_clock::now() + *timeouts.total;
    return im;
}

// Sends the request over `im.transport` and reads the reply head.
Result<Response, TransportError> send_and_read_head(std::unique_ptr<Response::Impl> im,
                                                    const Target& target, const Request& request,
                                                    http::verb verb) {
    auto error = [&im](std::string detail) {
        return std::unexpected(im->error(std::move(detail)));
    };
    auto timeout = [&im](std::string step) {
        return std::unexpected(im->timeout(std::move(step)));
    };
    auto interrupted = [&im] { return std::unexpected(im->interrupted_error()); };
    const Timeouts& timeouts = im->timeouts;
    const Limits& limits = im->limits;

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
    http_client_wire::ErasedStream wire_stream(im->stream.get_executor(), *im->transport);
    beast::error_code ec = im->run(timeouts.reply, [&](http_client_wire::StepDone done) {
        http::async_write(wire_stream, req, done);
    });
    if (im->interrupted) return interrupted();
    if (ec == beast::error::timeout) return timeout(no_reply);
    // A server may answer before it has read the whole request and close (a
    // request turned away at its door): a send cut off so is answered by the
    // reply that came, when a whole head of it did.
    const beast::error_code send_ec = ec;
    const bool cut_off = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
    if (ec && !cut_off) return error(fmt::format("could not send the request: {}", ec.message()));
    ec = {};

    im->parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    im->parser.body_limit(boost::none);
    if (verb == http::verb::head) im->parser.skip(true);
    // The head is judged whole, alike however its bytes came (Feed::put_head).
    bool ended = false;
    while ((ec = im->feed.put_head(im->parser, im->buffer, limits.max_header_bytes, ended)) ==
           http::error::need_more) {
        const auto left = std::max(std::chrono::milliseconds{1},
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        ec = im->run(left, [&](http_client_wire::StepDone done) {
            http_feed::read_more(wire_stream, im->buffer, im->parser, kReadBufferBytes, done);
        });
        // The stream ended before the head did (none of it was put).
        if (ec == http::error::end_of_stream)
            ended = true;
        else if (ec)
            break;
    }
    if (im->interrupted) return interrupted();
    if (cut_off && ec)
        return error(fmt::format("could not send the request: {}", send_ec.message()));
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

}  // namespace

std::string url_of(const Target& target, std::string_view path) {
    const std::string host =
        target.host_header.empty() ? default_host_header(target) : target.host_header;
    return fmt::format("{}://{}{}", target.scheme == Scheme::Https ? "https" : "http", host, path);
}

namespace http_client_wire {

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000)
                                 : fmt::format("{} ms", d.count());
}

}  // namespace http_client_wire

beast::error_code Response::Impl::read_plain(std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    if (auto stop = bound(limit)) return *stop;
    const auto until = steady_clock::now() + limit;
    for (;;) {
        // Waits of at most a minute, and of kInterruptPoll while the interrupt
        // check is to be asked.
        auto wait =
            std::min(std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()),
                     std::chrono::milliseconds(60'000));
        if (timeouts.interrupt) wait = std::min(wait, kInterruptPoll);
        pollfd socket{plain_socket, POLLIN, 0};
        const int ready =
            ::poll(&socket, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno != EINTR) return {errno, boost::system::system_category()};
        if (ready > 0) {
            const auto space = buffer.prepare(beast::read_size(buffer, kReadBufferBytes));
            const ssize_t n = ::recv(plain_socket, space.data(), space.size(), MSG_DONTWAIT);
            if (n >= 0) {
                const beast::error_code end = n == 0 ? asio::error::eof : beast::error_code{};
                return http_feed::took(buffer, parser, end, static_cast<std::size_t>(n));
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return {errno, boost::system::system_category()};
        }
        if (timeouts.interrupt && timeouts.interrupt()) return interrupt_now();
        if (steady_clock::now() >= until) return beast::error::timeout;
    }
}

Result<std::size_t> Response::Impl::read_some() {
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        // What was read already is parsed here, as the asynchronous read
        // would begin, without a turn of the I/O context: a reply whose
        // pieces come several to a read costs one such turn per read. An
        // exchange interrupted or out of time goes to the read, which says so.
        const bool going_on = !interrupted && !(timeouts.interrupt && timeouts.interrupt()) &&
                              !(deadline && std::chrono::steady_clock::now() >= *deadline);
        if (going_on) {
            const beast::error_code parsed =
                feed.put(parser, buffer, [&] { return chunk.size() > body.size; });
            if (parsed && parsed != http::error::need_more && parsed != http::error::need_buffer)
                return fail(
                    failure(fmt::format("could not read the reply's body: {}", parsed.message())));
            if (chunk.size() > body.size) return chunk.size() - body.size;
        }
        if (parser.is_done()) break;
        http_client_wire::ErasedStream wire_stream(stream.get_executor(), *transport);
        // The socket's bytes are added to what was read, and the parse
        // above takes them (http_feed.hpp): Beast's own HTTP read would put
        // the buffer again with a byte more, which its parser does not take
        // at a chunked body's end.
        beast::error_code ec =
            plain_socket >= 0
                ? read_plain(timeouts.read)
                : run(timeouts.read, [&](http_client_wire::StepDone done) {
                      http_feed::read_more(wire_stream, buffer, parser, kReadBufferBytes, done);
                  });
        if (interrupted) return fail(interrupted_error().text());
        if (ec == beast::error::timeout) {
            return fail(timeout(fmt::format("the reply stalled: nothing arrived within {}",
                                            duration_text(timeouts.read)))
                            .text());
        }
        if (is_closed(ec))
            return fail(failure("the connection closed before the reply's body ended"));
        if (ec)
            return fail(failure(fmt::format("could not read the reply's body: {}", ec.message())));
        const std::size_t got = chunk.size() - body.size;
        if (got > 0) return got;
    }
    return std::size_t{0};
}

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

// Every byte of the rest counts against the bound, those read_line had read
// ahead too, so where the reads ended never changes whether it is too large.
Result<std::string> Response::read_body() {
    Impl& im = *impl_;
    const auto too_large = [&im] {
        return fail(im.failure(
            fmt::format("the reply's body is larger than {} bytes", im.limits.max_body_bytes)));
    };
    std::string body = im.pending.substr(im.line_start);
    im.pending.clear();
    im.line_start = 0;
    if (body.size() > im.limits.max_body_bytes) return too_large();
    for (;;) {
        const std::size_t got = TRY(im.read_some());
        if (got == 0) return body;
        if (body.size() + got > im.limits.max_body_bytes) return too_large();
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

Result<std::string_view> Response::read_piece() {
    Impl& im = *impl_;
    if (im.line_start < im.pending.size()) {
        im.handed_out = im.pending.substr(im.line_start);
        im.pending.clear();
        im.line_start = 0;
        return std::string_view(im.handed_out);
    }
    const std::size_t got = TRY(im.read_some());
    return std::string_view(im.chunk.data(), got);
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
    auto im = new_exchange(target, request, timeouts, limits);
    auto error = [&im](std::string detail) {
        return std::unexpected(im->error(std::move(detail)));
    };
    auto timeout = [&im](std::string step) {
        return std::unexpected(im->timeout(std::move(step)));
    };
    auto interrupted = [&im] { return std::unexpected(im->interrupted_error()); };

    const auto verb = check_request(request);
    if (!verb) return error(verb.error());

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
        ec = im->run(timeouts.connect, [&](http_client_wire::StepDone done) {
            im->stream.async_connect(endpoint, done);
        });
        if (!ec || im->interrupted) break;
    }
    if (im->interrupted) return interrupted();
    if (ec == beast::error::timeout) {
        return timeout(fmt::format("could not connect to {} within {}", where,
                                   duration_text(timeouts.connect)));
    }
    if (ec) return error(fmt::format("could not connect to {}: {}", where, ec.message()));
    // Each request leaves in one write: nothing is gained by Nagle's delay.
    im->stream.socket().set_option(tcp::no_delay(true), ec);

    if (target.scheme == Scheme::Https) {
        if (auto tls = http_client_wire::start_tls(*im, target, where); !tls)
            return std::unexpected(std::move(tls).error());
    } else {
        im->transport = std::make_unique<PlainTransport>(im->stream);
        im->plain_socket = im->stream.socket().native_handle();
    }
    return send_and_read_head(std::move(im), target, request, *verb);
}

Result<Response, TransportError> exchange_in_memory(std::vector<std::string> reads,
                                                    const Target& target, const Request& request,
                                                    const Timeouts& timeouts,
                                                    const Limits& limits) {
    auto im = new_exchange(target, request, timeouts, limits);
    const auto verb = check_request(request);
    if (!verb) return std::unexpected(im->error(verb.error()));
    im->transport = std::make_unique<MemoryTransport>(std::move(reads));
    return send_and_read_head(std::move(im), target, request, *verb);
}

Result<Response> send(const Target& target, const Request& request, const Timeouts& timeouts,
                      const Limits& limits) {
    auto response = exchange(target, request, timeouts, limits);
    if (!response) return fail(response.error().text());
    return std::move(*response);
}

}  // namespace kyv::net
