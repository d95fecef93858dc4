// The WebSocket client on Beast (see websocket_client.hpp): one io_context per
// client, run on the calling thread for at most each step's limit.
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kyv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = WebSocketFailure::Kind;
using LeafJudge = std::function<bool(std::span<const unsigned char>)>;
using PlainStream = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream rather than Beast's wrapper of it: with the wrapper, clang
// finds two equal teardown functions for the WebSocket's close.
using TlsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

WebSocketFailure failed(const beast::error_code& ec) {
    return {Kind::Failed, ec.message()};
}

// OpenSSL's certificate check, replaced by the leaf judge: it sees the served
// end-entity certificate only.
int judge_served_leaf(X509_STORE_CTX* store, void* arg) {
    const LeafJudge& judge = *static_cast<const LeafJudge*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // Stays empty when there is no leaf or it cannot be encoded; the judge is still asked then and
    // has to decide on an empty span.
    std::vector<unsigned char> der;
    if (leaf) {
        // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then freed
        // with OPENSSL_free.
        unsigned char* out = nullptr;
        const int size = i2d_X509(leaf, &out);
        if (size > 0) der.assign(out, out + size);
        OPENSSL_free(out);
    }
    // This answer stands for the whole check: chain, dates and host name are not looked at unless
    // the judge does so.
    return judge(der) ? 1 : 0;
}

}  // namespace

// Lives on the heap behind `impl_`, so moving a client leaves its address unchanged; the ping
// callback, the read handler and the verify argument all point into it. The factories set exactly
// one of `plain` and `secure`. `io` and `tls` are declared before the streams that use them and so
// are destroyed after them.
struct WebSocketClient::Impl {
    asio::io_context io{1};
    std::optional<asio::ssl::context> tls;  // TLS clients only
    LeafJudge judge;                        // its address is the verify callback's argument
    std::optional<PlainStream> plain;
    std::optional<TlsStream> secure;
    beast::flat_buffer buffer;
    int pings = 0;
    bool reading = false;  // a read is in flight (left over from a read that ran out)
    std::optional<beast::error_code> read_result;

    // Calls `f` with the WebSocket stream.
    template <class F>
    decltype(auto) with_ws(F&& f) {
        return plain ? f(*plain) : f(*secure);
    }

    tcp::socket& socket() {
        return plain ? beast::get_lowest_layer(*plain).socket()
                     : beast::get_lowest_layer(*secure).socket();
    }

    // Needs the stream to exist already. A limit of zero keeps Beast's own default.
    void configure(std::size_t message_limit) {
        with_ws([&](auto& ws) {
            if (message_limit > 0) ws.read_message_max(message_limit);
            // Beast calls this from within a read, so pings are counted only while a read is being
            // run. It sends the pong itself.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::ping) ++pings;
            });
        });
    }

    // Runs the loop until `done` is set or `limit` passes; on the limit the
    // socket is closed and the aborted operation waited for (its handler must
    // run while `done` still lives).
    bool wait(std::optional<beast::error_code>& done, milliseconds limit) {
        // The deadline is fixed once, because one run may return after a handler that does not set
        // `done`, such as one of a pending read; the time left is then worked out again.
        const auto deadline = Clock::now() + limit;
        while (!done) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                drop();
                io.restart();
                // run_one has no time limit; the loop ends because closing the socket aborts the
                // operation. A result that arrives here still counts as a timeout.
                while (!done && io.run_one() > 0) {
                }
                io.restart();
                return false;
            }
            // A loop that ran out of work stays stopped, and further runs would return at once
            // without waiting, so it is restarted before each run.
            io.restart();
            io.run_one_for(left);
        }
        return true;
    }

    // Waits for one operation and turns its outcome into a Step. After TimedOut the socket is
    // closed, so the connection is over and not merely slow.
    Step step(std::optional<beast::error_code>& done, milliseconds limit) {
        if (!wait(done, limit)) return std::unexpected(WebSocketFailure{Kind::TimedOut, {}});
        if (*done) return std::unexpected(failed(*done));
        return {};
    }

    // The socket closed at once; a pending read ends (aborted) while what it
    // refers to lives.
    void drop() {
        beast::error_code ignored;
        // Errors are ignored because a peer that has already gone can make shutdown fail, and the
        // socket must be closed all the same. A second call finds it closed and does nothing.
        tcp::socket& s = socket();
        if (s.is_open()) {
            s.shutdown(tcp::socket::shutdown_both, ignored);
            s.close(ignored);
        }
    }

    // Only a read can still be in flight here, since every other operation is waited for before
    // its method returns. Its handler clears `reading`, which ends the loop, and must run while
    // the buffer and the stream it uses still exist.
    void abandon() {
        drop();
        io.restart();
        while (reading && io.run_one() > 0) {
        }
        io.restart();
    }
};

WebSocketClient WebSocketClient::plain(std::size_t message_limit) {
    auto impl = std::make_unique<Impl>();
    impl->plain.emplace(impl->io);
    impl->configure(message_limit);
    return WebSocketClient(std::move(impl));
}

// With a judge, `ca_pem` and `host_name` are not used at all; without one, both the chain and the
// name must pass.
WebSocketClient WebSocketClient::tls(WebSocketTls tls, std::size_t message_limit) {
    auto impl = std::make_unique<Impl>();
    auto& context = impl->tls.emplace(asio::ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    if (tls.judge_leaf) {
        impl->judge = std::move(tls.judge_leaf);
        // Without SSL_VERIFY_PEER a client carries on with the handshake even when the check
        // fails, so the judge's refusal would have no effect.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(native, judge_served_leaf, &impl->judge);
    } else {
        context.set_verify_mode(asio::ssl::verify_peer);
        beast::error_code ignored;  // an unreadable authority verifies nothing
        // The system's own store is not loaded, so only authorities given here are trusted.
        context.add_certificate_authority(asio::buffer(tls.ca_pem), ignored);
        context.set_verify_callback(asio::ssl::host_name_verification(tls.host_name));
    }
    // Made after the context is complete: a new TLS stream copies the verify mode and callback
    // from it, and later changes would not reach it.
    impl->secure.emplace(impl->io, context);
    impl->configure(message_limit);
    return WebSocketClient(std::move(impl));
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;

WebSocketClient::~WebSocketClient() {
    // A client that was moved from has no Impl left to end.
    if (impl_) impl_->abandon();
}

bool WebSocketClient::is_ip_address(std::string_view host) {
    beast::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// Comes first, before handshake and upgrade. Only a numeric address is taken; a name gives
// NotAnAddress and is not looked up.
WebSocketClient::Step WebSocketClient::connect(std::string_view address, std::uint16_t port,
                                               milliseconds limit) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(WebSocketFailure{Kind::NotAnAddress, ec.message()});
    std::optional<beast::error_code> done;
    // The handler writes to the local `done` by reference, which is why wait does not return, even
    // on a timeout, before it has run. The other steps rely on the same rule.
    impl_->socket().async_connect(tcp::endpoint(ip, port), [&](beast::error_code e) { done = e; });
    auto connected = impl_->step(done, limit);
    if (!connected) return connected;
    // Each frame leaves in one write: nothing is gained by Nagle's delay.
    impl_->socket().set_option(tcp::no_delay(true), ec);
    return connected;
}

// For TLS clients, between connect and upgrade. `host` is only the name sent to the server; the
// name checked against the certificate is the one given to tls().
WebSocketClient::Step WebSocketClient::handshake(std::string_view host, milliseconds limit) {
    if (!impl_->secure) return std::unexpected(WebSocketFailure{Kind::Failed, "not a TLS client"});
    // Server name indication allows host names only, so nothing is sent for an IP address.
    if (!is_ip_address(host))
        SSL_set_tlsext_host_name(impl_->secure->next_layer().native_handle(),
                                 std::string(host).c_str());
    std::optional<beast::error_code> done;
    impl_->secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                [&](beast::error_code e) { done = e; });
    return impl_->step(done, limit);
}

// Sends the HTTP upgrade request and waits for the answer; a server that declines gives Failed. It
// needs a connected stream, and for TLS a finished handshake.
WebSocketClient::Step WebSocketClient::upgrade(
    std::string_view host, std::string_view target, milliseconds limit,
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::optional<beast::error_code> done;
    impl_->with_ws([&](auto& ws) {
        if (!headers.empty()) {
            // The decorator is stored in the stream, so it holds its own copy of the headers. set
            // replaces a field of the same name, so a repeated name keeps its last value.
            ws.set_option(
                websocket::stream_base::decorator([headers](websocket::request_type& req) {
                    for (const auto& [name, value] : headers) req.set(name, value);
                }));
        }
        ws.async_handshake(host, target, [&](beast::error_code e) { done = e; });
    });
    return impl_->step(done, limit);
}

// Sends `data` as one whole message, marked as text or binary. The bytes are not copied first,
// which is fine because step returns only once the write has ended.
WebSocketClient::Step WebSocketClient::send(std::string_view data, bool text, milliseconds limit) {
    std::optional<beast::error_code> done;
    impl_->with_ws([&](auto& ws) {
        ws.text(text);
        ws.async_write(asio::buffer(data.data(), data.size()),
                       [&](beast::error_code e, std::size_t) { done = e; });
    });
    return impl_->step(done, limit);
}

// Writes beneath the WebSocket layer, so the bytes get no frame header and no mask: the caller
// supplies complete frames. On a TLS client they are still encrypted.
WebSocketClient::Step WebSocketClient::send_raw(std::string_view bytes, milliseconds limit) {
    std::optional<beast::error_code> done;
    impl_->with_ws([&](auto& ws) {
        asio::async_write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                          [&](beast::error_code e, std::size_t) { done = e; });
    });
    return impl_->step(done, limit);
}

// Unlike the other steps, running out of time here neither closes the socket nor cancels the
// operation: the read stays in flight, and a call made while it is still pending waits for that
// same read instead of starting a second one, which Beast does not allow.
Result<WebSocketMessage, WebSocketFailure> WebSocketClient::read(milliseconds limit) {
    Impl& impl = *impl_;
    if (!impl.reading) {
        impl.reading = true;
        impl.read_result.reset();
        impl.buffer.clear();
        impl.with_ws([&](auto& ws) {
            ws.async_read(impl.buffer, [&impl](beast::error_code e, std::size_t) {
                impl.read_result = e;
                impl.reading = false;
            });
        });
    }
    const auto deadline = Clock::now() + limit;
    while (!impl.read_result) {
        const auto left = deadline - Clock::now();
        // Tested before the loop is run, so a limit of zero times out without making any progress.
        if (left <= Clock::duration::zero())
            return std::unexpected(WebSocketFailure{Kind::TimedOut, {}});
        impl.io.restart();
        impl.io.run_one_for(left);
    }
    const beast::error_code ec = *impl.read_result;
    impl.read_result.reset();
    // Tested first because only a close frame from the peer carries a code and a reason to pass
    // on.
    if (ec == websocket::error::closed) {
        const auto reason = impl.with_ws([](auto& ws) { return ws.reason(); });
        return std::unexpected(WebSocketFailure{
            Kind::Closed, std::string(reason.reason.data(), reason.reason.size()), reason.code});
    }
    // The connection ended without a close frame. On TLS, stream_truncated means that it also
    // ended without TLS's own closing message.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated)
        return std::unexpected(WebSocketFailure{Kind::Ended, ec.message()});
    if (ec) return std::unexpected(failed(ec));
    WebSocketMessage message{beast::buffers_to_string(impl.buffer.data()),
                             impl.with_ws([](auto& ws) { return ws.got_text(); })};
    impl.buffer.consume(impl.buffer.size());
    return message;
}

// Tries an orderly close if the WebSocket is still open, then closes the socket in every case.
// Without a code the close frame has an empty body.
void WebSocketClient::close(milliseconds limit, std::optional<std::uint16_t> code) {
    const bool open =
        impl_->socket().is_open() && impl_->with_ws([](auto& ws) { return ws.is_open(); });
    if (open) {
        std::optional<beast::error_code> done;
        impl_->with_ws([&](auto& ws) {
            ws.async_close(code ? websocket::close_reason(*code) : websocket::close_reason(),
                           [&](beast::error_code e) { done = e; });
        });
        (void)impl_->wait(done, limit);
    }
    impl_->abandon();
}

// Ends the connection without a close frame, so the peer sees only the socket closing.
void WebSocketClient::abandon() {
    impl_->abandon();
}

// Empty for a plain client; otherwise OpenSSL's name for the protocol version, which is meaningful
// once handshake has succeeded.
std::string WebSocketClient::tls_version() const {
    if (!impl_->secure) return {};
    const char* name = SSL_get_version(impl_->secure->next_layer().native_handle());
    return name ? name : "";
}

int WebSocketClient::pings_seen() const {
    return impl_->pings;
}

}  // namespace kyv::net
