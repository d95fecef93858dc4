// A blocking HTTP/1.1 client: one request per connection, no proxy, no
// redirects (a 3xx reply is handed back like any other). Every wait is bounded:
// the connect (with the TLS handshake), the sending of the request together
// with the wait for the reply head, and then each single read of the body; a
// total time-out may bound the whole exchange on top. A caller that may have
// to stop early (a cancelled stream) gives an interrupt check, which cuts any
// wait short and closes the connection.
//
// HTTPS always verifies the peer: the certificate chain against the system's
// trust store (or a caller's PEM file), the host name or IP address of the
// target against the certificate, TLS 1.2 or later, SNI for host names.
// There is no way to switch verification off.
//
// Error texts name what failed and end with the request's URL in parentheses,
// "could not connect to 127.0.0.1:11434: Connection refused
// (http://127.0.0.1:11434/api/tags)". A failed exchange hands back the two
// apart (TransportError), so a caller that shows only the cause takes it.
//
// Beast, Asio and OpenSSL stay inside src/net/http_client*.cpp; this header is
// plain C++.
// Thread safety: a Response belongs to one thread at a time; separate calls
// share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace kyv::net {

enum class Scheme { Http, Https };

// Where a request goes.
struct Target {
    Scheme scheme = Scheme::Http;
    // Host name or IP literal (no brackets); resolved when `addresses` is empty.
    std::string host;
    std::uint16_t port = 80;
    // When not empty, the only IP literals dialled, in order; no resolver is
    // asked. Callers that checked an address themselves pin it here.
    std::vector<std::string> addresses;
    // The Host header; empty means host (bracketed for IPv6) and ":port".
    std::string host_header;
    // HTTPS only: a PEM file whose certificates are the only trusted roots
    // (tests trust their own CA). Empty: the system's trust store.
    std::string trust_file;
};

struct Request {
    std::string method = "GET";
    // Request target: path and query, printable ASCII without blanks.
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    // Bounds sending the request and waiting for the reply head.
    std::chrono::milliseconds reply{30'000};
    // Bounds each read of the body (a stall longer than this fails the read).
    std::chrono::milliseconds read{30'000};

    // When set, bounds the whole exchange from the first connect to the end
    // of the body: each wait above is cut to what is left of it.
    std::optional<std::chrono::milliseconds> total;

    // When set, asked on the calling thread before every step of the
    // exchange and every kInterruptPoll while one is waiting (for the
    // connect, the reply head or the body); true ends the step at once: the
    // connection is closed and the step fails with "the exchange was
    // interrupted". Every later read fails the same way.
    std::function<bool()> interrupt;

    // The same time-out for all three waits.
    static Timeouts all(std::chrono::milliseconds t) { return {t, t, t}; }
    // The same time-out for all three waits and for the exchange as a whole.
    static Timeouts within(std::chrono::milliseconds t) {
        Timeouts out = all(t);
        out.total = t;
        return out;
    }
};

struct Limits {
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;  // for read_body
    std::size_t max_line_bytes = 16 * 1024 * 1024;  // for read_line
};

// The size of the buffer the body is read through.
inline constexpr std::size_t kReadBufferBytes = 8192;
// How often a waiting step asks its interrupt check.
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

// The URL a request is shown as in error texts: "http://host[:port]/path".
std::string url_of(const Target& target, std::string_view path);

// A reply whose head has been read; the body is read on demand. Destroying it
// (or close()) drops the connection, whatever is left unread.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The value of the first header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;

    // The rest of the body as bytes, at most Limits::max_body_bytes.
    Result<std::string> read_body();
    // The next line of the body without its line feed (and a carriage return
    // before it); the last line needs no line feed. Nothing once the body has
    // ended. Fails on a line that is not valid UTF-8 or is longer than
    // Limits::max_line_bytes.
    Result<std::optional<std::string>> read_line();
    // The next piece of the body as it arrives (at most kReadBufferBytes, or
    // what read_line had read ahead); empty once the body has ended. The view
    // is valid until the next read. For bodies a caller streams elsewhere and
    // bounds itself.
    Result<std::string_view> read_piece();

    void close();

    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// Why a request got no reply: whether a time-out (a single wait's or the
// total one) ended it, what failed, and the URL of the request.
struct TransportError {
    enum class Kind : std::uint8_t { Failed, TimedOut };
    Kind kind = Kind::Failed;
    // "could not connect to 127.0.0.1:11434: Connection refused"
    std::string detail;
    // "http://127.0.0.1:11434/api/tags"; empty when the failure came before
    // any request was formed.
    std::string url;

    // "{detail} ({url})", or the detail alone without a URL.
    std::string text() const;
};

// Connects, sends the request and reads the reply head. A header whose name
// or value holds a line break or another control character (a tab in a value
// aside) is refused before anything is sent; the text never shows the value.
Result<Response, TransportError> exchange(const Target& target, const Request& request,
                                          const Timeouts& timeouts, const Limits& limits = {});

// For tests and fuzz targets: exchange() with a peer in memory instead of a
// connection. The request is checked and written as exchange() writes it
// (to nowhere); the peer's reply is `reads`, each the most one read returns
// (a read may take less; none takes from two), and then the end of the
// stream. The head is read, and the body on demand, exactly as from a
// socket, under the same time-outs, interrupt check and limits; `target`
// only names the request in error texts.
Result<Response, TransportError> exchange_in_memory(std::vector<std::string> reads,
                                                    const Target& target, const Request& request,
                                                    const Timeouts& timeouts,
                                                    const Limits& limits = {});

// exchange() for callers that need only the text.
Result<Response> send(const Target& target, const Request& request, const Timeouts& timeouts,
                      const Limits& limits = {});

}  // namespace kyv::net
