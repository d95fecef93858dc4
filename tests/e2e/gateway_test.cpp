// The real binary's gateway: it listens on loopback only, keeps its token in a
// private file, refuses calls without the token or from a foreign origin,
// answers `kyv call`, and goes away with the process on SIGTERM (exit 0); a
// crowd of idle connections cannot exhaust its descriptors, arguments nested
// too deep are refused instead of crashing it, and every caller gets an
// answer: a call under way outlasts the idle time-out, calls beyond what it
// takes at once are refused busy, and a crowd of callers is never closed for
// one another.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "db/connection.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/hung_process.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/sockets.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "net/http_client.hpp"
#include "shell/gateway_client.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

// The local addresses of the listening TCP sockets on `port` (IPv4 and IPv6).
std::vector<std::string> listeners_on(std::uint16_t port) {
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        const std::string suffix = fmt::format(":{:04X}", port);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(suffix)) found.push_back(local);
        }
    }
    return found;
}

std::string status_of(const shell::GatewayInfo& gw,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::string_view command = "boot_health", std::string body = "{}") {
    net::Target target{net::Scheme::Http, "127.0.0.1", gw.port, {"127.0.0.1"}, {}};
    auto res = net::send(target,
                         net::Request{"POST", fmt::format("/invoke/{}", command),
                                      std::move(headers), std::move(body)},
                         net::Timeouts::all(std::chrono::seconds(60)));
    if (!res) return res.error();
    return fmt::format("{} {}", res->status(), res->read_body().value_or("?"));
}

TEST(Gateway, RealBinaryAdmitsOnlyTokenHoldersOnLoopback) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();

    struct stat st {};
    ASSERT_EQ(::stat((kyv.data_dir() / "gateway.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(listeners_on(gw.port),
              std::vector<std::string>{fmt::format("0100007F:{:04X}", gw.port)});

    EXPECT_EQ(status_of(gw, {}), R"(401 "a valid gateway token is required")");
    EXPECT_EQ(status_of(gw, {{"Authorization", "Bearer " + std::string(64, '0')}}),
              R"(401 "a valid gateway token is required")");
    EXPECT_EQ(
        status_of(gw, {{"Authorization", "Bearer " + gw.token}, {"Origin", "http://evil.example"}}),
        R"(403 "requests from this origin are not accepted")");
    EXPECT_TRUE(
        status_of(gw, {{"Authorization", "Bearer " + gw.token}}).starts_with(R"(200 {"healthy":)"));

    // The gateway answers an unknown name itself; the command line client
    // knows the table and says so before it sends anything.
    EXPECT_EQ(status_of(gw, {{"Authorization", "Bearer " + gw.token}}, "no_such_command"),
              R"(400 "Command no_such_command not found")");
    auto client = testing::run_kyv(home.path(), {"call", "no_such_command", "{}"});
    EXPECT_EQ(client.exit_code, 2);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, "Kyv has no command named no_such_command; `kyv commands` lists them\n");

    auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(fmt::format("[gateway] listening on {}\n[gateway] open {}\n",
                                       gw.origin(), gw.page_url())),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(kyv.data_dir() / "gateway.json"));

    // With nothing running, the clients say so.
    auto none = testing::run_kyv(home.path(), {"call", "boot_health"});
    EXPECT_EQ(none.exit_code, 69);
    EXPECT_EQ(none.err, fmt::format("no running Kyv was found (there is no {})\n",
                                    (kyv.data_dir() / "gateway.json").string()));
}

// A key given twice in the arguments fails the argument that holds it, the
// same through the gateway and through `kyv call`; a text nested without
// bound is refused before any command runs.
TEST(Gateway, ArgumentsAreReadStrictly) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::vector<std::pair<std::string, std::string>> auth{
        {"Authorization", "Bearer " + gw.token}};

    const std::string twice = R"({"key":"k","value":"a","value":"b"})";
    const std::string rejection =
        "invalid args `value` for command `set_context`: duplicate field `value`";
    EXPECT_EQ(status_of(gw, auth, "set_context", twice), fmt::format("400 \"{}\"", rejection));
    auto client = testing::run_kyv(home.path(), {"call", "set_context", twice});
    EXPECT_EQ(client.exit_code, 1);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, rejection + "\n");

    // Inside a record too: the second surface row names its tool twice.
    EXPECT_EQ(
        status_of(gw, auth, "model_propose",
                  R"({"utterance":"x","surface":[["t","d",[]],)"
                  R"({"tool":"t","tool":"u","description":"d","capabilities":[]}]})"),
        R"(400 "invalid args `surface` for command `model_propose`: duplicate field `tool`")");

    EXPECT_EQ(status_of(gw, auth, "set_context", std::string(100'000, '[')),
              R"(400 "the request body nests deeper than 128 levels")");
    // Given once, the same call goes through.
    EXPECT_EQ(status_of(gw, auth, "set_context", R"({"key":"k","value":"b"})"), "200 null");
}

// `kyv call NAME ...`: every word after the name is the arguments' text, a
// later one that begins with "-" too; "--" may stand before them, and a
// first word that begins with "-" without it is an option.
TEST(Gateway, CallTakesEveryWordAfterTheNameAsTheArguments) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string not_object = "the request body is not a JSON object\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
        std::string stored;  // the value of the context key "k" afterwards
    };
    const Case cases[] = {
        {{"call", "set_context", "-1"}, 2, "", "", ""},
        {{"call", "set_context", "--", "-1"}, 1, "", not_object, ""},
        {{"call", "set_context", "--", R"({"key":"k","value":"a"})"}, 0, "null\n", "", "a"},
        {{"call", "--", "set_context", R"({"key":"k","value":"b"})"}, 0, "null\n", "", "b"},
        {{"call", "set_context", R"({"key":"k",)", R"("value":"-c"})"}, 0, "null\n", "", "-c"},
        {{"call", "set_context", "--", "--help"}, 1, "", "the request body is not JSON\n", "-c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto run = testing::run_kyv(home.path(), c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out, c.out);
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(kyv.call_resolved("get_context", {{"key", "k"}}),
                  c.stored.empty() ? nlohmann::json() : nlohmann::json(c.stored));
    }
}

// The CPU time process `pid` has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    // The fields after the command name (which may hold blanks): state is
    // the first, utime the 12th and stime the 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    return utime + stime;
}

// More idle connections without the token than the process may hold
// descriptors: a caller with the token still gets through, and the gateway
// spends no CPU while they stay.
TEST(Gateway, IdleConnectionsCannotExhaustItsDescriptors) {
    constexpr unsigned kLimit = 1024;
    constexpr int kIdle = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < kIdle + 100) GTEST_SKIP() << "this test needs 1,200 descriptors";
    const rlimit before = own;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    TempDir home;
    KyvProcess kyv(home.path(), kLimit);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = testing::connect_loopback(kyv.gateway().port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    const auto health =
        shell::call_command(kyv.gateway(), "boot_health", "{}", std::chrono::seconds(60));
    ASSERT_TRUE(health) << health.error();
    EXPECT_TRUE(health->resolved) << health->rejection;

    // Two seconds of the idle crowd: a listener that spun on a failing accept
    // would use about as much CPU time; a waiting one almost none.
    const long start = cpu_ticks(kyv.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpu_ticks(kyv.pid()) - start, ::sysconf(_SC_CLK_TCK) / 2);

    for (const int fd : idle) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// The head of a call of `command` with the token and `framing` (a
// Content-Length or Transfer-Encoding line).
std::string call_head(const shell::GatewayInfo& gw, std::string_view command,
                      std::string_view framing) {
    return fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}\r\n\r\n",
        command, gw.port, gw.token, framing);
}

// "{status} {body}" of the one answer on `fd`, or why there is none.
std::string answer_on(int fd) {
    std::string pending;
    const auto answer =
        testing::read_http_answer(fd, pending, std::chrono::seconds(60), std::chrono::seconds(60));
    if (answer.kind != testing::HttpAnswer::Kind::Whole)
        return fmt::format("no whole answer ({})", static_cast<int>(answer.kind));
    return answer.head.substr(9, 3) + " " + answer.body;
}

// A body over the gateway's limit gets 413 and a JSON error while its sender
// still writes it, declared by its length or streamed in chunks: the sender
// writes it all (no reset cuts it off) and then reads the answer, and none of
// it is kept. Kyv answers on.
TEST(Gateway, ABodyOverTheLimitIsRefusedWhileItIsSent) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    constexpr std::size_t kBody = 65 * 1024 * 1024;
    const std::string piece(1024 * 1024, 'a');
    const std::string too_large = R"(413 "the request body is too large")";

    const int declared = testing::connect_loopback(gw.port);
    ASSERT_GE(declared, 0);
    bool sent = testing::write_all(
        declared,
        call_head(gw, "fs_exists", fmt::format("Content-Length: {}", kBody)) + R"({"path":")");
    for (std::size_t n = 9; sent && n < kBody; n += piece.size())
        sent = testing::write_all(
            declared, std::string_view(piece).substr(0, std::min(piece.size(), kBody - n)));
    EXPECT_TRUE(sent) << "the declared body was cut off";
    EXPECT_EQ(answer_on(declared), too_large);
    ::close(declared);

    const int chunked = testing::connect_loopback(gw.port);
    ASSERT_GE(chunked, 0);
    sent = testing::write_all(chunked, call_head(gw, "fs_exists", "Transfer-Encoding: chunked"));
    for (std::size_t n = 0; sent && n < kBody; n += piece.size())
        sent = testing::write_all(chunked, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    sent = sent && testing::write_all(chunked, "0\r\n\r\n");
    EXPECT_TRUE(sent) << "the chunked body was cut off";
    EXPECT_EQ(answer_on(chunked), too_large);
    ::close(chunked);

    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved"));
}

// The longest argument a real call carries, a recording of 120 s at 16 kHz
// (5,120,000 characters of Base64), is taken whole; while it arrives, a call
// on another connection is answered.
TEST(Gateway, TheLargestRealBodyIsTakenAndHoldsUpNoOtherCall) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const auto recording = [](std::size_t bytes) {
        // Base64 of `bytes` zero bytes: every sample silent.
        std::string text((bytes + 2) / 3 * 4, 'A');
        if (bytes % 3 != 0)
            text.replace(text.size() - (3 - bytes % 3), 3 - bytes % 3, 3 - bytes % 3, '=');
        return fmt::format(R"({{"audioBase64":"{}","sampleRate":16000}})", text);
    };
    const std::string longest = recording(3'840'000);
    const int fd = testing::connect_loopback(gw.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::write_all(
        fd, call_head(gw, "speech_transcribe", fmt::format("Content-Length: {}", longest.size()))));
    const std::size_t half = longest.size() / 2;
    ASSERT_TRUE(testing::write_all(fd, std::string_view(longest).substr(0, half)));
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved"));
    ASSERT_TRUE(testing::write_all(fd, std::string_view(longest).substr(half)));
    // Decoded and found 120 s long: what is missing is the engine alone.
    const std::string answer = answer_on(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(R"(400 "Local speech engine unavailable: )"))
        << answer.substr(0, 200);
    EXPECT_EQ(answer.find("that recording is"), std::string::npos) << answer;
    // One sample more is read too, and refused for its length.
    EXPECT_EQ(kyv.call("speech_transcribe", recording(3'840'002)),
              "rejected Local speech engine unavailable: that recording is 120s and this build "
              "transcribes up to 120s at a time");
}

// A call outlasts the idle time-out (a second here, which a connection
// left idle beside it shows in force) and gets its answer: one whose body
// keeps coming, a byte at a time, for longer than the time-out, and a
// PowerShell command that hangs until the test ends it.
TEST(Gateway, ACallOutlastsTheIdleTimeOutAndGetsItsAnswer) {
    TempDir home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(testing::fake_bin_dir()) + "/powershell",
                                    bin / "powershell");
    KyvProcess kyv(home.path(),
                   {"/usr/bin/env", "PATH=" + bin.string(), "KYV_GATEWAY_IDLE_TIMEOUT_MS=1000"});
    const auto& gw = kyv.gateway();
    const auto pid_file = home.path() / "powershell.pid";
    const std::string body = nlohmann::json{{"command", "hang " + pid_file.string()}}.dump();
    const int call = testing::connect_loopback(gw.port);
    ASSERT_GE(call, 0);
    ASSERT_TRUE(testing::write_all(
        call,
        call_head(gw, "run_powershell", fmt::format("Content-Length: {}", body.size())) + body));
    testing::wait_until([&] { return std::filesystem::exists(pid_file); },
                        "PowerShell to be running");
    const testing::HungProcess powershell(pid_file);
    ASSERT_TRUE(powershell);

    // Opened after the call was read: once the time-out has closed it, the
    // call has been under way for longer than the time-out.
    const int idle = testing::connect_loopback(gw.port);
    ASSERT_GE(idle, 0);
    std::string nothing;
    EXPECT_EQ(
        testing::read_http_answer(idle, nothing, std::chrono::seconds(10), std::chrono::seconds(10))
            .kind,
        testing::HttpAnswer::Kind::Closed);
    ::close(idle);

    // Twenty-five bytes a tenth of a second apart: 2.5 times the time-out.
    const std::string slow_body = "{" + std::string(23, ' ') + "}";
    const int slow = testing::connect_loopback(gw.port);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(testing::write_all(
        slow, call_head(gw, "boot_health", fmt::format("Content-Length: {}", slow_body.size()))));
    for (const char byte : slow_body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(testing::write_all(slow, std::string(1, byte)));
    }
    EXPECT_TRUE(answer_on(slow).starts_with("200 {")) << "the call whose body kept coming";
    ::close(slow);

    ASSERT_TRUE(powershell.kill());
    EXPECT_EQ(answer_on(call), R"(400 "")");
    ::close(call);
}

// An fs_exists whose path fills the largest body the gateway takes.
std::string largest_call_body() {
    const std::string open = R"({"path":"/)";
    const std::string close = R"("})";
    return open + std::string(shell::kMaxRequestBodyBytes - open.size() - close.size(), 'a') +
           close;
}

// "{status} {Retry-After or -} {body}" of the one answer on `fd`, or why
// there is none.
std::string answer_with_retry_on(int fd) {
    return testing::status_retry_body(fd, std::chrono::seconds(60));
}

// The answer to a whole call of `body` on a connection of its own, written
// whole before the answer is read.
std::string whole_call(const shell::GatewayInfo& gw, const std::string& head,
                       const std::string& body) {
    const int fd = testing::connect_loopback(gw.port);
    if (fd < 0) return "could not connect";
    const bool sent = testing::write_all(fd, head) && testing::write_all(fd, body);
    std::string answer = answer_with_retry_on(fd);
    ::close(fd);
    return sent ? answer : "cut off while sending: " + answer;
}

// Large calls whose bodies are still to come hold what the bodies of calls
// under way may hold together. A flood of large calls beside them, each
// written whole before its answer is read, is refused busy on its heads (503,
// "Retry-After: 1"), every one answered, none closed without a word; a small
// call is answered beside them; once their bodies come, each waiting call is
// answered, and a large call is taken again.
TEST(Gateway, AFloodBeyondWhatItTakesIsAnsweredBusyNeverDropped) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::string body = largest_call_body();
    const std::string head =
        call_head(gw, "fs_exists", fmt::format("Content-Length: {}", body.size()));
    const std::string busy = R"(503 1 "Kyv is busy with other calls; try again shortly")";
    const std::string taken = "200 - false";

    std::vector<int> waiting;
    for (std::size_t held = 0; held < shell::kMaxLargeBodyBytes;
         held += shell::kMaxRequestBodyBytes) {
        waiting.push_back(testing::connect_loopback(gw.port));
        ASSERT_GE(waiting.back(), 0);
        ASSERT_TRUE(testing::write_all(waiting.back(), head));
    }
    // Their heads are read in turn with the others': a whole call made now
    // is taken while some of them still wait to be read, refused once all
    // of them are.
    testing::wait_until([&] { return whole_call(gw, head, body) == busy; },
                        "the waiting calls to hold what large bodies may");

    constexpr int kFlood = 12;
    std::vector<std::string> answers(kFlood);
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.emplace_back([&, i] { answers[i] = whole_call(gw, head, body); });
    for (auto& caller : flood) caller.join();
    for (int i = 0; i < kFlood; ++i) EXPECT_EQ(answers[i], busy) << "caller " << i;
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {"));

    for (const int fd : waiting) {
        EXPECT_TRUE(testing::write_all(fd, body));
        EXPECT_EQ(answer_with_retry_on(fd), taken);
        ::close(fd);
    }
    EXPECT_EQ(whole_call(gw, head, body), taken);
}

// A crowd of callers whose heads the gateway has yet to read, more of them
// than it keeps connections not yet admitted (64): none is closed to make
// room for the next. Each caller beyond them is answered busy at once (503,
// "Retry-After: 1"), and a try after that is answered; each of the crowd,
// its head sent whole at last, is answered.
TEST(Gateway, ACrowdOfCallersIsAnsweredNeverClosedForOneAnother) {
    constexpr int kCrowd = 64;
    constexpr int kBeyond = 4;
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::string head = call_head(gw, "boot_health", "Content-Length: 2") + "{}";
    const std::size_t first_line = head.find("\r\n") + 2;
    const std::string busy = R"(503 1 "Kyv is busy with other calls; try again shortly")";

    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(testing::connect_loopback(gw.port));
        ASSERT_GE(crowd.back(), 0);
        ASSERT_TRUE(testing::write_all(crowd.back(), head.substr(0, first_line)));
    }
    std::vector<int> beyond;
    for (int i = 0; i < kBeyond; ++i) {
        beyond.push_back(testing::connect_loopback(gw.port));
        ASSERT_GE(beyond.back(), 0);
    }
    for (int i = 0; i < kBeyond; ++i) {
        EXPECT_EQ(answer_with_retry_on(beyond[i]), busy) << "caller " << i << " beyond the crowd";
        ::close(beyond[i]);
    }

    // A caller closed meanwhile may fail to send the rest, or read no answer.
    std::vector<bool> sent;
    for (const int fd : crowd) sent.push_back(testing::write_all(fd, head.substr(first_line)));
    for (int i = 0; i < kCrowd; ++i) {
        const std::string answer = answer_with_retry_on(crowd[i]);
        EXPECT_TRUE(sent[i] && answer.starts_with("200 - {")) << "caller " << i << ": " << answer;
        ::close(crowd[i]);
    }
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {")) << "a try after the refusals";
}

// A crowd of connections without the token, each sending the first line of
// a head and nothing more, that keeps taking every place the gateway holds
// for such connections as it frees up, with 64 refusals lingering, turns
// callers away: at the door, or out of a place before they spoke. Each is
// answered busy (503, "Retry-After: 1") with its request unread, never
// closed without a word. A dozen `kyv call` writes made meanwhile (two of
// them 2 MB long, whose sending the close cuts off) are each told busy or
// answered, ask again as for a busy Kyv, and end 0, written once, or 75, not
// written; none ends 69.
TEST(Gateway, CallersTurnedAwayAtTheDoorAreToldBusyAndRunOnce) {
    constexpr int kWrites = 12;
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::string busy = R"(503 1 "Kyv is busy with other calls; try again shortly")";
    const std::string asked_again = "the running Kyv is busy; asking again in 1 s\n";

    // Opens a connection every 10 ms until it disperses, holding the last
    // 400 of them.
    struct Crowd {
        std::atomic<bool> crowding = true;
        std::deque<int> held;  // the thread's until it ends
        std::thread thread;

        explicit Crowd(std::uint16_t port)
            : thread([this, port] {
                  while (crowding) {
                      const int fd = testing::connect_loopback(port);
                      if (fd >= 0) {
                          held.push_back(fd);
                          (void)testing::write_all(fd, "GET / HTTP/1.1\r\n");
                      }
                      if (held.size() > 400) {
                          ::close(held.front());
                          held.pop_front();
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
              }) {}
        ~Crowd() { disperse(); }
        void disperse() {
            crowding = false;
            if (thread.joinable()) thread.join();
            for (const int fd : held) ::close(fd);
            held.clear();
        }
    } crowd(gw.port);
    // What becomes of a whole call made now: "door" when it is answered busy
    // and its connection closed at once (the rest of a request is then cut
    // off), "refused" when answered busy and the rest is still read, else its
    // answer.
    const std::string call = call_head(gw, "boot_health", "Content-Length: 2") + "{}";
    const auto probe = [&] {
        const int fd = testing::connect_loopback(gw.port);
        if (fd < 0) return std::string("could not connect");
        std::string fate = testing::write_all(fd, call) ? answer_with_retry_on(fd) : "not sent";
        if (fate == busy)
            fate = testing::write_all(fd, std::string(1 << 20, ' ')) ? "refused" : "door";
        ::close(fd);
        return fate;
    };
    testing::wait_until([&] { return probe() == "door"; }, "a call to be turned away at the door");

    // Every sixth write is 2 MB long: more than the sockets take before it is
    // turned away.
    std::vector<std::unique_ptr<testing::KyvClient>> writes;
    for (int i = 0; i < kWrites; ++i) {
        const std::string name = fmt::format("write{}", i);
        const auto args = home.path() / (name + ".json");
        std::ofstream(args) << nlohmann::json{
            {"entityType", "File"},
            {"value", std::string(i % 6 == 0 ? 2'000'000 : 1, 'v')},
            {"taskId", name},
            {"createdAt", i}};
        writes.push_back(std::make_unique<testing::KyvClient>(
            home.path(), std::vector<std::string>{"call", "record_entity", "-"}, name, args));
    }
    // The crowd stays until each write was told busy or has ended.
    std::vector<std::optional<testing::KyvRun>> ended(kWrites);
    testing::wait_until(
        [&] {
            for (int i = 0; i < kWrites; ++i) {
                if (ended[i] || writes[i]->err().starts_with(asked_again)) continue;
                siginfo_t exited{};
                ::waitid(P_PID, static_cast<id_t>(writes[i]->pid()), &exited,
                         WEXITED | WNOHANG | WNOWAIT);
                if (exited.si_pid == 0) return false;
                ended[i] = writes[i]->wait();
            }
            return true;
        },
        "each write to be told busy or to end", std::chrono::minutes(2));
    const int told_busy = static_cast<int>(std::ranges::count_if(
        writes, [](const auto& w) { return w->err().starts_with("the running Kyv is busy"); }));
    crowd.disperse();
    for (int i = 0; i < kWrites; ++i)
        if (!ended[i]) ended[i] = writes[i]->wait();

    auto conn = db::Connection::open(kyv.data_dir() / "kyv.db");
    ASSERT_TRUE(conn) << conn.error();
    const auto written = conn->query_all("SELECT task_id, COUNT(*) FROM entities GROUP BY task_id",
                                         [](const db::Row& row) {
                                             return std::pair{row.text(0), row.int64(1)};
                                         });
    ASSERT_TRUE(written) << written.error();
    const std::map<std::string, std::int64_t> times(written->begin(), written->end());
    for (int i = 0; i < kWrites; ++i) {
        SCOPED_TRACE(fmt::format("write {}", i));
        const testing::KyvRun& run = *ended[i];
        EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 75) << run.exit_code << " " << run.err;
        const auto found = times.find(fmt::format("write{}", i));
        EXPECT_EQ(found == times.end() ? 0 : found->second, run.exit_code == 0 ? 1 : 0);
    }
    EXPECT_GT(told_busy, 0);
}

// A head is judged as the head it is, whatever came after its blank line:
// a start line cut short is unreadable (400) whether the next request's head,
// too large, came with it or after it; the next head is judged on its own
// only after a head that could be read (the control: 200, then 431).
TEST(Gateway, AWholeHeadIsJudgedWithoutTheBytesAfterIt) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    // A call whose head ends past the gateway's 64 KiB.
    const std::string too_large =
        call_head(gw, "boot_health",
                  fmt::format("X-Pad: {}\r\nContent-Length: 2", std::string(65 * 1024, 'a'))) +
        "{}";
    struct Case {
        std::string what;
        std::string head;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"a start line cut short",
         "POST /invoke/inbox_list H\r\n\r\n",
         {R"(400 "the request could not be read")"}},
        {"control: a whole call",
         call_head(gw, "boot_health", "Content-Length: 2") + "{}",
         {"200", R"(431 "the request head is too large")"}},
    };
    for (const auto& c : cases) {
        for (const bool apart : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, apart ? "then the rest" : "all at once"));
            const int fd = testing::connect_loopback(gw.port);
            ASSERT_GE(fd, 0);
            if (apart) {
                ASSERT_TRUE(testing::write_all(fd, c.head));
                // The head is read alone (else it came with the rest, as above).
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                testing::write_all(fd, too_large);
            } else {
                testing::write_all(fd, c.head + too_large);
            }
            std::string pending;
            for (const std::string& expected : c.answers) {
                const auto answer = testing::read_http_answer(fd, pending, std::chrono::seconds(60),
                                                              std::chrono::seconds(60));
                ASSERT_EQ(answer.kind, testing::HttpAnswer::Kind::Whole);
                const std::string got = answer.head.substr(9, 3) + " " + answer.body;
                EXPECT_EQ(expected.size() == 3 ? got.substr(0, 3) : got, expected);
            }
            ::close(fd);
        }
    }
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved"));
}

// Arguments nested 100,000 levels deep are refused at the gateway, and the
// process lives on (copying such a value overflowed the stack).
TEST(Gateway, ADeeplyNestedArgumentIsRefusedAndKyvLivesOn) {
    TempDir home;
    KyvProcess kyv(home.path());
    std::string identity;
    for (int i = 0; i < 100'000; ++i) identity += R"({"a":)";
    identity += "{}";
    identity.append(100'000, '}');
    for (const char* command : {"identity_preview", "identity_set"}) {
        EXPECT_EQ(kyv.call(command, fmt::format(R"({{"agentId":"x","identity":{}}})", identity)),
                  "rejected the request body nests deeper than 128 levels")
            << command;
    }
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved"));
}

}  // namespace
}  // namespace kyv
