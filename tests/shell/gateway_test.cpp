// The IPC gateway over real loopback sockets: the gateway file, who is let
// in (token, Origin) before any command runs, command replies and
// rejections, the embedded page with its policy, events on the WebSocket, and
// the file's removal at stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/sockets.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "shell/event_message.hpp"
#include "shell/gateway.hpp"
#include "shell/gateway_client.hpp"

namespace kyv::shell {
namespace {

using nlohmann::ordered_json;

// An application whose commands are "echo" (resolves with its arguments),
// "refuse" (rejects with "no, thanks") and "hold" (resolves with null once
// `release` is set); it counts every call that reaches it.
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
                           if (call.command == "hold") {
                               // Runs until the test lets it go, or after
                               // a request's time-out has passed.
                               (void)released.wait_for(2 * testing::kWaitLimit);
                               call.reply.resolve(nullptr);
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
        release_hold();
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
        std::future<Result<EventsEnd>> ended;

        void wait_subscribed() {
            testing::wait_until([&] { return ready(subscribed) || ready(ended); },
                                "the event subscription");
            if (!ready(subscribed)) {
                auto failed = ended.get();
                throw std::runtime_error("the subscription failed: " +
                                         (failed ? std::string("no handshake") : failed.error()));
            }
        }
        Result<EventsEnd> wait_ended() {
            return testing::wait_for_value(ended, "the follower to end");
        }

        template <class T>
        static bool ready(const std::future<T>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
    };
    Following follow(std::function<bool(const std::string&)> on_event) {
        auto subscribed = std::make_shared<std::promise<void>>();
        auto ended = std::make_shared<std::promise<Result<EventsEnd>>>();
        Following following{subscribed->get_future(), ended->get_future()};
        followers_.emplace_back([info = info(), on_event = std::move(on_event), subscribed, ended] {
            ended->set_value(follow_events(info, on_event, [&] { subscribed->set_value(); }));
        });
        return following;
    }

    // The first `count` messages a subscriber gets once `emit` has run; the
    // subscription must end having had them.
    std::vector<std::string> messages_after(std::size_t count, const std::function<void()>& emit) {
        std::vector<std::string> got;
        auto following = follow([&got, count](const std::string& message) {
            got.push_back(message);
            return got.size() < count;
        });
        following.wait_subscribed();
        // The subscription is registered on the gateway's thread just after
        // the handshake; an echo call through the same thread orders after it.
        EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
        emit();
        const auto followed = following.wait_ended();
        EXPECT_TRUE(followed) << followed.error();
        return got;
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

    // A plain TCP connection to the gateway; -1 when it cannot be made.
    int connect_raw() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(info().port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // Sends `bytes` as they are and reads until the gateway closes the
    // connection: "{status} {body}", or "no answer ..." when nothing ended
    // within 20 s. The request must end the connection (Connection: close, or
    // a refusal that closes it).
    std::string raw(std::string_view bytes) const {
        const int fd = connect_raw();
        if (fd < 0) return "could not connect";
        (void)testing::write_all(fd, bytes);  // a refusal may close before all is sent
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || testing::wait_readable(fd, -1, left) != testing::Wait::Ready) {
                ::close(fd);
                return "no answer after: " + got;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const auto body = got.find("\r\n\r\n");
        if (!got.starts_with("HTTP/1.1 ") || body == std::string::npos) return "closed: " + got;
        return got.substr(9, 3) + " " + got.substr(body + 4);
    }

    // A raw request for POST /invoke/echo: `headers` are whole lines.
    std::string raw_call(const std::vector<std::string>& headers, std::string_view body) const {
        std::string text = "POST /invoke/echo HTTP/1.1\r\n";
        for (const auto& h : headers) text += h + "\r\n";
        text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
        text += body;
        return raw(text);
    }

    void release_hold() {
        if (!hold_released) release.set_value();
        hold_released = true;
    }

    testing::TempDir dir;
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool hold_released = false;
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

// Everything that decides whether a request is let in is in its head, and is
// judged before any body is read: a body announced by a client without the
// token is never waited for. Requests that cannot be read get a status too.
TEST_F(GatewayTest, JudgesTheHeadBeforeReadingAnyBody) {
    const std::string host = fmt::format("Host: 127.0.0.1:{}", info().port);
    const std::string auth = "Authorization: " + bearer();
    const std::string huge_head = "X-Filler: " + std::string(70 * 1024, 'x');
    struct Case {
        std::string what;
        std::vector<std::string> headers;
        std::string expected;
    };
    const Case cases[] = {
        {"a foreign host (DNS rebinding)",
         {fmt::format("Host: evil.example:{}", info().port), auth},
         R"(403 "requests for this host are not accepted")"},
        {"our port on another name",
         {fmt::format("Host: 127.0.0.2:{}", info().port), auth},
         R"(403 "requests for this host are not accepted")"},
        {"no host", {auth}, R"(403 "requests for this host are not accepted")"},
        {"two hosts",
         {host, host, auth},
         R"(400 "the request gives the Host header more than once")"},
        {"two origins",
         {host, auth, "Origin: " + info().origin(), "Origin: http://evil.example"},
         R"(400 "the request gives the Origin header more than once")"},
        {"two tokens",
         {host, auth, auth},
         R"(400 "the request gives the Authorization header more than once")"},
        {"a head over 64 KiB", {host, auth, huge_head}, R"(431 "the request head is too large")"},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_call(c.headers, "{}"), c.expected) << c.what;
    EXPECT_EQ(raw("NOT HTTP AT ALL\r\n\r\n"), R"(400 "the request could not be read")");

    // 60 MB announced, none of it sent: the refusal comes on the head alone.
    const std::string announced = "Content-Length: 60000000";
    EXPECT_EQ(raw(fmt::format("POST /invoke/echo HTTP/1.1\r\n{}\r\n{}\r\n\r\n", host, announced)),
              R"(401 "a valid gateway token is required")");
    EXPECT_EQ(raw(fmt::format("POST /invoke/echo HTTP/1.1\r\n{}\r\nOrigin: "
                              "http://evil.example\r\n{}\r\n{}\r\n\r\n",
                              host, auth, announced)),
              R"(403 "requests from this origin are not accepted")");
    // With the token, a body over the limit is refused on its length alone.
    EXPECT_EQ(raw(fmt::format("POST /invoke/echo HTTP/1.1\r\n{}\r\n{}\r\nContent-Length: "
                              "{}\r\n\r\n",
                              host, auth, kMaxRequestBodyBytes + 1)),
              R"(413 "the request body is too large")");
    EXPECT_EQ(calls.load(), 0);

    // The gateway's own names are let in.
    for (const std::string name : {"127.0.0.1", "localhost", "LocalHost"})
        EXPECT_EQ(raw_call({fmt::format("Host: {}:{}", name, info().port), auth}, "{}"), "200 {}")
            << name;
}

// A call whose arguments are large is read and delivered away from the
// gateway's own thread: while its command still runs, the gateway serves the
// other connections (the page, which needs no command; a refusal).
TEST_F(GatewayTest, ALargeCallLeavesTheGatewayFreeForTheOthers) {
    const std::string body =
        fmt::format(R"({{"text":"{}"}})", std::string(kMaxBodyReadHereBytes, 'a'));
    std::string held;
    std::thread caller([&] {
        held = request("POST", "/invoke/hold", {{"Authorization", bearer()}}, body);
    });
    testing::wait_until([&] { return calls.load() == 1; }, "the held call to reach its command");
    EXPECT_EQ(request("GET", "/", {}), "200 <p>page</p>");
    EXPECT_EQ(request("POST", "/invoke/echo", {}), R"(401 "a valid gateway token is required")");
    release_hold();
    caller.join();
    EXPECT_EQ(held, "200 null");
}

// The head of a call of echo whose body, declared `length` bytes long, is
// still to come.
std::string echo_head(const GatewayInfo& gateway, std::string_view bearer, std::size_t length) {
    return fmt::format(
        "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        gateway.port, bearer, length);
}

// "{status} {Retry-After} {body}" of the one answer on `fd`, or why there is
// none.
std::string busy_answer_on(int fd) {
    return testing::status_retry_body(fd, std::chrono::seconds(20));
}

constexpr std::string_view kBusyAnswer =
    R"(503 1 "Kyv is busy with other calls; try again shortly")";

// Large bodies under way may hold kMaxLargeBodyBytes together: one more
// large call is refused busy on its head, its body never needed, while a
// small call is taken beside them, and a large one again once one has gone.
TEST_F(GatewayTest, ALargeCallBeyondWhatBodiesMayHoldIsRefusedBusy) {
    std::vector<int> waiting;
    for (std::size_t held = 0; held < kMaxLargeBodyBytes; held += kMaxRequestBodyBytes) {
        waiting.push_back(connect_raw());
        ASSERT_GE(waiting.back(), 0);
        ASSERT_TRUE(
            testing::write_all(waiting.back(), echo_head(info(), bearer(), kMaxRequestBodyBytes)));
    }
    testing::wait_until(
        [&] { return gateway_->calls_under_way().large_body_bytes == kMaxLargeBodyBytes; },
        "the large calls to be taken");
    const int refused = connect_raw();
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(
        testing::write_all(refused, echo_head(info(), bearer(), kMaxBodyReadHereBytes + 1)));
    EXPECT_EQ(busy_answer_on(refused), kBusyAnswer);
    ::close(refused);
    // The client tells the refusal from a rejection: busy, with the wait asked for.
    const std::string large_args =
        fmt::format(R"({{"a":"{}"}})", std::string(kMaxBodyReadHereBytes, 'x'));
    const auto busy = call_command(info(), "echo", large_args);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_FALSE(busy->resolved);
    EXPECT_EQ(busy->rejection, "Kyv is busy with other calls; try again shortly");
    EXPECT_EQ(busy->busy_wait, std::chrono::seconds(1));
    const auto rejected = call_command(info(), "refuse", "{}");
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(rejected->rejection, "no, thanks");
    EXPECT_EQ(rejected->busy_wait, std::nullopt);
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}, R"({"a":1})"),
              R"(200 {"a":1})");

    ::close(waiting.back());
    waiting.pop_back();
    testing::wait_until(
        [&] { return gateway_->calls_under_way().large_body_bytes < kMaxLargeBodyBytes; },
        "a large call to go");
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}, large_args),
              "200 " + large_args);
    for (const int fd : waiting) ::close(fd);
    testing::wait_until([&] { return gateway_->calls_under_way().calls == 0; }, "every call to go");
    EXPECT_EQ(calls.load(), 3);
}

// A busy answer's Retry-After is read as seconds, anything else as 1 s; the
// waits before new tries are each cut to the longest, and end after the last
// retry or once they would pass the budget.
TEST(GatewayClient, WaitsForABusyKyvWithinBounds) {
    using std::chrono::seconds;
    const std::pair<std::optional<std::string>, seconds> asked[] = {
        {"1", seconds(1)},
        {" 7 ", seconds(7)},
        {"0", seconds(0)},
        {"86399", seconds(86399)},
        {"86400", seconds(86400)},
        {"99999999999999999999", seconds(86400)},
        {std::nullopt, seconds(1)},
        {"", seconds(1)},
        {"-5", seconds(1)},
        {"1.5", seconds(1)},
        {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(1)},
    };
    for (const auto& [header, wait] : asked)
        EXPECT_EQ(busy_wait_asked(header), wait) << header.value_or("(none)");

    struct Case {
        seconds asked;
        int waits;
        seconds waited;
        std::optional<seconds> next;
    };
    const Case cases[] = {
        {seconds(1), 0, seconds(0), seconds(1)},
        {seconds(0), 0, seconds(0), seconds(0)},
        {seconds(3), 0, seconds(0), seconds(3)},
        {seconds(86400), 0, seconds(0), kLongestBusyWait},
        {seconds(1), kBusyRetries - 1, seconds(3), seconds(1)},
        {seconds(1), kBusyRetries, seconds(4), std::nullopt},
        {seconds(0), kBusyRetries, seconds(0), std::nullopt},
        {seconds(1), 1, kBusyWaitBudget - seconds(1), seconds(1)},
        {seconds(2), 1, kBusyWaitBudget - seconds(1), std::nullopt},
        {seconds(86400), 3, seconds(9), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_busy_wait(c.asked, c.waits, c.waited), c.next)
            << c.asked.count() << " s asked after " << c.waits << " waits of " << c.waited.count()
            << " s";
}

// At most kMaxCallsUnderWay calls are under way, small ones too: one more is
// refused busy, and taken once one has gone.
TEST_F(GatewayTest, ACallBeyondHowManyMayBeUnderWayIsRefusedBusy) {
    // In steps well inside the cap on connections not yet admitted, each
    // taken before the next begins.
    constexpr std::size_t kStep = 32;
    std::vector<int> waiting;
    while (waiting.size() < kMaxCallsUnderWay) {
        for (std::size_t i = 0; i < kStep && waiting.size() < kMaxCallsUnderWay; ++i) {
            waiting.push_back(connect_raw());
            ASSERT_GE(waiting.back(), 0);
            ASSERT_TRUE(testing::write_all(waiting.back(), echo_head(info(), bearer(), 2)));
        }
        testing::wait_until([&] { return gateway_->calls_under_way().calls == waiting.size(); },
                            "the calls to be taken");
    }
    const int refused = connect_raw();
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(testing::write_all(refused, echo_head(info(), bearer(), 2) + "{}"));
    EXPECT_EQ(busy_answer_on(refused), kBusyAnswer);
    ::close(refused);

    ::close(waiting.back());
    waiting.pop_back();
    testing::wait_until([&] { return gateway_->calls_under_way().calls < kMaxCallsUnderWay; },
                        "a call to go");
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}, R"({"b":2})"),
              R"(200 {"b":2})");
    for (const int fd : waiting) ::close(fd);
}

// Arguments nested deeper than 128 levels are refused before they are parsed
// (a value 100,000 levels deep would overflow the stack of whatever copies it).
TEST_F(GatewayTest, RefusesArgumentsNestedTooDeep) {
    const auto nested = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
        text += "{}";
        text.append(levels - 1, '}');
        return text;
    };
    const auto auth = std::pair<std::string, std::string>{"Authorization", bearer()};
    EXPECT_EQ(request("POST", "/invoke/echo", {auth}, nested(128)), "200 " + nested(128));
    // Brackets inside strings are text, not nesting.
    const std::string quoted =
        fmt::format(R"({{"a":"{}\"{}"}})", std::string(200, '['), std::string(200, '{'));
    EXPECT_EQ(request("POST", "/invoke/echo", {auth}, quoted), "200 " + quoted);
    EXPECT_EQ(calls.load(), 2);
    for (const std::size_t levels : {129UL, 100'000UL})
        EXPECT_EQ(request("POST", "/invoke/echo", {auth}, nested(levels)),
                  R"(400 "the request body nests deeper than 128 levels")")
            << levels;
    EXPECT_EQ(request("POST", "/invoke/echo", {auth}, std::string(129, '[')),
              R"(400 "the request body nests deeper than 128 levels")");
    EXPECT_EQ(calls.load(), 2);
}

// Connections that never show the token are bounded: past 64 of them the
// oldest is closed, and a caller with the token still gets through.
TEST_F(GatewayTest, IdleConnectionsWithoutTheTokenCannotCrowdOutCallers) {
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    // The first of them was turned away by the gateway: told it is busy, and
    // closed.
    EXPECT_EQ(testing::status_retry_body(idle.front(), std::chrono::seconds(20)),
              R"(503 1 "Kyv is busy with other calls; try again shortly")");
    ASSERT_EQ(testing::wait_readable(idle.front(), -1, std::chrono::seconds(20)),
              testing::Wait::Ready);
    char byte = 0;
    EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
    for (const int fd : idle) ::close(fd);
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

// A request target that is not a path ("?x", "*") names no page: it is
// refused like any unknown one, and the gateway goes on serving.
TEST_F(GatewayTest, ATargetThatIsNotAPathIsNotFound) {
    const std::string host = fmt::format("Host: 127.0.0.1:{}", info().port);
    const std::pair<std::string, std::string> cases[] = {
        {"?x", R"(404 "not found")"}, {"?", R"(404 "not found")"}, {"*", R"(404 "not found")"},
        {"x", R"(404 "not found")"},  {"/?x", "200 <p>page</p>"},
    };
    for (const auto& [target, expected] : cases) {
        for (const std::string method : {"GET", "HEAD"}) {
            const std::string got = raw(fmt::format(
                "{} {} HTTP/1.1\r\n{}\r\nConnection: close\r\n\r\n", method, target, host));
            EXPECT_EQ(got, method == "HEAD" ? expected.substr(0, 4) : expected)
                << method << " " << target;
        }
    }
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}, R"({"a":1})"),
              R"(200 {"a":1})");
}

// An event being handed to the listeners as a gateway stops: the gateway's
// listener, already copied by the emitting thread, runs after the gateway is
// gone and posts nothing.
TEST_F(GatewayTest, AnEventOnItsWayAsAGatewayStopsIsDropped) {
    testing::TempDir other_dir;
    std::promise<void> entered;
    std::promise<void> go_on;
    std::future<void> entered_future = entered.get_future();
    std::shared_future<void> go_on_future = go_on.get_future().share();
    std::atomic<bool> first{true};
    // Registered before the second gateway, so it is called before it.
    const ListenerId holding =
        app_->handle().listen_any([&](const std::string&, const ordered_json&) {
            if (!first.exchange(false)) return;
            entered.set_value();
            go_on_future.wait();
        });
    auto started = Gateway::start(app_->handle(), other_dir.path());
    ASSERT_TRUE(started) << started.error();
    std::optional<Gateway> second(std::move(*started));

    std::thread emitter([&] { app_->handle().emit("tick", ordered_json::object()); });
    testing::wait_for_value(entered_future, "the event to reach the listeners");
    second.reset();
    go_on.set_value();
    emitter.join();
    app_->handle().unlisten(holding);
}

TEST_F(GatewayTest, PushesEveryEventToSubscribers) {
    const auto got = messages_after(2, [&] {
        app_->handle().emit("kyv://stream",
                            ordered_json{{"kind", "response"}, {"streamId", "s1"}, {"text", "hé"}});
        app_->handle().emit("kyv://remote", nullptr);
    });
    EXPECT_EQ(
        got,
        (std::vector<std::string>{
            R"({"event":"kyv://stream","payload":{"kind":"response","streamId":"s1","text":"hé"}})",
            R"({"event":"kyv://remote","payload":null})"}));
}

// A long reply streamed in one burst outruns the socket for a while (events
// queue behind the write under way and leave together); the subscriber still
// gets every piece, in order and unchanged, the last one included.
TEST_F(GatewayTest, ABurstOfEventsArrivesWhole) {
    constexpr int kEvents = 20000;
    int received = 0;
    int out_of_order = 0;
    std::string last;
    auto following = follow([&](const std::string& message) {
        ++received;
        if (message != fmt::format(R"({{"event":"kyv://stream","payload":{}}})", received))
            ++out_of_order;
        last = message;
        return received < kEvents;
    });
    following.wait_subscribed();
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    for (int i = 1; i <= kEvents; ++i) app_->handle().emit("kyv://stream", ordered_json(i));
    const auto followed = following.wait_ended();
    EXPECT_TRUE(followed) << followed.error();
    EXPECT_EQ(received, kEvents);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(last, fmt::format(R"({{"event":"kyv://stream","payload":{}}})", kEvents));
}

// A long reply's final event carries its whole text, well past the 16 MiB a
// WebSocket client reads by default; a subscriber still gets it whole, and
// the subscription goes on.
TEST_F(GatewayTest, ALongEventArrivesWhole) {
    const ordered_json payload = {{"kind", "done"}, {"text", std::string(20 << 20, 'x')}};
    const auto got = messages_after(2, [&] {
        app_->handle().emit("kyv://stream", payload);
        app_->handle().emit("kyv://remote", nullptr);
    });
    ASSERT_EQ(got.size(), 2U);
    EXPECT_TRUE(got[0] == event_message("kyv://stream", payload)) << got[0].size() << " bytes";
    EXPECT_EQ(got[1], R"({"event":"kyv://remote","payload":null})");
}

// A caller on a kept-alive connection (the page's fetch) gets each answer
// whole as soon as its first bytes arrive: an answer leaves in one write, so
// no part of it waits for the caller's delayed acknowledgement (40 ms) of the
// part before. The first call of a connection is acknowledged at once by the
// kernel and cannot show it; the second and third do.
TEST_F(GatewayTest, AKeptAliveCallGetsItsWholeAnswerAtOnce) {
    constexpr int kRounds = 50;
    const std::string call = fmt::format(
        "POST /invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: {}\r\n"
        "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{{\"n\":42}}",
        info().port, bearer());
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int fd = connect_raw();
        ASSERT_GE(fd, 0);
        std::string pending;
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(testing::write_all(fd, call));
            const auto got =
                testing::read_http_answer(fd, pending, std::chrono::seconds(10),
                                          std::chrono::milliseconds(n == 1 ? 10'000 : 20));
            ASSERT_NE(got.kind, testing::HttpAnswer::Kind::Closed) << "round " << round;
            ASSERT_NE(got.kind, testing::HttpAnswer::Kind::TimedOut) << "round " << round;
            if (n > 1 && got.kind == testing::HttpAnswer::Kind::Whole &&
                got.head.starts_with("HTTP/1.1 200 ") && got.body == R"({"n":42})")
                ++whole;
        }
        ::close(fd);
    }
    EXPECT_EQ(whole, 2 * kRounds);
}

// Stopping the gateway closes the connections it serves at once, without a
// close frame: a follower sees its subscription end while the gateway object
// still exists, and the gateway takes no subscription from then on, as it
// did before.
TEST_F(GatewayTest, StopClosesOpenSubscriptions) {
    auto following = follow([](const std::string&) { return true; });
    following.wait_subscribed();
    EXPECT_EQ(request("POST", "/invoke/echo", {{"Authorization", bearer()}}), "200 {}");
    EXPECT_TRUE(takes_subscriptions(info()));
    gateway_->stop();
    const auto followed = following.wait_ended();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, EventsEnd::Ended);
    EXPECT_FALSE(takes_subscriptions(info()));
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
    for (const std::string& text : std::vector<std::string>{
             "", "{}", "[]", R"({"port":0,"token":"x"})", R"({"port":70000,"token":"x"})",
             R"({"port":80,"token":"short"})", R"({"port":"80","token":"x"})",
             // 64 characters that are not 64 lower-case hex digits
             fmt::format(R"({{"port":80,"token":"{}"}})", std::string(64, 'A')),
             fmt::format(R"({{"port":80,"token":"{}\r\nX: y"}})", std::string(58, 'a')),
             fmt::format(R"({{"port":80,"token":"{}\u00e9"}})", std::string(62, 'a'))}) {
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
