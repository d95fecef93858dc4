// The phone-path self-test's network layers (3 to 10) and the client steps
// beneath them: the TLS WebSocket client (net/websocket_client.hpp), every
// step bounded by its time-out (a step that runs out closes the socket, so
// nothing is left pending). See diagnostics.hpp.
//
// Verifiers. Both replace certificate-chain verification only: the TLS
// handshake still checks the server's handshake signature against the served
// certificate's key, so the server proves it holds that key. Observe records
// the served end-entity certificate and accepts anything; Pinned accepts only
// the exact DER of the leaf this desktop issued ("served leaf is not the
// pinned leaf"). No SNI is sent for an IP literal.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mobile/diagnostics.hpp"
#include "mobile/pairing.hpp"
#include "net/websocket_client.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace kyv::mobile::diagnostics {
namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using FailureKind = net::WebSocketFailure::Kind;

// Incoming messages above this are a read error, not memory spent.
constexpr std::size_t kProbeMessageLimit = 1024 * 1024;

// What the verifiers saw in a handshake (on the probing thread).
struct Verdict {
    // Stays empty until the judge has been called, so layer 5 tests for it before comparing
    // anything.
    std::optional<Bytes> seen_leaf;  // Observe: the served leaf
    // Read only after a failed handshake, to tell a refused pin from other TLS errors.
    bool pin_refused = false;        // Pinned: the served leaf was not the pinned one
};

// Why a wait for a text frame ended without one.
struct AwaitFailure {
    // True only when await_text reaches its deadline. A send that runs out of time leaves it false
    // and says so in the text alone, so the gate check can read true as "the socket was still
    // open".
    bool timed_out = false;
    std::string text;
};

// Applies host name rules by counting the characters of the current label: 1 to 253 in total,
// labels of 1 to 63 letters, digits or hyphens, and no hyphen at either end of a label.
// "my-pc.local" passes; "a..b" and "-pc" do not.
bool usable_server_name(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            // The empty-label test must come first: with a dot at index 0 the label count is 0, so
            // name[i - 1] is never read out of range.
            if (label == 0 || name[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // The count goes up only once the character has passed the other tests. The 63rd character
        // of a label makes it 63 and passes; the 64th makes it 64 and fails.
        if (!letter || (label == 0 && c == '-') || ++label > 63) return false;
    }
    // The loop checks for a closing hyphen only at a dot, so the last label is checked here: "pc-"
    // is refused. A single trailing dot, as in "pc.", is accepted.
    return name.back() != '-';
}

// Gives the digits only, and callers add the unit: the default 5 s limit reads "5000".
std::string step_ms(milliseconds limit) {
    return std::to_string(limit.count());
}

// One phone connection: TCP, then TLS with its verifier, then WebSocket.
class PhoneClient {
  public:
    // Observe: records the served leaf in the verdict and accepts it.
    static std::unique_ptr<PhoneClient> observing() {
        // Shared between the client and the judge, so what the judge writes during the handshake
        // can be read through verdict() afterwards. The judge is stored in a std::function, which
        // needs a copyable callable; a unique_ptr capture would not compile.
        auto verdict = std::make_shared<Verdict>();
        auto judge = [verdict](std::span<const unsigned char> der) {
            // The span only views the certificate's bytes, so they are copied to outlast the
            // callback.
            verdict->seen_leaf = Bytes(der.begin(), der.end());
            return true;
        };
        // The constructor is private, which std::make_unique could not call.
        return std::unique_ptr<PhoneClient>(new PhoneClient(verdict, std::move(judge)));
    }

    // Pinned: accepts only `leaf`.
    static std::unique_ptr<PhoneClient> pinned(Bytes leaf) {
        auto verdict = std::make_shared<Verdict>();
        auto judge = [verdict, leaf = std::move(leaf)](std::span<const unsigned char> der) {
            // Compares the whole certificate byte for byte, so a different certificate for the
            // same key is refused too. The empty test keeps an empty certificate from matching an
            // empty issued leaf.
            if (!der.empty() && std::ranges::equal(der, leaf)) return true;
            verdict->pin_refused = true;
            return false;
        };
        return std::unique_ptr<PhoneClient>(new PhoneClient(verdict, std::move(judge)));
    }

    const Verdict& verdict() const { return *verdict_; }

    // The first of three steps that must run in the order tcp_connect, tls_connect,
    // websocket_upgrade. Each turns the socket's failure kind into the text the report shows and
    // passes on the library's message for kinds it does not name.
    Result<void> tcp_connect(const std::string& address, std::uint16_t port, milliseconds limit) {
        const auto done = ws_.connect(address, port, limit);
        if (done) return {};
        if (done.error().kind == FailureKind::NotAnAddress)
            return fail(fmt::format("`{}:{}` is not an address", address, port));
        if (done.error().kind == FailureKind::TimedOut)
            return fail("no answer within " + step_ms(limit) + " ms");
        return fail(done.error().message);
    }

    Result<void> tls_connect(const std::string& address, milliseconds limit) {
        // IP literals are let through before the name rules apply, because an IPv6 address such as
        // fe80::1 would fail them on its colons. A bad name is refused here, before the handshake
        // starts.
        if (!net::WebSocketClient::is_ip_address(address) && !usable_server_name(address))
            return fail(fmt::format("`{}` is not a usable server name", address));
        const auto done = ws_.handshake(address, limit);
        if (done) return {};
        if (done.error().kind == FailureKind::TimedOut)
            return fail("TLS did not complete within " + step_ms(limit) + " ms");
        // Must come before the general message: a refused pin also ends as an ordinary handshake
        // failure, whose library text would hide the real reason.
        if (verdict_->pin_refused) return fail("served leaf is not the pinned leaf");
        return fail(done.error().message);
    }

    // "TLSv1_3", "TLSv1_2", or "unknown version".
    std::string tls_version() const {
        std::string version = ws_.tls_version();
        if (version != "TLSv1.3" && version != "TLSv1.2") return "unknown version";
        // Index 5 is the dot in both accepted strings: "TLSv1.3" becomes "TLSv1_3". The test above
        // guarantees that length and shape.
        version[5] = '_';
        return version;
    }

    Result<void> websocket_upgrade(const std::string& address, std::uint16_t port,
                                   milliseconds limit) {
        const auto done = ws_.upgrade(fmt::format("{}:{}", address, port), "/", limit);
        if (done) return {};
        if (done.error().kind == FailureKind::TimedOut)
            return fail("no upgrade response within " + step_ms(limit) + " ms");
        return fail(done.error().message);
    }

    // The send and the wait each get the full limit, so with 5000 ms one call can take about 10 s
    // before it gives up.
    Result<std::string, AwaitFailure> send_and_await(std::string_view text, milliseconds limit) {
        const auto sent = ws_.send(text, true, limit);
        if (!sent && sent.error().kind == FailureKind::TimedOut)
            return std::unexpected(AwaitFailure{
                false, "the frame could not be sent within " + step_ms(limit) + " ms"});
        if (!sent) return std::unexpected(AwaitFailure{false, sent.error().message});
        return await_text(limit);
    }

    Result<std::string, AwaitFailure> await_text(milliseconds limit) {
        // Fixed once for the whole wait, so a peer that keeps sending non-text messages cannot
        // extend it.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            // The remaining time turns negative once the deadline has passed, for example -3 ms
            // after a late non-text message, and is raised to 0 before it reaches the read.
            auto message = ws_.read(std::max(left, milliseconds(0)));
            if (message) {
                if (message->text) return std::move(message->data);
                // A message that is not text is dropped and the wait goes on with whatever time is
                // left.
                continue;
            }
            switch (message.error().kind) {
                case FailureKind::TimedOut:
                    // Gives the socket up after a time-out, so this connection is finished for
                    // further frames. Callers still call close_socket afterwards, which therefore
                    // has to accept an abandoned socket.
                    ws_.abandon();
                    return std::unexpected(
                        AwaitFailure{true, "no reply within " + step_ms(limit) + " ms"});
                case FailureKind::Closed:
                    return std::unexpected(
                        AwaitFailure{false, "the desktop closed the socket without answering"});
                case FailureKind::Ended:
                    return std::unexpected(AwaitFailure{false, "the socket ended without a reply"});
                // Covers the remaining read errors, among them a message above kProbeMessageLimit.
                default:
                    return std::unexpected(AwaitFailure{false, message.error().message});
            }
        }
    }

    // A close frame without a code, the peer's frames drained until its close
    // or the limit; then the socket goes. Never fails.
    void close_socket(milliseconds limit) { ws_.close(limit); }

  private:
    PhoneClient(std::shared_ptr<Verdict> verdict,
                std::function<bool(std::span<const unsigned char>)> judge)
        : verdict_(std::move(verdict)),
          ws_(net::WebSocketClient::tls({.judge_leaf = std::move(judge)}, kProbeMessageLimit)) {}

    // Declared before ws_, so it is initialised first and destroyed last. The judge inside ws_
    // holds its own reference as well.
    std::shared_ptr<Verdict> verdict_;
    net::WebSocketClient ws_;
};

// A client, or why none could be made (the system gave no event loop or TLS
// context: no descriptors or memory left).
template <class Make>
Result<std::unique_ptr<PhoneClient>> new_client(Make make) {
    // Building the client can throw, while the probe reports through Result. Catching here turns
    // the exception into a reason that can go into a layer record.
    try {
        return make();
    } catch (const std::exception& e) {
        return fail(std::string("no async runtime could be built: ") + e.what());
    }
}

// Pinned to the issued leaf, ready for a first frame; errors prefixed by step.
Result<std::unique_ptr<PhoneClient>> open_phone_socket(const DiagnoseTarget& target,
                                                       const std::string& address) {
    // The leaf is copied rather than moved, because the target is const and a second pinned
    // connection needs it again. A failure to build the client is passed on without a step prefix.
    auto client = TRY(new_client([&] { return PhoneClient::pinned(target.leaf_der); }));
    // The prefixes nest with the caller's text: a time-out while pairing reads "could not open a
    // socket to pair on: tcp: no answer within 5000 ms". An early return destroys the client and
    // its socket with it.
    if (auto r = client->tcp_connect(address, target.port, target.timeout); !r)
        return fail("tcp: " + r.error());
    if (auto r = client->tls_connect(address, target.timeout); !r) return fail("tls: " + r.error());
    if (auto r = client->websocket_upgrade(address, target.port, target.timeout); !r)
        return fail("upgrade: " + r.error());
    return client;
}

// Shortens a digest for messages only: 16 hex digits stand for its first 8 bytes. Comparisons use
// the full values, so two different digests could look alike in a report and still be told apart.
std::string digest16(const std::string& hex) {
    return hex.substr(0, 16) + "\u2026";
}

// Layers 3 to 7 on one observed connection; true when the road goes on.
bool probe_unauthenticated(const DiagnoseTarget& target, const std::string& address,
                           Layers& layers) {
    // The client observes instead of pinning, so that a wrong certificate still gets through TLS
    // and is named by the identity layer rather than showing up as a failed handshake.
    auto made = new_client([] { return PhoneClient::observing(); });
    if (!made) {
        // No FAIL is recorded here, since nothing about the phone path was tried: the remaining
        // layers are all SKIPPED and carry the reason.
        skip_remaining(layers, made.error());
        return false;
    }
    // Only a reference; `made` owns the client until the function returns, so early returns need
    // no explicit close.
    PhoneClient& client = **made;

    auto started = Clock::now();
    if (auto r = client.tcp_connect(address, target.port, target.timeout); !r) {
        push_layer(layers,
                   LayerState::fail(fmt::format("cannot open a socket to {}:{} \u2014 {}", address,
                                                target.port, r.error())),
                   "", Clock::now() - started);
        skip_remaining(layers, "there is no TCP connection to run this on");
        return false;
    }
    // Measured once, so the milliseconds in the detail and the record's own time come from the
    // same value.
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
    // Refers into the client's verdict, so it is valid only while the client lives.
    const std::optional<Bytes>& wire = client.verdict().seen_leaf;
    if (!wire) {
        push_layer(layers, LayerState::fail("TLS completed but no certificate was recorded"), "",
                   Clock::now() - started);
        skip_remaining(layers, "the served certificate could not be identified");
        return false;
    }
    const std::string wire_hex = util::sha256_hex(*wire);
    const std::string issued_hex = util::sha256_hex(target.leaf_der);
    const std::string ca_hex = util::sha256_hex(target.ca_der);
    // Both checks always run, so a single record can carry both problems, joined by "; ".
    std::vector<std::string> problems;
    // The leaf is compared by its bytes; the hashes above serve only the messages.
    if (*wire != target.leaf_der)
        problems.push_back(fmt::format(
            "the leaf on the wire (sha256 {}) is not the leaf this desktop issued (sha256 {}) "
            "\u2014 either another process holds this port or the server is serving a stale "
            "identity",
            digest16(wire_hex), digest16(issued_hex)));
    // Compares two values held by the desktop; the CA is not read from the connection. They are
    // compared as text, so the advertised fingerprint must be written exactly as sha256_hex writes
    // it.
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
    // Any text reply ends this first wait, refusal or not; is_acceptance judges it further down.
    const auto reply = client.send_and_await(kProbeFrame, target.timeout);
    bool left_open = false;
    if (reply) {
        const auto after = client.await_text(kGateCloseWait);
        // Another text frame or a full 1500 ms of silence counts as left open, and every other end
        // of the wait as closed. This affects only the wording of the detail: a refusal passes the
        // layer either way.
        left_open = after.has_value() || after.error().timed_out;
    }
    // Closed before the verdict so that all three outcomes below share the one close. The reply is
    // already held as a string and does not depend on the socket.
    client.close_socket(target.timeout);
    if (!reply) {
        push_layer(layers,
                   LayerState::fail("the invalid frame drew no refusal: " + reply.error().text),
                   "silence is not a refusal \u2014 a phone in this state waits forever",
                   Clock::now() - started);
        skip_remaining(layers, "the handshake gate could not be shown to work");
        return false;
    }
    // Needs a reply, so the silent case has returned already. An unrecognised reply counts as an
    // acceptance, so a new kind of refusal must be added to is_acceptance or a working gate will
    // fail here.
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

// The PAIRED reply's failure, or the device id and token.
Result<std::pair<std::string, std::string>> read_paired(
    const Result<std::string, AwaitFailure>& reply) {
    if (!reply) return fail("the pairing offer drew no reply: " + reply.error().text);
    return read_paired_reply(*reply);
}

// Layers 8 to 10 and the clean-up.
void probe_pairing(const DiagnoseTarget& target, const std::string& address, Layers& layers,
                   SelfTestCleanup& cleanup, const db::Db& db) {
    // The pairing time covers minting the offer, opening the socket, redeeming the offer and
    // closing.
    auto started = Clock::now();
    // The database lock is held for the minting alone, not for the network steps that follow. If
    // minting fails there is nothing to clean up, so that path returns without cleanup_self_test.
    const auto offer =
        db.with([&](db::Connection& conn) { return pairing::create_offer(conn, util::now_ms()); });
    if (!offer) {
        push_layer(layers, LayerState::fail("could not mint a pairing offer: " + offer.error()), "",
                   Clock::now() - started);
        skip_remaining(layers, "no pairing offer exists to redeem");
        return;
    }
    // Set as soon as the offer exists, so the report names it on every later path;
    // cleanup_self_test leaves this field to its caller.
    cleanup.pairing_id = offer->pairing_id;

    // The empty error only initialises the variable; one of the two branches below always replaces
    // it.
    Result<std::pair<std::string, std::string>> issued = fail("");
    // The socket lives only for this if/else, so the pairing connection is gone before the next
    // one opens and the token has to prove itself on a fresh connection.
    if (auto socket = open_phone_socket(target, address); !socket) {
        issued = fail("could not open a socket to pair on: " + socket.error());
    } else {
        const auto reply = (*socket)->send_and_await(pair_frame(offer->secret), target.timeout);
        (*socket)->close_socket(target.timeout);
        issued = read_paired(reply);
    }
    if (!issued) {
        push_layer(layers, LayerState::fail(issued.error()), "", Clock::now() - started);
        skip_remaining(layers, "no device identity was issued");
        // No ids are passed even though the desktop may have redeemed the offer before the reply
        // failed; the clean-up then has only the pairing id to find the device by.
        cleanup_self_test(db, offer->pairing_id, std::nullopt, std::nullopt, cleanup);
        return;
    }
    // These are references into `issued`, which must stay alive and unchanged until the last
    // clean-up call.
    const auto& [device_id, token] = *issued;
    // The detail names the device but leaves the token itself out, so the credential does not end
    // up in the report.
    push_layer(layers, LayerState::ok(),
               fmt::format("redeemed into device {} with a token", device_id),
               Clock::now() - started);

    started = Clock::now();
    auto socket = open_phone_socket(target, address);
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
    // Looks for the word anywhere in the reply without parsing it. An UNAUTHORIZED refusal does
    // not contain "AUTHED", so it takes the failure branch.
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
        // Runs after the last use of the credential, because it revokes the device that the steps
        // above rely on.
        cleanup_self_test(db, offer->pairing_id, device_id, token, cleanup);
        return;
    }
    push_layer(layers, LayerState::ok(), "the issued token was accepted", Clock::now() - started);

    started = Clock::now();
    // Sent on the connection that has just authenticated; a new socket would have to present the
    // token again first.
    const auto welcome = client.send_and_await(hello_envelope(device_id), target.timeout);
    client.close_socket(target.timeout);
    // Either branch appends exactly one record, the tenth, so no skip_remaining is needed after
    // it.
    if (!welcome)
        push_layer(layers, LayerState::fail("HELLO drew no reply: " + welcome.error().text), "",
                   Clock::now() - started);
    else
        check_welcome(layers, *welcome, Clock::now() - started);
    // Reached whether SESSION passed or failed, so a refused HELLO does not leave the test device
    // paired.
    cleanup_self_test(db, offer->pairing_id, device_id, token, cleanup);
}

}  // namespace

void probe_phone_path(const DiagnoseTarget& target, const std::string& address, Layers& layers,
                      SelfTestCleanup& cleanup, const db::Db& db) {
    // Every false return has already filled the list with SKIPPED records, so nothing is left to
    // add here.
    if (!probe_unauthenticated(target, address, layers)) return;
    if (!target.include_pairing) {
        // Seven records exist at this point and the last three are filled in as SKIPPED. No offer
        // has been minted, so no clean-up is due.
        skip_remaining(layers, "the pairing self-test was not requested");
        return;
    }
    probe_pairing(target, address, layers, cleanup, db);
}

}  // namespace kyv::mobile::diagnostics
