// The phone-path self-test against the real command server (TLS on
// 127.0.0.1, the desktop's own certificates, a fake bridge) and against
// stand-in servers on the same certificate core: a TLS echo, a server that
// accepts anything, another identity, one that loses the PAIRED reply. The
// advisories run in a network of the test's own, where loopback holds the
// addresses probed. The verdict's rules and the phone's readings of the
// replies are tables.
#include "mobile/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/own_network.hpp"
#include "fixtures/phone_db.hpp"
#include "fixtures/stub_bridge.hpp"
#include "fixtures/temp_db.hpp"
#include "mobile/events.hpp"
#include "mobile/native_app.hpp"
#include "mobile/pairing.hpp"
#include "net/http_server.hpp"
#include "remote/bridge.hpp"
#include "remote/server.hpp"
#include "shell/app.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace kyv::mobile::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The resolver of a desktop whose host name resolves to `held`.
remote::commands::Resolver holding(std::vector<std::string> held) {
    // The list is captured by value, so the resolver outlives the caller's vector. The host name
    // asked for is ignored.
    return [held](const std::string&) { return held; };
}

// The first 16 hex digits, 8 bytes of the SHA-256, followed by an ellipsis: the short form in
// which the certificate layer prints a hash.
std::string prefix16(const std::vector<unsigned char>& der) {
    return util::sha256_hex(der).substr(0, 16) + "\u2026";
}

class DiagnoseTest : public ::testing::Test {
  protected:
    // Port 0 lets the system choose a free port, so tests do not collide; `target()` reads the
    // chosen port back from the handle.
    void start_server(const std::string& bind = "127.0.0.1") {
        auto started =
            remote::server::start(identity_, server_db_, {bind, 0}, {}, app_.handle(),
                                  std::make_shared<testing::StubBridge>(), mobile::native_app());
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
    }
    // A stand-in on 127.0.0.1 serving `identity` (this desktop's by default).
    void stand_in(net::HttpHandlers handlers,
                  const remote::ca::ServerIdentity* identity = nullptr) {
        stand_in_listen(net::HttpServer::listen(options(identity), std::move(handlers)));
    }
    void stand_in(net::ExchangeHandlers handlers) {
        stand_in_listen(net::HttpServer::listen(options(nullptr), std::move(handlers)));
    }
    // A WebSocket stand-in whose every text message goes to `answer`.
    void websocket_stand_in(
        std::function<void(const std::shared_ptr<net::WebSocket>&, const std::string&)> answer) {
        // Each request is upgraded without a look at its path or headers. `answer` is copied into
        // the head handler and again into each socket's message handler, because both outlive this
        // function's parameter.
        net::HttpHandlers handlers;
        handlers.head = [answer](const net::HttpRequest&) {
            net::WebSocketHandlers ws;
            ws.message = [answer](const std::shared_ptr<net::WebSocket>& socket,
                                  std::string message, bool) { answer(socket, message); };
            return net::HeadVerdict::upgrade(std::move(ws), "", false);
        };
        stand_in(std::move(handlers));
    }

    DiagnoseTarget target(std::optional<std::string> address = "127.0.0.1") const {
        DiagnoseTarget t = target_for(server_ ? server_->port() : stand_in_->port(), identity_);
        t.address = std::move(address);
        return t;
    }
    // The resolver reports one LAN address that is not on this machine. The probe still goes to
    // the address in the target, by default loopback.
    DiagnoseReport diagnose(const DiagnoseTarget& t) {
        return run(diag_db_, t, holding({"192.168.1.9"}));
    }
    std::int64_t count(std::string_view sql) {
        return diag_db_.with([&](db::Connection& conn) { return testing::int_of(conn, sql); });
    }

    // Declaration order matters: the databases and the identity are made from `temp_`, and the
    // running servers come last, so they are destroyed before the databases, identity and app they
    // were started with.
    testing::SchemaDb temp_;
    db::Db server_db_{testing::phone_db(temp_)};
    db::Db diag_db_{testing::phone_db(temp_)};
    remote::ca::ServerIdentity identity_ =
        *remote::ca::load_or_create(temp_.dir() / "identity", {"127.0.0.1"});
    shell::App app_ = *shell::Builder().build({});
    std::optional<remote::server::ServerHandle> server_;
    std::optional<net::HttpServer> stand_in_;

  private:
    // A null identity means this desktop's own. Serving another leaf lets a test put a foreign
    // certificate on the port while the rest of the TLS setup stays the same.
    net::HttpServerOptions options(const remote::ca::ServerIdentity* identity) const {
        const auto& served = identity ? *identity : identity_;
        net::HttpServerOptions o;
        o.tls = net::TlsCertificate{served.leaf_der, served.leaf_key_der};
        return o;
    }
    void stand_in_listen(Result<net::HttpServer> listening) {
        ASSERT_TRUE(listening) << listening.error();
        stand_in_.emplace(std::move(*listening));
        stand_in_->serve();
    }
};

TEST_F(DiagnoseTest, AHealthyDesktopPassesEveryLayerAndLeavesNoCredential) {
    start_server();
    const DiagnoseReport report = diagnose(target());
    const std::string port = std::to_string(server_->port());
    EXPECT_EQ(report.target, "127.0.0.1:" + port);
    EXPECT_EQ(report.verdict, "Healthy: a phone can reach 127.0.0.1:" + port +
                                  ", pair, authenticate and open a session.");
    EXPECT_EQ(report.failed_at, std::nullopt);
    EXPECT_EQ(report.addresses, (std::vector<std::string>{"192.168.1.9", "127.0.0.1"}));
    ASSERT_EQ(report.layers.size(), 10u);
    for (const auto& layer : report.layers)
        EXPECT_EQ(layer.state.kind, LayerState::Kind::Ok)
            << layer.layer << ": " << layer.state.text;
    const std::string device = report.cleanup.device_id.value_or("");
    ASSERT_FALSE(device.empty());
    // One regular expression for each layer, in layer order. The whole detail has to match, so
    // braces and parentheses meant literally are escaped, and only the connect time is left open
    // as digits.
    const std::vector<std::string> details{
        "probing 127.0.0.1 of 2: 192.168.1.9, 127.0.0.1",
        "port " + port + " is held by a listener",
        "connected to 127.0.0.1:" + port + " in \\d+ ms",
        "completed, TLSv1_3",
        "leaf sha256 " + prefix16(identity_.leaf_der) + ", issued under CA " +
            prefix16(identity_.ca_der),
        "upgraded to WebSocket",
        R"(gate refused it with \{"p":1,"t":"Error","code":"Unauthenticated"\} and closed the socket)",
        "redeemed into device " + device + " with a token",
        "the issued token was accepted",
        "WELCOME with a readable sessionId \\(64 chars\\)"};
    for (std::size_t i = 0; i < details.size(); ++i)
        EXPECT_TRUE(std::regex_match(report.layers[i].detail, std::regex(details[i])))
            << report.layers[i].layer << ": " << report.layers[i].detail;

    // Written through ordered JSON and compared as a string, so key order is checked too. One
    // session ended, the one HELLO opened, and no capability was revoked.
    nlohmann::ordered_json cleanup = report.cleanup;
    EXPECT_EQ(cleanup.dump(),
              R"({"pairingId":")" + report.cleanup.pairing_id.value_or("") + R"(","deviceId":")" +
                  device +
                  R"(","offerClosed":true,"deviceRevoked":true,"capabilitiesRevoked":0,)"
                  R"("sessionsEnded":1,"credentialProvenDead":true})");
    // The probe frame is the server's one refusal; the device is gone.
    EXPECT_EQ(server_->rejections(), 1u);
    // Asks the database itself instead of trusting the report: no device is left unrevoked and no
    // offer is left open.
    EXPECT_EQ(count("SELECT count(*) FROM remote_devices WHERE revoked_at IS NULL"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mobile_pairings WHERE state = 'OPEN'"), 0);
    const auto events =
        diag_db_.with([](db::Connection& conn) { return *events::recent(conn, 10); });
    // Kind and detail are joined for comparison. The match asks for a superset because the run
    // logs other events as well, and it does not fix their order.
    std::vector<std::string> seen;
    for (const auto& e : events) seen.push_back(e.event + " " + e.detail);
    EXPECT_THAT(seen,
                ::testing::IsSupersetOf({"DEVICE_REVOKED SELF_TEST", "SESSION_OPENED HELLO"}));
}

TEST_F(DiagnoseTest, WithoutPairingNothingIsMintedAndThreeAreNotAttempted) {
    start_server();
    DiagnoseTarget t = target();
    // Pairing, authentication and session need a minted offer, so switching this off skips the
    // last three layers, indices 7 to 9, while the first seven still run.
    t.include_pairing = false;
    const DiagnoseReport report = diagnose(t);
    EXPECT_EQ(report.verdict, "Every layer that ran is healthy; 3 were not attempted.");
    ASSERT_EQ(report.layers.size(), 10u);
    for (std::size_t i = 7; i < 10; ++i)
        EXPECT_EQ(report.layers[i].state.text, "the pairing self-test was not requested");
    // Absent ids appear as JSON null rather than being left out, and a skipped layer carries its
    // reason under `because` with an empty detail. The dump and the key list also fix the order of
    // the fields.
    nlohmann::ordered_json json = report;
    EXPECT_EQ(json["cleanup"]["pairingId"], nullptr);
    EXPECT_EQ(json["cleanup"]["deviceId"], nullptr);
    EXPECT_EQ(json["layers"][9].dump(),
              R"({"layer":"SESSION","label":"Session","state":"SKIPPED",)"
              R"("because":"the pairing self-test was not requested","detail":"","tookMs":0})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"target", "addresses", "layers", "failedAt",
                                              "advisories", "verdict", "cleanup"}));
    // Without the pairing step no offer row is written at all, not even one that is closed again.
    EXPECT_EQ(count("SELECT count(*) FROM mobile_pairings"), 0);
}

TEST_F(DiagnoseTest, AnAddressThatCannotBeProbedSkipsTheOtherNine) {
    start_server();
    struct Case {
        std::vector<std::string> held;
        std::optional<std::string> address;
        std::string reason;
        std::string because;
        std::string target_text;
    };
    const std::string port = std::to_string(server_->port());
    // In the first case an address is asked for that is not among those held. In the second none
    // is asked for and discovery finds only loopback, which is never picked on its own; the target
    // then prints a placeholder in place of the address.
    const Case cases[] = {
        {{"192.168.1.9"},
         "10.9.9.9",
         "`10.9.9.9` is not an address this desktop holds (it holds: 192.168.1.9, 127.0.0.1)",
         "the probe address is not one this desktop holds",
         "10.9.9.9:" + port},
        {{},
         std::nullopt,
         "this desktop has no non-loopback address, so no phone can reach it (discovered: "
         "127.0.0.1)",
         "there is no address to probe",
         "<no address>:" + port},
    };
    for (const Case& c : cases) {
        // Calls `run` directly because `diagnose` always supplies the same resolver, and here the
        // held addresses are what varies.
        const DiagnoseReport report = run(diag_db_, target(c.address), holding(c.held));
        EXPECT_EQ(report.target, c.target_text);
        EXPECT_EQ(report.failed_at, "LAN_ADDRESSES");
        EXPECT_EQ(report.verdict, "LAN address discovery failed: " + c.reason);
        ASSERT_EQ(report.layers.size(), 10u);
        // The failed first layer still lists what was discovered. Loopback is counted, so an empty
        // resolver result reads as one address.
        EXPECT_EQ(report.layers[0].detail, c.held.empty()
                                               ? "1 address(es): 127.0.0.1"
                                               : "2 address(es): 192.168.1.9, 127.0.0.1");
        // The other nine layers share one reason and have no detail and no elapsed time, which
        // shows they were not run.
        for (std::size_t i = 1; i < 10; ++i) {
            EXPECT_EQ(report.layers[i].state.kind, LayerState::Kind::Skipped);
            EXPECT_EQ(report.layers[i].state.text, c.because);
            EXPECT_EQ(report.layers[i].detail, "");
            EXPECT_EQ(report.layers[i].took_ms, 0u);
        }
        EXPECT_EQ(report.cleanup.pairing_id, std::nullopt);
    }
    EXPECT_EQ(server_->rejections(), 0u);  // nothing reached the port
}

TEST_F(DiagnoseTest, AdvisoriesNameCgnatAndLinkLocalAddresses) {
    // The addresses are assigned inside a network namespace of the test's own, so connecting to
    // them reaches the listener here and the machine's real interfaces are untouched.
    auto network = testing::OwnNetwork::enter(
        {"100.100.1.1/32", "169.254.3.4/32", "100.128.0.1/32", "169.253.0.1/32"});
    // Creating a namespace can be forbidden, as in some containers. That says nothing about the
    // code under test, so the test is skipped instead of failed.
    if (!network) GTEST_SKIP() << "no network namespace here: " << network.error();
    start_server("0.0.0.0");  // its thread lives in this network
    struct Case {
        std::string address;
        std::string advisory;  // empty: none
    };
    const Case cases[] = {
        {"100.100.1.1",
         "100.100.1.1 is a CGNAT/VPN address (100.64.0.0/10, the range Tailscale uses). A phone "
         "reaches it only from the same tunnel, and no ordinary LAN address was discovered \u2014 "
         "the desktop's certificate names only the addresses in this list."},
        {"169.254.3.4",
         "169.254.3.4 is a link-local address, which means that interface never got a DHCP "
         "lease. Nothing on the LAN can reach it."},
        {"100.128.0.1", ""},
        {"169.253.0.1", ""},
    };
    // Each probed address has to be in this list, or the first layer would refuse it as not held
    // and no connection would be tried.
    const auto held =
        holding({"192.168.1.9", "100.100.1.1", "169.254.3.4", "100.128.0.1", "169.253.0.1"});
    for (const Case& c : cases) {
        DiagnoseTarget t = target(c.address);
        t.include_pairing = false;
        const DiagnoseReport report = run(diag_db_, t, held);
        const std::string healthy = "Every layer that ran is healthy; 3 were not attempted.";
        if (c.advisory.empty()) {
            EXPECT_TRUE(report.advisories.empty()) << c.address;
            EXPECT_EQ(report.verdict, healthy);
        } else {
            EXPECT_EQ(report.advisories, std::vector<std::string>{c.advisory});
            // An advisory is a remark, not a failure: the healthy verdict stays and the advisory
            // is appended after NOTE.
            EXPECT_EQ(report.verdict, healthy + " NOTE: " + c.advisory);
        }
    }
}

TEST_F(DiagnoseTest, ATlsPortWithoutWebSocketFailsTheUpgrade) {
    net::ExchangeHandlers echo;
    // Waits for the blank line that ends an HTTP header block, giving nothing back until then, and
    // returns the request itself. TLS therefore completes, but what comes back is not an HTTP
    // response and the upgrade cannot succeed.
    echo.answer = [](std::string_view received) -> std::optional<std::string> {
        if (received.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
        return std::string(received);
    };
    stand_in(std::move(echo));
    const DiagnoseReport report = diagnose(target());
    ASSERT_EQ(report.layers.size(), 10u);
    // Layers 0 to 4, from the addresses to the certificate, do not depend on WebSocket and must
    // still pass, so the fault is placed at the upgrade and not earlier.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(report.layers[i].state.kind, LayerState::Kind::Ok) << report.layers[i].layer;
    EXPECT_EQ(report.failed_at, "WEBSOCKET_UPGRADE");
    EXPECT_THAT(report.layers[5].state.text, StartsWith("the upgrade was refused: "));
    EXPECT_THAT(report.layers[5].detail, HasSubstr("pointing the phone at the ceremony port"));
    // Layers after the break give the missing connection as their reason, so a single fault does
    // not read as several.
    EXPECT_EQ(report.layers[6].state.text, "there is no WebSocket to run this on");
}

TEST_F(DiagnoseTest, AServerThatAcceptsAnyFirstFrameFailsTheGate) {
    // The reply ignores what was sent, so the deliberately invalid first frame gets a normal
    // answer. The gate layer counts that as a failure and quotes the reply.
    websocket_stand_in([](const std::shared_ptr<net::WebSocket>& socket, const std::string&) {
        socket->send_text(R"({"type":"STATUS","ok":true})");
    });
    const DiagnoseReport report = diagnose(target());
    EXPECT_EQ(report.failed_at, "PROTOCOL_GATE");
    EXPECT_EQ(report.layers[6].state.text,
              R"(an invalid handshake was ACCEPTED: {"type":"STATUS","ok":true})");
    EXPECT_EQ(report.layers[7].state.text, "the handshake gate is not enforcing");
    // An offer is not minted against a server that accepts anything: the pairing layer is skipped
    // and the table stays empty.
    EXPECT_EQ(count("SELECT count(*) FROM mobile_pairings"), 0);
}

TEST_F(DiagnoseTest, ARefusalThatLeavesTheSocketOpenStillPassesTheGate) {
    // The same refusal goes to each message, so it meets both the gate's probe and the later
    // pairing frame. The first is the right outcome for the gate, the second a failure of pairing.
    websocket_stand_in([](const std::shared_ptr<net::WebSocket>& socket, const std::string&) {
        socket->send_text(R"({"type":"UNAUTHORIZED"})");  // and stays silent
    });
    const DiagnoseReport report = diagnose(target());
    EXPECT_EQ(report.layers[6].detail,
              R"(gate refused it with {"type":"UNAUTHORIZED"} and left open the socket)");
    // Having read the refusal, the gate waits for the socket to close before it reports that it
    // was left open. The lower bound of 1500 ms shows that wait, which this test has to sit
    // through.
    EXPECT_GE(report.layers[6].took_ms, 1500u);
    // The same refusal meets the offer; the offer is closed all the same.
    EXPECT_EQ(report.failed_at, "PAIRING");
    EXPECT_EQ(report.layers[7].state.text, R"(a valid offer was refused: {"type":"UNAUTHORIZED"})");
    // The offer was never redeemed, so no device exists to revoke. Closing the offer is enough for
    // the credential to count as dead.
    EXPECT_EQ(report.cleanup.device_id, std::nullopt);
    EXPECT_TRUE(report.cleanup.offer_closed);
    EXPECT_TRUE(report.cleanup.credential_proven_dead);
}

TEST_F(DiagnoseTest, AnotherIdentityOnThePortFailsWithBothProblems) {
    // A second identity for the same address, kept in another directory: the address fits but the
    // leaf differs, so only a comparison of hashes can tell the two apart.
    const auto other = *remote::ca::load_or_create(temp_.dir() / "other", {"127.0.0.1"});
    net::HttpHandlers nothing;
    nothing.head = [](const net::HttpRequest&) { return net::HeadVerdict::respond({}); };
    stand_in(std::move(nothing), &other);
    DiagnoseTarget t = target();
    // A fingerprint of 64 f's does not match the CA's hash, which adds a second problem to the
    // foreign leaf. Both have to appear in one message, joined by a semicolon, instead of the
    // first hiding the second.
    t.fingerprint = std::string(64, 'f');
    const DiagnoseReport report = diagnose(t);
    EXPECT_EQ(report.failed_at, "CERTIFICATE_IDENTITY");
    const std::string wire = prefix16(other.leaf_der);
    const std::string ca = prefix16(identity_.ca_der);
    EXPECT_EQ(report.layers[4].state.text,
              "the leaf on the wire (sha256 " + wire +
                  ") is not the leaf this desktop issued "
                  "(sha256 " +
                  prefix16(identity_.leaf_der) +
                  ") \u2014 either another process holds "
                  "this port or the server is serving a stale identity; the CA the QR hands out "
                  "hashes to " +
                  ca +
                  " but the advertised fingerprint is ffffffffffffffff\u2026 "
                  "\u2014 the phone will pin an authority the desktop is not serving under");
    // The detail gives the leaf seen on the wire and this desktop's CA; the expected leaf and the
    // advertised fingerprint appear in the failure text.
    EXPECT_EQ(report.layers[4].detail, "wire leaf " + wire + ", CA " + ca);
}

TEST_F(DiagnoseTest, APairedReplyThatIsLostStillHasItsDeviceRevoked) {
    websocket_stand_in(
        [this](const std::shared_ptr<net::WebSocket>& socket, const std::string& message) {
            // Parsing with exceptions off turns bad input into a discarded value, which is not an
            // object, so a frame that is not JSON takes the refusal branch below.
            const auto frame = nlohmann::json::parse(message, nullptr, false);
            // The gate's probe is not a Pair frame. It is refused and the socket closed, as a
            // working server would do, so the run gets past the gate and reaches pairing.
            if (!frame.is_object() || frame.value("type", "") != "Pair") {
                socket->send_text(R"({"p":1,"t":"Error","code":"Unauthenticated"})");
                socket->end(true);
                return;
            }
            // The desktop redeems the offer, then the connection drops before
            // the reply leaves.
            server_db_.with([&](db::Connection& conn) {
                (void)pairing::redeem(conn, frame.value("secret", ""),
                                      frame.value("deviceName", ""), util::now_ms());
            });
            // Closed after the redeem has finished, so the device is already in the database when
            // the probe notices the lost connection and starts to clean up.
            socket->close();
        });
    const DiagnoseReport report = diagnose(target());
    EXPECT_EQ(report.failed_at, "PAIRING");
    EXPECT_THAT(report.layers[7].state.text, StartsWith("the pairing offer drew no reply: "));
    EXPECT_EQ(report.layers[8].state.text, "no device identity was issued");
    // No reply ever carried this id, so the cleanup can only have learned it from the state both
    // sides share. Relying on the reply would leave a paired device behind.
    EXPECT_TRUE(report.cleanup.device_id.has_value());
    EXPECT_TRUE(report.cleanup.device_revoked);
    EXPECT_TRUE(report.cleanup.offer_closed);
    EXPECT_TRUE(report.cleanup.credential_proven_dead);
    // A failed pairing alone raises no warning; the WARNING is kept for a credential that could
    // not be proven dead, and this one was.
    EXPECT_THAT(report.verdict, ::testing::Not(HasSubstr("WARNING")));
    EXPECT_EQ(count("SELECT count(*) FROM remote_devices WHERE revoked_at IS NULL"), 0);
}

TEST(DiagnoseVerdict, NamesTheFirstFailureAndWarnsOfALiveCredential) {
    // `build_report` works from the layers alone, so no server is needed. `push_layer` names a
    // layer by its position: the failure pushed second becomes LISTENER_BOUND.
    Layers listener_down;
    push_layer(listener_down, LayerState::ok(), "", {});
    push_layer(listener_down, LayerState::fail("nothing is listening on port 9"), "", {});
    for (int i = 2; i < 10; ++i) push_layer(listener_down, LayerState::ok(), "", {});
    const auto named = build_report("127.0.0.1:9", {}, {}, listener_down, {});
    EXPECT_EQ(named.failed_at, "LISTENER_BOUND");
    EXPECT_EQ(named.verdict, "Listener bound failed: nothing is listening on port 9");

    Layers healthy;
    for (int i = 0; i < 10; ++i) push_layer(healthy, LayerState::ok(), "", {});
    // The ids say a credential was created, while the flags that would prove it dead are left at
    // their defaults. That is enough for the warning, although all ten layers passed.
    SelfTestCleanup alive{.pairing_id = "p", .device_id = "d"};
    // Fixes the order of the parts: the result first, then NOTE with the advisory, then WARNING.
    EXPECT_EQ(build_report("10.0.0.2:9", {}, {"An advisory."}, healthy, alive).verdict,
              "Healthy: a phone can reach 10.0.0.2:9, pair, authenticate and open a session. "
              "NOTE: An advisory. WARNING: the self-test credential could not be proven revoked "
              "\u2014 revoke it by hand in Mobile devices.");
}

TEST(DiagnoseReplies, ReadAsThePhoneReadsThem) {
    // The flag is true when the reply counts as acceptance. Text that is not JSON counts too,
    // since a reply has to be a recognised refusal to clear the server. An Error in `t` makes it a
    // refusal even beside a STATUS type.
    const std::pair<std::string_view, bool> gate[] = {
        {"not json", true},
        {R"({"type":"STATUS"})", true},
        {R"({"type":"WELCOME"})", true},
        {R"({"type":"UNAUTHORIZED"})", false},
        {R"({"type":"STATUS","t":"Error"})", false},
        {R"({"p":1,"t":"Error","code":"Unauthenticated"})", false},
    };
    for (const auto& [reply, accepted] : gate) EXPECT_EQ(is_acceptance(reply), accepted) << reply;

    const std::string id(64, 'a');
    // These also fix which complaint wins. A `session_id` key is reported ahead of the other
    // missing fields, and a WELCOME with no session id at all gets its own message instead of a
    // list. The FAILED reply is quoted without its surrounding spaces.
    const std::pair<std::string, std::string> welcomes[] = {
        {R"({"type":"WELCOME","sessionId":")" + id +
             R"(","protocolVersion":1,"desktopVersion":"1","deviceId":"d","expiresAt":1})",
         "OK WELCOME with a readable sessionId (64 chars)"},
        {R"({"type":"WELCOME","sessionId":"","session_id":"x"})",
         "FAIL WELCOME carried `session_id`, not `sessionId` \u2014 the phone reads this field by "
         "name and gets undefined, so it never leaves AUTHENTICATING"},
        {R"({"type":"WELCOME","sessionId":"s","deviceId":"d"})",
         "FAIL WELCOME is missing field(s) the phone reads by name: protocolVersion, "
         "desktopVersion, expiresAt"},
        {R"( {"type":"FAILED"} )", R"(FAIL HELLO did not open a session: {"type":"FAILED"})"},
        {R"({"type":"WELCOME"})", "FAIL WELCOME carried no sessionId the phone could read"},
    };
    for (const auto& [reply, judged] : welcomes) {
        // Nine blank layers stand in for the earlier ones, so the layer pushed by `check_welcome`
        // is the tenth and takes the name SESSION.
        Layers layers(9);
        check_welcome(layers, reply, {});
        const auto& session = layers.back();
        EXPECT_EQ(session.layer, "SESSION");
        const std::string word = session.state.kind == LayerState::Kind::Ok ? "OK " : "FAIL ";
        // A passing layer explains itself in `detail` and a failing one in `state.text`, so the
        // comparison picks whichever holds the judgement.
        EXPECT_EQ(word + (session.state.kind == LayerState::Kind::Ok ? session.detail
                                                                     : session.state.text),
                  judged);
    }
    Layers unreadable(9);
    check_welcome(unreadable, "{", {});
    EXPECT_THAT(unreadable.back().state.text,
                StartsWith("WELCOME was not JSON the phone could parse: "));
    // The parser's text quotes where it stopped, here inside a two-byte
    // character: the reason stays text the report can be written with.
    Layers cut_character(9);
    check_welcome(cut_character, "[1,3\u0604\u076fAIRED\"}]", {});
    const std::string& reason = cut_character.back().state.text;
    EXPECT_THAT(reason, StartsWith("WELCOME was not JSON the phone could parse: "));
    EXPECT_TRUE(text::is_valid_utf8(reason)) << reason;
    // By default nlohmann's `dump` throws on a string that is not valid UTF-8, so one cut
    // character in the reason would keep the whole report from being written.
    EXPECT_NO_THROW((void)nlohmann::ordered_json(cut_character.back()).dump());

    // The raw string uses the delimiter j because the text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    EXPECT_EQ(pair_frame("s"),
              R"j({"deviceName":"Kyv self-test (diagnostic)","secret":"s","type":"Pair"})j");
    EXPECT_EQ(auth_frame("d", "t"), R"({"deviceId":"d","token":"t","type":"Auth"})");
    // The request id and the send time change from call to call, so they are matched by shape: 64
    // hex digits after the prefix, and a whole number. The session id is empty because HELLO is
    // what asks for one.
    EXPECT_TRUE(std::regex_match(
        hello_envelope("d"),
        std::regex(R"(\{"deviceId":"d","payload":\{"type":"HELLO"\},"protocolVersion":1,)"
                   R"("requestId":"diag-[0-9a-f]{64}","sentAt":\d+,"sessionId":""\})")));
}

}  // namespace
}  // namespace kyv::mobile::diagnostics
