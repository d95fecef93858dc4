// A WebSocket client, over plain TCP or over TLS, that one thread drives step
// by step: connect, the TLS handshake, the upgrade, then sends and reads of
// one message at a time, and the close. Every step waits at most the limit it
// is given, on a private io_context run on the calling thread.
//
// A connect, handshake, upgrade, send or close that runs out of time closes
// the socket, so nothing is left pending; a read that runs out leaves its read
// pending, and the next read goes on with it (a silent peer can be waited for
// again). While a read is pending, the peer's pings are answered (and
// counted). A message above `message_limit` bytes fails its read.
//
// TLS: TLS 1.2 or 1.3; the served certificate chain is verified against the
// given authority for the given host name, unless a leaf judge is given: then
// the judge alone decides on the served end-entity certificate (its DER),
// while the handshake still proves that the server holds that certificate's
// key. The handshake sends the host as SNI unless it is an IP address.
//
// Beast, Asio and OpenSSL stay inside net/websocket_client.cpp; this header is
// plain C++. Not thread-safe: one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace kyv::net {

// How a TLS client judges the server's certificate.
struct WebSocketTls {
    // The authority (PEM) the chain must lead to, and the name the leaf must
    // carry; used when `judge_leaf` is not set.
    std::string ca_pem;
    std::string host_name;
    // When set, decides alone on the served leaf (DER), instead of the chain.
    std::function<bool(std::span<const unsigned char> leaf_der)> judge_leaf;
};

// Why a step did not complete.
struct WebSocketFailure {
    enum class Kind {
        TimedOut,      // nothing within the limit
        NotAnAddress,  // connect: the address is not an IP address
        Closed,        // read: the peer closed the WebSocket (a close frame; its
                       // reason in `message`)
        Ended,         // read: the connection ended without a close frame
        Failed,        // anything else; `message` says what
    };
    Kind kind = Kind::Failed;
    std::string message;           // the library's or the system's text ("" when timed out)
    std::uint16_t close_code = 0;  // Closed: the close frame's status code (0: none)
};

struct WebSocketMessage {
    std::string data;
    bool text = true;
};

class WebSocketClient {
  public:
    using Step = Result<void, WebSocketFailure>;

    // A client over plain TCP, or over TLS judged as `tls` says.
    static WebSocketClient plain(std::size_t message_limit = 0);
    static WebSocketClient tls(WebSocketTls tls, std::size_t message_limit = 0);

    WebSocketClient(WebSocketClient&&) noexcept;
    WebSocketClient& operator=(WebSocketClient&&) noexcept;
    // Closes the socket and lets a pending read end.
    ~WebSocketClient();

    // Whether `host` is an IP address (the TLS handshake sends no SNI then).
    static bool is_ip_address(std::string_view host);

    // A TCP connection to `address` (an IP address) and `port`.
    Step connect(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit);
    // The TLS handshake (TLS clients only), `host` as SNI unless it is an IP
    // address.
    Step handshake(std::string_view host, std::chrono::milliseconds limit);
    // The upgrade request for `target` with `host` as its Host header, and
    // `headers` added.
    Step upgrade(std::string_view host, std::string_view target, std::chrono::milliseconds limit,
                 const std::vector<std::pair<std::string, std::string>>& headers = {});

    Step send(std::string_view data, bool text, std::chrono::milliseconds limit);
    // `bytes` as they are, beneath the WebSocket layer (a hand-made frame).
    Step send_raw(std::string_view bytes, std::chrono::milliseconds limit);
    // The next message.
    Result<WebSocketMessage, WebSocketFailure> read(std::chrono::milliseconds limit);
    // A close frame (with `code`, or none), then the peer's frames drained
    // until its close or the limit; then the socket goes. Never fails.
    void close(std::chrono::milliseconds limit, std::optional<std::uint16_t> code = std::nullopt);
    // The socket goes at once, without a close frame.
    void abandon();

    // The negotiated TLS version as OpenSSL names it ("TLSv1.3"); "" when none.
    std::string tls_version() const;
    // Pings answered so far.
    int pings_seen() const;

    struct Impl;

  private:
    explicit WebSocketClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyv::net
