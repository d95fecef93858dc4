// The IPC gateway over real loopback sockets: the gateway file, who is let
// in (token, Origin) before any command runs, command replies and
// rejections, the embedded page with its policy, events on the WebSocket, and
// the file's removal at stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "shell/gateway.hpp"
#include "shell/gateway_client.hpp"

namespace kyv::shell {
namespace {

using nlohmann::ordered_json;

// An application whose commands are "echo" (resolves with its arguments) and
// "refuse" (rejects with "no, thanks"); it counts every call that reaches it.
class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        AppConfig config;
        config.product_name = "Kyv";
        config.identifier = "com.vemar.kyv-agent";
        config.assets = {{"index.html", "text/html; charset=utf-8", "<p>page</p>"},
                         {"app.js", "text/javascript; charset=utf-8", "main();"}};
        config.content_security_policy = [](std::string_view origin) {
            return fmt::format("default-src 'self'; connect-src {}", origin);
        };
        auto app = Builder()
                       .invoke_handler([this](Call call) {
                           ++calls;
                           if (call.command == "echo") {
                               call.reply.resolve(ordered_json(*call.args.json()));
                               return true;
                           }
                           if (call.command == "refuse") {
                               call.reply.reject("no, thanks");
                               return true;
                           }
                           return false;
                       })
                       .build(std::move(config));
        ASSERT_TRUE(app);
        app_.emplace(std::move(*app));
        loop_ = std::thread([this] { app_->run(); });
        auto gateway = Gateway::start(app_->handle(), dir.path());
        ASSERT_TRUE(gateway) << gateway.error();
        gateway_.emplace(std::move(*gateway));
    }

    void TearDown() override {
        gateway_.reset();  // closes the connections: every follower ends
        for (auto& follower : followers_) follower.join();
        if (app_) app_->handle().exit(0);
        if (loop_.joinable()) loop_.join();
    }

    // An event subscription on a thread of its own, which the fixture joins
    // at its end. The test waits for the handshake and for the end with the
    // fixtures' wait limit; should it fail first, stopping the gateway in
    // TearDown ends the subscription.
    struct Following {
        std::future<void> subscribed;
        std::future<Result<void>> ended;

        void wait_subscribed() {
            testing::wait_until([&] { return ready(subscribed) || ready(ended); },
                                "the event subscription");
            if (!ready(subscribed)) {
                auto failed = ended.get();
                throw std::runtime_error("the subscription failed: " +
                                         (failed ? std::string("no handshake") : failed.error()));
            }
        }
        Result<void> wait_ended() { return testing::wait_for_value(ended, "the follower to end"); }

        template <class T>
        static bool ready(const std::future<T>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
    };
    Following follow(std::function<bool(const std::string&)> on_event) {
        auto subscribed = std::make_shared<std::promise<void>>();
        auto ended = std::make_shared<std::promise<Result<void>>>();
        Following following{subscribed->get_future(), ended->get_future()};
        followers_.emplace_back([info = info(), on_event = std::move(on_event), subscribed, ended] {
            ended->set_value(follow_events(info, on_event, [&] { subscribed->set_value(); }));
        });
        return following;
    }

    const GatewayInfo& info() const { return gateway_->info(); }

    // "{status} {body}" of one raw request.
    std::string request(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body = "") {
        net::Target target{net::Scheme::Http, "127.0.0.1", info().port, {"127.0.0.1"}, {}};
        net::Request req{std::move(method), std::move(path), std::move(headers), std::move(body)};
        auto res = net::send(target, req, net::Timeouts::all(std::chrono::seconds(30)));
        if (!res) return "failed " + res.error();
        auto got = res->read_body();
        return fmt::format("{} {}", res->status(), got ? *got : got.error());
    }
    std::string bearer() const { return "Bearer " + info().token; }

    testing::TempDir dir;
    std::atomic<int> calls{0};
    std::optional<App> app_;
    std::thread loop_;
    std::optional<Gateway> gateway_;
    std::vector<std::thread> followers_;
};

using GatewayTest = Fixture;

TEST_F(GatewayTest, WritesAPrivateGatewayFileNamingPortAndToken) {
    const auto path = dir / "gateway.json";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto read = read_gateway_file(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->port, info().port);
    EXPECT_EQ(read->token, info().token);
    EXPECT_EQ(info().token.size(), 64u);
    EXPECT_EQ(info().token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testing::read_file(path),
              fmt::format(R"({{"port":{0},"token":"{1}","pid":{2},"url":"http://127.0.0.1:{0}/"}})"
                          "\n",
                          info().port, info().token, ::getpid()));
    // Nothing else was left in the folder (no temp file of the atomic write).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(GatewayTest, ListensOnLoopbackOnly) {
    // The listening socket's local address in the kernel's table.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    const std::string port_hex = fmt::format(":{:04X} ", info().port);
    std::vector<std::string> listening;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && (local + " ").ends_with(port_hex)) listening.push_back(local);
    }
    EXPECT_EQ(listening, std::vector<std::string>{fmt::format("0100007F:{:04X}", info().port)});
}

TEST_F(GatewayTest, AnswersWithTheReplyOrTheRejection) {
    const auto auth = std::pair<std::string, std::string>{"Authorization", bearer()};
    EXPECT_EQ(request("POST", "/invoke/echo", {auth}, R"({"b":1,"a":[true,null]})"),
              R"(200 {"a":[true,null],"b":1})");
    EXPECT_EQ(request("POST", "/invoke/echo", {auth}), "200 {}");
    EXPECT_EQ(request("POST", "/invoke/refuse", {auth}, "{}"), R"(400 "no, thanks")");
    EXPECT_EQ(request("POST", "/invoke/nope", {auth}, "{}"), R"(400 "Command nope not found")");
    // The scheme's case does not matter; an Origin that is our own is fine.
    EXPECT_EQ(
        request("POST", "/invoke/echo",
                {{"Authorization", "bearer " + info().token}, {"Origin", info().origin()}}, "{}"),
        "200 {}");
    EXPECT_EQ(calls.load(), 5);
}

TEST_F(GatewayTest, RefusesBeforeAnyCommandRuns) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;
    };
    const std::string token = info().token;
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"no token", {}, "{}", R"(401 "a valid gateway token is required")"},
        {"wrong token",
         {{"Authorization", "Bearer " + wrong}},
         "{}",
         R"(401 "a valid gateway token is required")"},
        {"token cut short",
         {{"Authorization", "Bearer " + token.substr(0, 63)}},
         "{}",
         R"(401 "a valid gateway token is required")"},
        {"token without scheme",
         {{"Authorization", token}},
         "{}",
         R"(401 "a valid gateway token is required")"},
        {"foreign origin",
         {{"Authorization", bearer()}, {"Origin", "http://evil.example"}},
         "{}",
         R"(403 "requests from this origin are not accepted")"},
        {"other port",
         {{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:1"}},
         "{}",
         R"(403 "requests from this origin are not accepted")"},
        {"null origin",
         {{"Authorization", bearer()}, {"Origin", "null"}},
         "{}",
         R"(403 "requests from this origin are not accepted")"},
        {"not JSON",
         {{"Authorization", bearer()}},
         "{nope",
         R"(400 "the request body is not JSON")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request("POST", "/invoke/echo", c.headers, c.body), c.expected) << c.what;
    EXPECT_EQ(request("GET", "/invoke/echo", {{"Authorization", bearer()}}),
              R"(405 "method not allowed")");
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(GatewayTest, ServesTheEmbeddedPageUnderItsPolicy) {
    net::Target target{net::Scheme::Http, "127.0.0.1", info().port, {"127.0.0.1"}, {}};
    for (const std::string path : {"/", "/index.html", "/app.js"}) {
        auto res = net::send(target, net::Request{"GET", path, {}, ""},
                             net::Timeouts::all(std::chrono::seconds(30)));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status(), 200) << path;
        EXPECT_EQ(res->header("Content-Security-Policy").value_or("none"),
                  fmt::format("default-src 'self'; connect-src {}", info().origin()));
        EXPECT_EQ(*res->read_body(), path == "/app.js" ? "main();" : "<p>page</p>");
    }
    EXPECT_EQ(request("GET", "/missing.js", {}), R"(404 "not found")");
    EXPECT_EQ(request("GET", "/", {{"Origin", "http://evil.example"}}),
              R"(403 "requests from this origin are not accepted")");
}

TEST_F(GatewayTest, PushesEveryEventToSubscribers) {
    std::vector<std::string> got;
    auto following = follow([&](const std::string& message) {
        got.push_back(message);
        return got.size() < 2;
    });
    following.wait_subscribed();
    // The subscription is registered on the gateway's thread just after the
    // handshake; an echo call through the same thread orders after it.
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    app_->handle().emit("kyv://stream",
                        ordered_json{{"kind", "response"}, {"streamId", "s1"}, {"text", "hé"}});
    app_->handle().emit("kyv://remote", nullptr);
    const auto followed = following.wait_ended();
    EXPECT_TRUE(followed) << followed.error();
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            R"({"event":"kyv://stream","payload":{"kind":"response","streamId":"s1","text":"hé"}})",
            R"({"event":"kyv://remote","payload":null})"}));
}

// A long reply streamed in one burst outruns the socket for a while; the
// subscriber still gets every piece, the last one included.
TEST_F(GatewayTest, ABurstOfEventsArrivesWhole) {
    constexpr int kEvents = 20000;
    int received = 0;
    std::string last;
    auto following = follow([&](const std::string& message) {
        ++received;
        last = message;
        return received < kEvents;
    });
    following.wait_subscribed();
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    for (int i = 1; i <= kEvents; ++i) app_->handle().emit("kyv://stream", ordered_json(i));
    const auto followed = following.wait_ended();
    EXPECT_TRUE(followed) << followed.error();
    EXPECT_EQ(received, kEvents);
    EXPECT_EQ(last, fmt::format(R"({{"event":"kyv://stream","payload":{}}})", kEvents));
}

// Stopping the gateway closes the connections it serves at once: a follower
// sees its subscription end while the gateway object still exists.
TEST_F(GatewayTest, StopClosesOpenSubscriptions) {
    auto following = follow([](const std::string&) { return true; });
    following.wait_subscribed();
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    gateway_->stop();
    const auto followed = following.wait_ended();
    EXPECT_TRUE(followed) << followed.error();
}

TEST_F(GatewayTest, EventSubscriptionNeedsTheToken) {
    GatewayInfo wrong = info();
    wrong.token = std::string(64, '0');
    auto followed = follow_events(wrong, [](const std::string&) { return false; });
    ASSERT_FALSE(followed);
    // A WebSocket upgrade from a foreign origin is refused as well.
    EXPECT_EQ(request("GET", "/events",
                      {{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Origin", "http://evil.example"},
                       {"Sec-WebSocket-Protocol", "kyv, kyv-token." + info().token}}),
              R"(403 "requests from this origin are not accepted")");
}

TEST_F(GatewayTest, StopRemovesItsOwnFileOnly) {
    const auto path = dir / "gateway.json";
    gateway_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));

    auto second = Gateway::start(app_->handle(), dir.path());
    ASSERT_TRUE(second) << second.error();
    // A later start wrote its own file over this one's: stopping leaves it.
    auto third = Gateway::start(app_->handle(), dir.path());
    ASSERT_TRUE(third) << third.error();
    second->stop();
    auto read = read_gateway_file(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->token, third->info().token);
    EXPECT_NE(second->info().token, third->info().token);
}

TEST(GatewayFile, RefusesDamagedFiles) {
    for (std::string text :
         {"", "{}", "[]", R"({"port":0,"token":"x"})", R"({"port":70000,"token":"x"})",
          R"({"port":80,"token":"short"})", R"({"port":"80","token":"x"})"}) {
        auto parsed = parse_gateway_file(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "the gateway file is damaged");
    }
    auto parsed =
        parse_gateway_file(fmt::format(R"({{"port":80,"token":"{}"}})", std::string(64, 'a')));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->page_url(), "http://127.0.0.1:80/#token=" + std::string(64, 'a'));
}

}  // namespace
}  // namespace kyv::shell
