// The phone-path self-test's network layers (3 to 10) and the client steps
// beneath them: a TLS WebSocket client on Beast, run on a private io_context
// on the calling thread, every step bounded by its time-out (a step that runs
// out closes the socket, so nothing is left pending). See diagnostics.hpp.
//
// Verifiers. Both replace certificate-chain verification only: the TLS
// handshake still checks the server's handshake signature against the served
// certificate's key, so the server proves it holds that key. Observe records
// the served end-entity certificate and accepts anything; Pinned accepts only
// the exact DER of the leaf this desktop issued ("served leaf is not the
// pinned leaf"). No SNI is sent for an IP literal.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include "mobile/diagnostics.hpp"
#include "mobile/pairing.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace kyv::mobile::diagnostics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Incoming messages above this are a read error, not memory spent.
constexpr std::size_t kProbeMessageLimit = 1024 * 1024;

// The Observe verifier's slot: the served leaf, written inside the handshake.
struct SeenLeaf {
    std::mutex mutex;
    std::optional<Bytes> der;  // guarded by mutex
};

// How a connection judges the server's certificate.
struct Verifier {
    std::shared_ptr<SeenLeaf> observe;  // Observe: record, accept
    std::optional<Bytes> pinned;        // Pinned: this leaf only
    bool pin_refused = false;           // set when Pinned refused
};

// Why a wait for a text frame ended without one.
struct AwaitFailure {
    bool timed_out = false;
    std::string text;
};

int verify_served_leaf(X509_STORE_CTX* store, void* arg) {
    auto& verifier = *static_cast<Verifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    Bytes der;
    if (leaf) {
        unsigned char* out = nullptr;
        const int size = i2d_X509(leaf, &out);
        if (size > 0) der.assign(out, out + size);
        OPENSSL_free(out);
    }
    if (verifier.observe) {
        std::lock_guard lock(verifier.observe->mutex);
        verifier.observe->der = std::move(der);
        return 1;
    }
    if (verifier.pinned && !der.empty() && der == *verifier.pinned) return 1;
    verifier.pin_refused = true;
    return 0;
}

bool usable_server_name(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            if (label == 0 || name[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!letter || (label == 0 && c == '-') || ++label > 63) return false;
    }
    return name.back() != '-';
}

std::string step_ms(milliseconds limit) {
    return std::to_string(limit.count());
}

// One phone connection: TCP, then TLS with its verifier, then WebSocket.
class PhoneClient {
  public:
    PhoneClient(asio::io_context& io, Verifier verifier)
        : io_(io), verifier_(std::make_unique<Verifier>(std::move(verifier))) {
        SSL_CTX* context = tls_.native_handle();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(context, verify_served_leaf, verifier_.get());
        ws_.emplace(io_, tls_);
        ws_->read_message_max(kProbeMessageLimit);
    }
    ~PhoneClient() { abandon(); }
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    Result<void> tcp_connect(const std::string& address, std::uint16_t port, milliseconds limit) {
        beast::error_code ec;
        const auto ip = asio::ip::make_address(address, ec);
        if (ec) return fail(fmt::format("`{}:{}` is not an address", address, port));
        std::optional<beast::error_code> done;
        beast::get_lowest_layer(*ws_).socket().async_connect(
            tcp::endpoint(ip, port), [&](beast::error_code e) { done = e; });
        if (!wait(done, limit)) return fail("no answer within " + step_ms(limit) + " ms");
        if (*done) return fail(done->message());
        // Each frame leaves in one write: nothing is gained by Nagle's delay.
        beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ec);
        return {};
    }

    Result<void> tls_connect(const std::string& address, milliseconds limit) {
        beast::error_code ec;
        const bool literal = (asio::ip::make_address(address, ec), !ec);
        if (!literal && !usable_server_name(address))
            return fail(fmt::format("`{}` is not a usable server name", address));
        SSL* ssl = ws_->next_layer().native_handle();
        if (!literal) SSL_set_tlsext_host_name(ssl, address.c_str());
        std::optional<beast::error_code> done;
        ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                          [&](beast::error_code e) { done = e; });
        if (!wait(done, limit))
            return fail("TLS did not complete within " + step_ms(limit) + " ms");
        if (*done) {
            if (verifier_->pin_refused) return fail("served leaf is not the pinned leaf");
            return fail(done->message());
        }
        return {};
    }

    // "TLSv1_3", "TLSv1_2", or "unknown version".
    std::string tls_version() {
        const char* name = SSL_get_version(ws_->next_layer().native_handle());
        std::string version = name ? name : "";
        if (version != "TLSv1.3" && version != "TLSv1.2") return "unknown version";
        version[5] = '_';
        return version;
    }

    Result<void> websocket_upgrade(const std::string& address, std::uint16_t port,
                                   milliseconds limit) {
        std::optional<beast::error_code> done;
        ws_->async_handshake(fmt::format("{}:{}", address, port), "/",
                             [&](beast::error_code e) { done = e; });
        if (!wait(done, limit)) return fail("no upgrade response within " + step_ms(limit) + " ms");
        if (*done) return fail(done->message());
        return {};
    }

    Result<std::string, AwaitFailure> send_and_await(std::string_view text, milliseconds limit) {
        std::optional<beast::error_code> done;
        ws_->text(true);
        ws_->async_write(asio::buffer(text.data(), text.size()),
                         [&](beast::error_code e, std::size_t) { done = e; });
        if (!wait(done, limit))
            return std::unexpected(AwaitFailure{
                false, "the frame could not be sent within " + step_ms(limit) + " ms"});
        if (*done) return std::unexpected(AwaitFailure{false, done->message()});
        return await_text(limit);
    }

    Result<std::string, AwaitFailure> await_text(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            std::optional<beast::error_code> done;
            buffer_.clear();
            ws_->async_read(buffer_, [&](beast::error_code e, std::size_t) { done = e; });
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (!wait(done, std::max(left, milliseconds(0))))
                return std::unexpected(
                    AwaitFailure{true, "no reply within " + step_ms(limit) + " ms"});
            if (*done == websocket::error::closed)
                return std::unexpected(
                    AwaitFailure{false, "the desktop closed the socket without answering"});
            if (*done == asio::error::eof || *done == beast::http::error::end_of_stream ||
                *done == asio::ssl::error::stream_truncated)
                return std::unexpected(AwaitFailure{false, "the socket ended without a reply"});
            if (*done) return std::unexpected(AwaitFailure{false, done->message()});
            if (ws_->got_text()) return beast::buffers_to_string(buffer_.data());
        }
    }

    // A close frame without a code, the peer's frames drained until its close
    // or the limit; then the socket goes. Never fails.
    void close_socket(milliseconds limit) {
        if (ws_->is_open()) {
            std::optional<beast::error_code> done;
            ws_->async_close(websocket::close_reason(), [&](beast::error_code e) { done = e; });
            (void)wait(done, limit);
        }
        abandon();
    }

  private:
    // Runs the loop until `done` is set or `limit` passes; on the limit the
    // socket is closed and the aborted operation waited for.
    bool wait(std::optional<beast::error_code>& done, milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                abandon();
                // Every operation on the closed socket ends at once, aborted;
                // its handler must run while `done` still lives.
                io_.restart();
                while (!done && io_.run_one() > 0) {
                }
                io_.restart();
                return false;
            }
            io_.restart();
            io_.run_one_for(left);
        }
        return true;
    }

    void abandon() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    asio::io_context& io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::unique_ptr<Verifier> verifier_;  // its address is the callback's argument
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
    beast::flat_buffer buffer_;
};

// Pinned to the issued leaf, ready for a first frame; errors prefixed by step.
Result<std::unique_ptr<PhoneClient>> open_phone_socket(asio::io_context& io,
                                                       const DiagnoseTarget& target,
                                                       const std::string& address) {
    auto client = std::make_unique<PhoneClient>(io, Verifier{.pinned = target.leaf_der});
    if (auto r = client->tcp_connect(address, target.port, target.timeout); !r)
        return fail("tcp: " + r.error());
    if (auto r = client->tls_connect(address, target.timeout); !r) return fail("tls: " + r.error());
    if (auto r = client->websocket_upgrade(address, target.port, target.timeout); !r)
        return fail("upgrade: " + r.error());
    return client;
}

std::string digest16(const std::string& hex) {
    return hex.substr(0, 16) + "\u2026";
}

// Layers 3 to 7 on one observed connection; true when the road goes on.
bool probe_unauthenticated(asio::io_context& io, const DiagnoseTarget& target,
                           const std::string& address, Layers& layers) {
    const auto seen = std::make_shared<SeenLeaf>();
    PhoneClient client(io, Verifier{.observe = seen});

    auto started = Clock::now();
    if (auto r = client.tcp_connect(address, target.port, target.timeout); !r) {
        push_layer(layers,
                   LayerState::fail(fmt::format("cannot open a socket to {}:{} \u2014 {}", address,
                                                target.port, r.error())),
                   "", Clock::now() - started);
        skip_remaining(layers, "there is no TCP connection to run this on");
        return false;
    }
    const auto took = Clock::now() - started;
    push_layer(layers, LayerState::ok(),
               fmt::format("connected to {}:{} in {} ms", address, target.port,
                           std::chrono::duration_cast<milliseconds>(took).count()),
               took);

    started = Clock::now();
    if (auto r = client.tls_connect(address, target.timeout); !r) {
        push_layer(layers, LayerState::fail("TLS did not complete: " + r.error()),
                   "the port answered TCP but is not speaking TLS, or refused the handshake",
                   Clock::now() - started);
        skip_remaining(layers, "TLS never completed");
        return false;
    }
    push_layer(layers, LayerState::ok(), "completed, " + client.tls_version(),
               Clock::now() - started);

    started = Clock::now();
    std::optional<Bytes> wire;
    {
        std::lock_guard lock(seen->mutex);
        wire = seen->der;
    }
    if (!wire) {
        push_layer(layers, LayerState::fail("TLS completed but no certificate was recorded"), "",
                   Clock::now() - started);
        skip_remaining(layers, "the served certificate could not be identified");
        return false;
    }
    const std::string wire_hex = util::sha256_hex(*wire);
    const std::string issued_hex = util::sha256_hex(target.leaf_der);
    const std::string ca_hex = util::sha256_hex(target.ca_der);
    std::vector<std::string> problems;
    if (*wire != target.leaf_der)
        problems.push_back(fmt::format(
            "the leaf on the wire (sha256 {}) is not the leaf this desktop issued (sha256 {}) "
            "\u2014 either another process holds this port or the server is serving a stale "
            "identity",
            digest16(wire_hex), digest16(issued_hex)));
    if (ca_hex != target.fingerprint)
        problems.push_back(fmt::format(
            "the CA the QR hands out hashes to {} but the advertised fingerprint is {} \u2014 the "
            "phone will pin an authority the desktop is not serving under",
            digest16(ca_hex), digest16(target.fingerprint)));
    if (!problems.empty()) {
        push_layer(layers, LayerState::fail(fmt::format("{}", fmt::join(problems, "; "))),
                   fmt::format("wire leaf {}, CA {}", digest16(wire_hex), digest16(ca_hex)),
                   Clock::now() - started);
        skip_remaining(layers, "the phone would refuse this certificate before sending a frame");
        return false;
    }
    push_layer(
        layers, LayerState::ok(),
        fmt::format("leaf sha256 {}, issued under CA {}", digest16(wire_hex), digest16(ca_hex)),
        Clock::now() - started);

    started = Clock::now();
    if (auto r = client.websocket_upgrade(address, target.port, target.timeout); !r) {
        push_layer(
            layers, LayerState::fail("the upgrade was refused: " + r.error()),
            "TLS is up but nothing on this port speaks WebSocket \u2014 this is the shape of "
            "pointing the phone at the ceremony port instead of the command port",
            Clock::now() - started);
        skip_remaining(layers, "there is no WebSocket to run this on");
        return false;
    }
    push_layer(layers, LayerState::ok(), "upgraded to WebSocket", Clock::now() - started);

    started = Clock::now();
    const auto reply = client.send_and_await(PROBE_FRAME, target.timeout);
    bool left_open = false;
    if (reply) {
        const auto after = client.await_text(GATE_CLOSE_WAIT);
        left_open = after.has_value() || after.error().timed_out;
    }
    client.close_socket(target.timeout);
    if (!reply) {
        push_layer(layers,
                   LayerState::fail("the invalid frame drew no refusal: " + reply.error().text),
                   "silence is not a refusal \u2014 a phone in this state waits forever",
                   Clock::now() - started);
        skip_remaining(layers, "the handshake gate could not be shown to work");
        return false;
    }
    if (is_acceptance(*reply)) {
        push_layer(layers, LayerState::fail("an invalid handshake was ACCEPTED: " + *reply),
                   "the gate is open \u2014 an unauthenticated peer reached past the handshake",
                   Clock::now() - started);
        skip_remaining(layers, "the handshake gate is not enforcing");
        return false;
    }
    push_layer(layers, LayerState::ok(),
               fmt::format("gate refused it with {} and {} the socket",
                           std::string(text::trim(*reply)), left_open ? "left open" : "closed"),
               Clock::now() - started);
    return true;
}

// The PAIRED reply's failure, first one wins; or the device id and token.
Result<std::pair<std::string, std::string>> read_paired(
    const Result<std::string, AwaitFailure>& reply) {
    if (!reply) return fail("the pairing offer drew no reply: " + reply.error().text);
    const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (parsed.is_discarded())
        return fail("the pairing reply was not JSON: " + std::string(text::trim(*reply)));
    const auto text_member = [&](const char* name) -> std::string {
        if (!parsed.is_object()) return "";
        const auto found = parsed.find(name);
        return found != parsed.end() && found->is_string() ? found->get<std::string>() : "";
    };
    const bool paired = parsed.is_object() && parsed.contains("type") &&
                        parsed["type"].is_string() && parsed["type"] == "PAIRED";
    if (!paired) return fail("a valid offer was refused: " + std::string(text::trim(*reply)));
    std::string device_id = text_member("deviceId");
    std::string token = text_member("token");
    if (device_id.empty()) return fail("PAIRED carried no deviceId the phone could read");
    if (token.empty()) return fail("PAIRED carried no token the phone could read");
    return std::pair(std::move(device_id), std::move(token));
}

// Layers 8 to 10 and the clean-up.
void probe_pairing(asio::io_context& io, const DiagnoseTarget& target, const std::string& address,
                   Layers& layers, SelfTestCleanup& cleanup, const db::Db& db) {
    auto started = Clock::now();
    const auto offer =
        db.with([&](db::Connection& conn) { return pairing::create_offer(conn, util::now_ms()); });
    if (!offer) {
        push_layer(layers, LayerState::fail("could not mint a pairing offer: " + offer.error()), "",
                   Clock::now() - started);
        skip_remaining(layers, "no pairing offer exists to redeem");
        return;
    }
    cleanup.pairing_id = offer->pairing_id;

    Result<std::pair<std::string, std::string>> issued = fail("");
    if (auto socket = open_phone_socket(io, target, address); !socket) {
        issued = fail("could not open a socket to pair on: " + socket.error());
    } else {
        const auto reply = (*socket)->send_and_await(pair_frame(offer->secret), target.timeout);
        (*socket)->close_socket(target.timeout);
        issued = read_paired(reply);
    }
    if (!issued) {
        push_layer(layers, LayerState::fail(issued.error()), "", Clock::now() - started);
        skip_remaining(layers, "no device identity was issued");
        cleanup_self_test(db, offer->pairing_id, std::nullopt, std::nullopt, cleanup);
        return;
    }
    const auto& [device_id, token] = *issued;
    push_layer(layers, LayerState::ok(),
               fmt::format("redeemed into device {} with a token", device_id),
               Clock::now() - started);

    started = Clock::now();
    auto socket = open_phone_socket(io, target, address);
    if (!socket) {
        push_layer(layers,
                   LayerState::fail("could not reconnect to authenticate: " + socket.error()), "",
                   Clock::now() - started);
        skip_remaining(layers, "there is no authenticated connection");
        cleanup_self_test(db, offer->pairing_id, device_id, token, cleanup);
        return;
    }
    PhoneClient& client = **socket;
    const auto authed = client.send_and_await(auth_frame(device_id, token), target.timeout);
    if (!authed || authed->find("AUTHED") == std::string::npos) {
        if (!authed)
            push_layer(layers,
                       LayerState::fail("no answer to the credential: " + authed.error().text), "",
                       Clock::now() - started);
        else
            push_layer(layers,
                       LayerState::fail("the freshly issued token was refused: " +
                                        std::string(text::trim(*authed))),
                       "pairing succeeded and authentication did not \u2014 the credential the "
                       "phone stores is not the one the desktop will accept",
                       Clock::now() - started);
        skip_remaining(layers, "the connection is not authenticated");
        client.close_socket(target.timeout);
        cleanup_self_test(db, offer->pairing_id, device_id, token, cleanup);
        return;
    }
    push_layer(layers, LayerState::ok(), "the issued token was accepted", Clock::now() - started);

    started = Clock::now();
    const auto welcome = client.send_and_await(hello_envelope(device_id), target.timeout);
    client.close_socket(target.timeout);
    if (!welcome)
        push_layer(layers, LayerState::fail("HELLO drew no reply: " + welcome.error().text), "",
                   Clock::now() - started);
    else
        check_welcome(layers, *welcome, Clock::now() - started);
    cleanup_self_test(db, offer->pairing_id, device_id, token, cleanup);
}

}  // namespace

void probe_phone_path(const DiagnoseTarget& target, const std::string& address, Layers& layers,
                      SelfTestCleanup& cleanup, const db::Db& db) {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        skip_remaining(layers, std::string("no async runtime could be built: ") + e.what());
        return;
    }
    if (!probe_unauthenticated(*io, target, address, layers)) return;
    if (!target.include_pairing) {
        skip_remaining(layers, "the pairing self-test was not requested");
        return;
    }
    probe_pairing(*io, target, address, layers, cleanup, db);
}

}  // namespace kyv::mobile::diagnostics
