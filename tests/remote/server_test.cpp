// The command server over real TLS on 127.0.0.1 with the desktop's own
// certificate authority: what openssl sees of the handshake, first frames in
// both dialects, the single slot, the relay to the front end and to the
// request gate, the ticks, revocation, the bounds before admission, and a
// phone that closes its socket in the middle of a flood of long answers.
#include "remote/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "fixtures/busy_cores.hpp"
#include "fixtures/phone_db.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/sockets.hpp"
#include "fixtures/stub_bridge.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "fixtures/ws_client.hpp"
#include "mobile/native_app.hpp"
#include "mobile/pairing.hpp"
#include "remote/pairing.hpp"
#include "remote/phone_answerer.hpp"
#include "shell/app.hpp"
#include "util/clock.hpp"

namespace kyv::remote::server {
namespace {

using namespace std::chrono_literals;
using kyv::testing::Incoming;
using kyv::testing::WsClient;
using Kind = Incoming::Kind;

// Every "kyv://remote" payload, as JSON text, in emission order.
class RemoteEvents {
  public:
    explicit RemoteEvents(shell::AppHandle app) : app_(std::move(app)) {
        id_ = app_.listen_any([this](const std::string& event, const nlohmann::ordered_json& p) {
            if (event != kRemoteEvent) return;
            std::lock_guard lock(mutex_);
            events_.push_back(p.dump());
        });
    }
    ~RemoteEvents() { app_.unlisten(id_); }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    shell::AppHandle app_;
    shell::ListenerId id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A plain TCP connection to the server's port that sends what it is given.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    void send(std::string_view bytes) const { kyv::testing::write_all(fd_, bytes); }
    // True once the server has closed the connection (end of stream or reset).
    bool closed() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

  private:
    int fd_;
};

std::string hex64() {
    return std::string(64, 'a');
}

class CommandServerTest : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}, bool with_bridge = true) {
        server_.reset();
        auto started =
            server::start(identity_, db_, {"127.0.0.1", 0}, options, app_.handle(),
                          with_bridge ? std::make_shared<kyv::testing::StubBridge>() : nullptr,
                          mobile::native_app());
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
    }
    ServerHandle& server() { return *server_; }
    std::unique_ptr<WsClient> connect() { return WsClient::connect(server().port(), ca_pem_); }

    // A client admitted with `frame`, whose admission reply was read.
    std::unique_ptr<WsClient> admitted(const std::string& frame) {
        auto client = connect();
        client->send_text(frame);
        const Incoming reply = client->read();
        if (reply.kind != Kind::Text || reply.text.find("\"Error\"") != std::string::npos)
            throw std::runtime_error("not admitted: " + reply.text);
        return client;
    }
    void wait_free() {
        kyv::testing::wait_until([&] { return !server().is_connected(); }, "the slot to be free");
    }

    pairing::RedeemedDevice web_device(std::string_view name = "laptop") {
        return db_.with([&](db::Connection& conn) {
            auto offer = pairing::create_offer(conn, util::now_ms(), 60'000);
            return *pairing::redeem(conn, offer->secret, name, util::now_ms());
        });
    }
    pairing::RedeemedDevice native_device() {
        return db_.with([&](db::Connection& conn) {
            auto offer = mobile::pairing::create_offer(conn, util::now_ms());
            return *mobile::pairing::redeem(conn, offer->secret, "phone", util::now_ms());
        });
    }
    std::string web_offer(std::int64_t minted_at = util::now_ms()) {
        return db_.with([&](db::Connection& conn) {
            return pairing::create_offer(conn, minted_at, 60'000)->secret;
        });
    }
    std::string native_offer(std::int64_t minted_at = util::now_ms()) {
        return db_.with([&](db::Connection& conn) {
            return mobile::pairing::create_offer(conn, minted_at)->secret;
        });
    }
    static std::string web_auth(const pairing::RedeemedDevice& d) {
        return R"({"p":1,"t":"Auth","deviceId":")" + d.device_id + R"(","token":")" + d.token +
               R"("})";
    }
    static std::string typed_auth(const pairing::RedeemedDevice& d) {
        return R"({"type":"Auth","deviceId":")" + d.device_id + R"(","token":")" + d.token +
               R"("})";
    }
    std::int64_t count(std::string_view sql) {
        return db_.with([&](db::Connection& conn) { return kyv::testing::int_of(conn, sql); });
    }

    kyv::testing::SchemaDb temp_;
    db::Db db_{kyv::testing::phone_db(temp_)};
    ca::ServerIdentity identity_ = *ca::load_or_create(temp_.dir() / "identity", {"127.0.0.1"});
    std::string ca_pem_ = mobile::pairing::certificate_pem(identity_.ca_der);
    shell::App app_ = *shell::Builder().build({});
    RemoteEvents events_{app_.handle()};
    std::optional<ServerHandle> server_;
};

TEST_F(CommandServerTest, ServesTheLeafAloneOverTlsTwelveOrLaterWithoutAlpn) {
    start();
    const auto ca_file = temp_.dir() / "ca.pem";
    kyv::testing::write_file(ca_file, ca_pem_);
    const std::string target = "127.0.0.1:" + std::to_string(server().port());
    const auto verified = kyv::testing::run_program(std::vector<std::string>{
        "openssl", "s_client", "-connect", target, "-showcerts", "-verify_return_error", "-CAfile",
        ca_file.string(), "-verify_hostname", "localhost", "-alpn", "http/1.1"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    std::size_t certificates = 0;
    for (auto at = verified.out.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = verified.out.find("BEGIN CERTIFICATE", at + 1))
        ++certificates;
    EXPECT_EQ(certificates, 1u);
    EXPECT_THAT(verified.out, ::testing::HasSubstr("Verify return code: 0 (ok)"));
    EXPECT_THAT(verified.out, ::testing::HasSubstr("No ALPN negotiated"));
    EXPECT_THAT(verified.out, ::testing::HasSubstr("Kyv Desktop"));

    // The client is allowed TLS 1.1 at security level 0, so that the refusal is the server's.
    for (const auto& [version, accepted] :
         {std::pair{"-tls1_3", true}, {"-tls1_2", true}, {"-tls1_1", false}}) {
        SCOPED_TRACE(version);
        const auto outcome = kyv::testing::run_program(
            std::vector<std::string>{"openssl", "s_client", "-connect", target, version, "-cipher",
                                     "DEFAULT@SECLEVEL=0", "-CAfile", ca_file.string()});
        EXPECT_EQ(outcome.exit_code == 0, accepted) << outcome.out << outcome.err;
    }
    EXPECT_EQ(server().rejections(), 0u);
}

TEST_F(CommandServerTest, FirstFramesThatDoNotAdmitAreAnsweredWithTheirCodeAndCounted) {
    start();
    const auto web = web_device();
    const auto revoked = web_device("gone");
    db_.with([&](db::Connection& conn) { pairing::revoke_device(conn, revoked.device_id); });
    const std::string used = web_offer();
    db_.with([&](db::Connection& conn) { (void)pairing::redeem(conn, used, "x", util::now_ms()); });
    const std::int64_t long_ago = util::now_ms() - 600'000;

    struct Case {
        std::string frame;
        std::string_view code;
    } cases[] = {
        {R"({"type":"hello"})", code::kUnauthenticated},
        {R"({"type":"pair","secret":"x"})", code::kUnauthenticated},
        {"not json", code::kUnauthenticated},
        {R"({"type":"Auth","type":"Auth"})", code::kUnauthenticated},
        {"[]", code::kUnsupportedProtocol},
        {"{}", code::kUnsupportedProtocol},
        {R"({"p":2,"t":"Auth"})", code::kUnsupportedProtocol},
        {R"({"p":1.0,"t":"Auth"})", code::kUnsupportedProtocol},
        {R"({"p":"1","t":"Auth"})", code::kUnsupportedProtocol},
        {R"({"p":1})", code::kUnauthenticated},
        {R"({"p":1,"t":"Hello"})", code::kUnauthenticated},
        {R"({"type":"Pair"})", code::kUnauthenticated},
        {R"({"type":"Pair","secret":")" + native_offer() + R"(","deviceName":""})",
         code::kUnauthenticated},
        {R"({"p":1,"t":"Pair","secret":")" + native_offer() + R"("})", code::kUnauthenticated},
        {R"({"type":"Pair","secret":")" + web_offer() + R"("})", code::kUnauthenticated},
        {R"({"type":"Auth","deviceId":")" + web.device_id + R"("})", code::kUnauthenticated},
        {R"({"p":1,"t":"Auth","deviceId":")" + web.device_id + R"(","token":")" + hex64() + R"("})",
         code::kUnauthenticated},
        {typed_auth(revoked), code::kRevoked},
        {R"({"p":1,"t":"Pair","secret":")" + web_offer(long_ago) + R"("})", code::kPairingExpired},
        {R"({"type":"Pair","secret":")" + native_offer(long_ago) + R"("})", code::kPairingExpired},
        {R"({"p":1,"t":"Pair","secret":")" + used + R"("})", code::kPairingUsed},
    };
    std::uint64_t counted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        auto client = connect();
        client->send_text(c.frame);
        const Incoming answer = client->read();
        EXPECT_EQ(answer.kind, Kind::Text);
        EXPECT_EQ(answer.text, error_frame(c.code));
        EXPECT_EQ(client->read().kind, Kind::Closed);
        EXPECT_EQ(server().rejections(), ++counted);
        EXPECT_EQ(server().last_rejection(), std::string(c.code));
    }
    EXPECT_EQ(error_frame(code::kRevoked), R"({"p":1,"t":"Error","code":"Revoked"})");

    // A first message that is not text: answered, the socket dropped, not counted.
    auto binary = connect();
    binary->send_binary(R"({"p":1,"t":"Auth"})");
    const Incoming answer = binary->read();
    EXPECT_EQ(answer.text, error_frame(code::kUnauthenticated));
    EXPECT_EQ(binary->read().kind, Kind::Dropped);
    EXPECT_EQ(server().rejections(), counted);
    EXPECT_FALSE(server().is_connected());
    EXPECT_TRUE(events_.all().empty());

    // A first message that closes the connection, or cannot be read, is
    // answered too, before the close frame that ends it; not counted either.
    const struct {
        const char* name;
        std::function<void(WsClient&)> send;
    } unreadable[] = {
        // A masked close frame with the status 1000, as a client sends it.
        {"a close frame",
         [](WsClient& c) { c.send_raw(std::string("\x88\x82\0\0\0\0\x03\xe8", 8)); }},
        {"text that is not UTF-8",
         [](WsClient& c) { c.send_text("{\"p\":1,\"t\":\"Auth\xff\"}"); }},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        c.send(*client);
        const Incoming reply = client->read();
        EXPECT_EQ(reply.kind, Kind::Text);
        EXPECT_EQ(reply.text, error_frame(code::kUnauthenticated));
        EXPECT_THAT(client->read().kind, ::testing::AnyOf(Kind::Closed, Kind::Dropped));
        EXPECT_EQ(server().rejections(), counted);
        EXPECT_FALSE(server().is_connected());
    }
    EXPECT_TRUE(events_.all().empty());
    // The refusals paired nothing: the devices are the two above and the used offer's.
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_devices"), 3);
}

TEST_F(CommandServerTest, AdmissionRepliesSpeakTheDialectOfTheFirstFrame) {
    start();
    const std::regex paired_typed(
        R"re(\{"deviceId":"([0-9a-f]{64})","token":"([0-9a-f]{64})","type":"PAIRED"\})re");
    const std::regex paired_web(
        R"re(\{"p":1,"t":"Paired","deviceId":"([0-9a-f]{64})","token":"([0-9a-f]{64})"\})re");
    // Each offer is made just before its frame: a new web offer ends the one before.
    struct Case {
        bool web;
        std::string_view more;  // members after the secret
        const std::regex* reply;
        std::string_view name;
    } pairs[] = {
        {false, "", &paired_typed, "iPhone"},
        {true, "", &paired_web, "device"},
        {true, R"(,"deviceName":"Ana's phone")", &paired_web, "Ana's phone"},
    };
    for (const Case& c : pairs) {
        const std::string frame = (c.web ? R"({"p":1,"t":"Pair","secret":")" + web_offer()
                                         : R"({"type":"Pair","secret":")" + native_offer()) +
                                  "\"" + std::string(c.more) + "}";
        SCOPED_TRACE(frame);
        pairing::RedeemedDevice device;
        {
            auto client = connect();
            client->send_text(frame);
            const Incoming reply = client->read();
            std::smatch m;
            ASSERT_TRUE(std::regex_match(reply.text, m, *c.reply)) << reply.text;
            device = {m[1], std::string(c.name), m[2]};
            EXPECT_EQ(server().connected_device(), device.device_id);
        }
        wait_free();
        EXPECT_EQ(db_.with([&](db::Connection& conn) {
            return *conn.query_one("SELECT device_name FROM remote_devices WHERE device_id = ?1",
                                   {device.device_id}, [](const db::Row& r) { return r.text(0); });
        }),
                  c.name);
        // The token handed out authenticates the device, in either dialect.
        admitted(typed_auth(device));
        wait_free();
        admitted(web_auth(device));
        wait_free();
    }

    const auto web = web_device();
    struct Auth {
        std::string frame;
        std::string reply;
    } auths[] = {
        {typed_auth(web), R"({"deviceId":")" + web.device_id + R"(","type":"AUTHED"})"},
        {web_auth(web), R"({"p":1,"t":"Authed","deviceId":")" + web.device_id + R"("})"},
        // A "type" that is not a string is passed over for "p":1.
        {R"({"type":7,"p":1,"t":"Auth","deviceId":")" + web.device_id + R"(","token":")" +
             web.token + R"("})",
         R"({"p":1,"t":"Authed","deviceId":")" + web.device_id + R"("})"},
    };
    for (const Auth& a : auths) {
        SCOPED_TRACE(a.frame);
        {
            auto client = connect();
            client->send_text(a.frame);
            EXPECT_EQ(client->read().text, a.reply);
        }
        wait_free();
    }
    EXPECT_EQ(server().rejections(), 0u);
}

TEST_F(CommandServerTest, OneDeviceHoldsTheSlotAndOthersAreRefusedWithoutDisturbingIt) {
    start();
    const auto holder = web_device();
    const auto other = web_device("other");
    auto held = admitted(web_auth(holder));
    const std::uint64_t holder_conn = 1;

    for (const auto* device : {&other, &holder}) {
        auto refused = connect();
        refused->send_text(web_auth(*device));
        EXPECT_EQ(refused->read().text, error_frame(code::kAlreadyConnected));
        EXPECT_EQ(refused->read().kind, Kind::Closed);
    }
    // A pairing while the slot is held still makes its device; its token is never sent.
    const std::int64_t devices = count("SELECT COUNT(*) FROM remote_devices");
    auto pairing_client = connect();
    pairing_client->send_text(R"({"type":"Pair","secret":")" + native_offer() + R"("})");
    EXPECT_EQ(pairing_client->read().text, error_frame(code::kAlreadyConnected));
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_devices"), devices + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_pairings WHERE device_id IS NOT NULL"), 1);

    EXPECT_EQ(server().rejections(), 3u);
    EXPECT_EQ(server().last_rejection(), "AlreadyConnected");
    EXPECT_EQ(server().connected_device(), holder.device_id);
    EXPECT_FALSE(server().last_disconnect_ms());
    EXPECT_FALSE(server().send(2, "to a refused connection"));
    EXPECT_TRUE(server().send(holder_conn, "still yours"));
    EXPECT_EQ(held->read().text, "still yours");
}

TEST_F(CommandServerTest, WebClientFramesBecomeEventsAndTheFrontEndAnswersThroughSend) {
    start();
    const auto web = web_device();
    {
        // Connection 1 fails its TLS handshake; it still takes an id.
        RawClient plain(server().port());
        plain.send("GET / HTTP/1.1\r\n\r\n");
        kyv::testing::wait_until([&] { return plain.closed(); }, "the plain connection to close");
    }
    const std::int64_t before = util::now_ms();
    {
        auto client = admitted(web_auth(web));
        client->send_text(R"({"p":1,"t":"Say","text":"hi"})");
        client->send_text("not json at all");
        kyv::testing::wait_until([&] { return events_.all().size() == 3; }, "two Frame events");
        EXPECT_FALSE(server().send(1, "wrong connection"));
        EXPECT_TRUE(server().send(2, R"({"p":1,"t":"Said"})"));
        EXPECT_EQ(client->read().text, R"({"p":1,"t":"Said"})");
    }
    kyv::testing::wait_until([&] { return events_.all().size() == 4; }, "the Disconnected event");
    EXPECT_EQ(events_.all(),
              (std::vector<std::string>{
                  R"({"conn":2,"deviceId":")" + web.device_id + R"(","kind":"Connected"})",
                  R"({"conn":2,"kind":"Frame","text":"{\"p\":1,\"t\":\"Say\",\"text\":\"hi\"}"})",
                  R"({"conn":2,"kind":"Frame","text":"not json at all"})",
                  R"({"conn":2,"kind":"Disconnected"})",
              }));
    EXPECT_FALSE(server().is_connected());
    EXPECT_FALSE(server().send(2, "too late"));
    ASSERT_TRUE(server().last_disconnect_ms());
    EXPECT_GE(static_cast<std::int64_t>(*server().last_disconnect_ms()), before);
}

TEST_F(CommandServerTest, NativeAppFramesAreAnsweredByTheGateWithoutEvents) {
    start();
    const auto phone = native_device();
    // The web-client dialect gets its own reply; the routing follows the device.
    auto client = admitted(web_auth(phone));
    const std::string hello = R"({"protocolVersion":1,"requestId":"r1","deviceId":")" +
                              phone.device_id + R"(","sessionId":"","sentAt":)" +
                              std::to_string(util::now_ms()) + R"(,"payload":{"type":"HELLO"}})";
    client->send_text(hello);
    const auto welcome = nlohmann::json::parse(client->read().text);
    EXPECT_EQ(welcome["type"], "WELCOME");
    const std::string status = R"({"protocolVersion":1,"requestId":"r2","deviceId":")" +
                               phone.device_id + R"(","sessionId":")" +
                               welcome["sessionId"].get<std::string>() + R"(","sentAt":)" +
                               std::to_string(util::now_ms()) + R"(,"payload":{"type":"STATUS"}})";
    client->send_text(status);
    const auto answer = nlohmann::json::parse(client->read().text);
    EXPECT_EQ(answer["type"], "STATUS");
    EXPECT_EQ(answer["model"], "reasoner:8b");
    client.reset();
    wait_free();
    EXPECT_TRUE(events_.all().empty());

    // Without a bridge every frame is answered "NoRuntime"; the connection stays.
    start({}, false);
    client = admitted(typed_auth(phone));
    for (int i = 0; i < 2; ++i) {
        client->send_text(hello);
        EXPECT_EQ(client->read().text, error_frame(code::kNoRuntime));
    }
    EXPECT_TRUE(server().is_connected());
    EXPECT_EQ(server().rejections(), 0u);
}

TEST_F(CommandServerTest, ASilentPeerIsClosedAtTheFirstTickPastTheIdleLimit) {
    start({.tick = 50ms, .idle = 150ms});
    const auto web = web_device();
    auto client = connect();
    const std::int64_t sent = util::now_ms();
    client->send_text(web_auth(web));  // and then reads nothing: no pong goes back
    kyv::testing::wait_until([&] { return server().last_disconnect_ms().has_value(); },
                             "the silent peer to be closed");
    EXPECT_GE(static_cast<std::int64_t>(*server().last_disconnect_ms()) - sent, 150);
    EXPECT_FALSE(server().is_connected());
}

TEST_F(CommandServerTest, APeerThatAnswersPingsStays) {
    // The idle limit leaves room for a stalled thread on a loaded machine.
    start({.tick = 50ms, .idle = 2s});
    const auto web = web_device();
    auto client = admitted(web_auth(web));
    // Reading answers every ping; a silent peer would be gone after 2 s.
    EXPECT_EQ(client->read(3s).kind, Kind::TimedOut);
    EXPECT_GE(client->pings_seen(), 3);
    EXPECT_TRUE(server().is_connected());
}

TEST_F(CommandServerTest, RevokingTheConnectedDeviceDisconnectsItAtTheNextTick) {
    start({.tick = 50ms, .idle = 60s});
    const auto web = web_device();
    auto client = admitted(web_auth(web));
    db_.with([&](db::Connection& conn) { pairing::revoke_device(conn, web.device_id); });
    EXPECT_EQ(client->read().text, error_frame(code::kRevoked));
    EXPECT_EQ(client->read().kind, Kind::Closed);
    wait_free();
    kyv::testing::wait_until([&] { return events_.all().size() == 2; }, "the Disconnected event");
    EXPECT_EQ(events_.all().back(), R"({"conn":1,"kind":"Disconnected"})");
}

TEST_F(CommandServerTest, ARevocationInTheProcessCutsTheDeviceOffAtOnce) {
    start({.tick = 60s, .idle = 60s});  // no tick comes to it
    const auto web = web_device();
    const auto other = web_device("other");
    auto client = admitted(web_auth(web));
    EXPECT_FALSE(server().revoke(other.device_id));  // holds no slot
    EXPECT_TRUE(server().send(1, "before"));
    EXPECT_EQ(client->read().text, "before");
    db_.with([&](db::Connection& conn) { pairing::revoke_device(conn, web.device_id); });
    EXPECT_TRUE(server().revoke(web.device_id));
    EXPECT_FALSE(server().send(1, "after"));
    EXPECT_EQ(client->read().text, error_frame(code::kRevoked));
    EXPECT_EQ(client->read().kind, Kind::Closed);
    wait_free();
}

TEST_F(CommandServerTest, APeerThatLetsMoreWaitThanTheQueueHoldsIsToldSoAndDropped) {
    start({.tick = 60s, .idle = 60s});
    auto client = admitted(web_auth(web_device()));
    const std::string mebibyte(1024 * 1024, 'x');
    // A peer that reads takes far more than the queue holds, piece by piece.
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(server().send(1, mebibyte));
        ASSERT_EQ(client->read().text.size(), mebibyte.size()) << i;
    }
    // One that reads nothing: what passes the queue's bound is refused, and
    // the peer hears why after what was queued before it.
    int queued = 0;
    while (queued < 64 && server().send(1, mebibyte)) ++queued;
    EXPECT_GE(queued, 15);
    EXPECT_LT(queued, 64);
    EXPECT_FALSE(server().send(1, "after"));
    for (int i = 0; i < queued; ++i) ASSERT_EQ(client->read().text.size(), mebibyte.size()) << i;
    EXPECT_EQ(client->read().text, error_frame(code::kBacklogged));
    EXPECT_EQ(client->read().kind, Kind::Closed);
    wait_free();
}

TEST_F(CommandServerTest, AFailedRoutingLookupRefusesTheConnection) {
    start();
    const auto web = web_device();
    db_.with([&](db::Connection& conn) { (void)conn.exec_batch("DROP TABLE mobile_pairings"); });
    auto client = connect();
    client->send_text(web_auth(web));
    EXPECT_EQ(client->read().text, error_frame(code::kUnauthenticated));
    EXPECT_EQ(server().rejections(), 1u);
    EXPECT_FALSE(server().is_connected());
}

TEST_F(CommandServerTest, MessagesAreBoundedTighterBeforeAdmission) {
    start();
    const auto web = web_device();
    auto big_first = connect();
    big_first->send_text(std::string(kFirstMessageLimit + 1, ' ') + web_auth(web));
    // Refused before it is read whole: answered Unauthenticated (unless the
    // connection is reset under the rest of it first), then closed.
    Incoming refused = big_first->read();
    if (refused.kind == Kind::Text) {
        EXPECT_EQ(refused.text, error_frame(code::kUnauthenticated));
        refused = big_first->read();
    }
    EXPECT_THAT(refused.kind, ::testing::AnyOf(Kind::Closed, Kind::Dropped));
    EXPECT_FALSE(server().is_connected());

    auto client = admitted(web_auth(web));
    const std::string large(kFirstMessageLimit * 8, 'x');
    client->send_text(large);
    kyv::testing::wait_until([&] { return events_.all().size() == 2; }, "the large frame's event");
    const std::string_view frame_event = R"({"conn":2,"kind":"Frame","text":""})";
    EXPECT_EQ(events_.all()[1].size(), large.size() + frame_event.size());
}

TEST_F(CommandServerTest, IdleConnectionsNeitherBlockAnAuthNorOutliveTheirLimit) {
    start();
    const auto web = web_device();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(server().port()));
    auto client = admitted(web_auth(web));
    EXPECT_EQ(server().connected_device(), web.device_id);
    kyv::testing::wait_until(
        [&] {
            return std::all_of(idle.begin(), idle.end(), [](const auto& c) { return c->closed(); });
        },
        "every idle connection to be closed", kUnadmittedLifetime + 10s);
    EXPECT_TRUE(server().is_connected());  // the admitted one has no such limit
}

TEST_F(CommandServerTest, StartFailsWithTheUnderlyingText) {
    start();
    auto taken = server::start(identity_, db_, {"127.0.0.1", server().port()}, {}, app_.handle(),
                               nullptr, mobile::native_app());
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error(), ::testing::HasSubstr("in use"));

    ca::ServerIdentity broken = identity_;
    broken.leaf_key_der.assign(10, 0x30);
    auto refused = server::start(broken, db_, {"127.0.0.1", 0}, {}, app_.handle(), nullptr,
                                 mobile::native_app());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

// What the phone page's answerer works through in a test: the server's
// handle, reached under a lock (as the application's state holds it) until
// the test stops the server, and the threads of its turns.
struct PhoneAnswererRig {
    std::mutex mutex;
    const ServerHandle* handle = nullptr;  // guarded by mutex
    std::vector<std::jthread> turns;       // guarded by mutex; joined when the rig goes

    bool send(std::uint64_t conn, std::string frame) {
        std::lock_guard lock(mutex);
        return handle != nullptr && handle->send(conn, std::move(frame));
    }
};

// A phone of the web client whose answer is 3 MiB long asks for it 64 times
// (each Fetch answered with 1 MiB), reads a frame every 50 ms for 0 to 2 s
// and closes its socket, while two busy loops hold cores: each time, the same
// device is let in again within 5 s, never refused AlreadyConnected for long.
// The slot goes when the socket ends, also while Kyv waits for its writes to
// drain; only a peer gone without a close or reset reaching Kyv waits for the
// idle limit (ASilentPeerIsClosedAtTheFirstTickPastTheIdleLimit).
TEST_F(CommandServerTest, APhoneThatClosesInTheMiddleOfAFloodOfAnswersIsLetInAgainAtOnce) {
    const auto rig = std::make_shared<PhoneAnswererRig>();
    phone::Hooks hooks;
    hooks.send = [rig](std::uint64_t conn, std::string frame) {
        return rig->send(conn, std::move(frame));
    };
    hooks.tell = [](const nlohmann::ordered_json&) {};
    hooks.readiness = [] { return Result<phone::Readiness>(phone::Readiness{true, "READY"}); };
    hooks.turn = [](std::string, std::string, const agents::commands::PieceHeard&) {
        return Result<agents::TurnOutcome>(
            agents::TurnOutcome::spoke(std::string(3 * 1024 * 1024, 'a'), "m", 1, 1.0));
    };
    hooks.stop = [](const std::string&) { return false; };
    hooks.spawn = [rig](std::move_only_function<void()> work) {
        std::lock_guard lock(rig->mutex);
        rig->turns.emplace_back(std::move(work));
    };
    const phone::Answerer answerer(hooks);
    start({.hear = [answerer](const RemoteEvent& event) { answerer.heard(event); }});
    {
        std::lock_guard lock(rig->mutex);
        rig->handle = &server();
    }
    // However the test ends, the server stops before what its threads reach,
    // and nothing reaches its handle once it stops.
    struct StopFirst {
        PhoneAnswererRig& rig;
        std::optional<ServerHandle>& server;
        ~StopFirst() {
            {
                std::lock_guard lock(rig.mutex);
                rig.handle = nullptr;
            }
            server.reset();
        }
    } const stop_first{*rig, server_};
    const auto web = web_device();

    // The request whose answer the phone fetches.
    {
        auto client = admitted(web_auth(web));
        client->send_text(R"({"p":1,"t":"Resync","lastSeenVersion":0})");
        client->send_text(R"({"p":1,"t":"Submit","requestId":"long","text":"hi"})");
        kyv::testing::wait_until(
            [&] {
                const Incoming frame = client->read();
                if (frame.kind != Kind::Text) throw std::runtime_error("no answer came");
                return frame.text.find(R"("kind":"RESPONDED")") != std::string::npos;
            },
            "the request's answer");
    }
    const kyv::testing::BusyCores busy(2);
    ASSERT_EQ(busy.running(), 2u);
    std::mt19937 random(129);
    auto closed_at = std::chrono::steady_clock::now();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Let in again within 5 s of the close.
        std::unique_ptr<WsClient> client;
        kyv::testing::wait_until(
            [&] {
                auto next = connect();
                next->send_text(web_auth(web));
                const Incoming reply = next->read();
                if (reply.text == error_frame(code::kAlreadyConnected)) {
                    std::this_thread::sleep_for(20ms);
                    return false;
                }
                if (reply.text != authed_reply_legacy(web.device_id))
                    throw std::runtime_error("not admitted: " + reply.text);
                client = std::move(next);
                return true;
            },
            "the device to be let in again", 5s);
        const auto let_in = std::chrono::steady_clock::now() - closed_at;
        EXPECT_LT(let_in, 5s);
        for (int i = 0; i < 64; ++i)
            client->send_text(R"({"p":1,"t":"Fetch","requestId":"long","from":0})");
        // It reads a frame every 50 ms (as a phone that shows each) for 0 to 2 s.
        const auto stop_reading =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 2001);
        for (auto now = std::chrono::steady_clock::now(); now < stop_reading;
             now = std::chrono::steady_clock::now()) {
            (void)client->read(
                std::chrono::duration_cast<std::chrono::milliseconds>(stop_reading - now));
            std::this_thread::sleep_for(50ms);
        }
        client.reset();  // the socket closes, with what was sent to it unread
        closed_at = std::chrono::steady_clock::now();
    }
}

}  // namespace
}  // namespace kyv::remote::server
