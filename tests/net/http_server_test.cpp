// The server core over real loopback sockets, driven by a raw client so that
// every byte and every idle connection is the test's own: verdicts on the
// head before any body is read and what they hold, unreadable requests,
// answers from other threads, the bounds on unadmitted connections and their
// grace, the idle time-out of each step, answers and WebSocket messages that
// leave whole, and what a failing accept does (in a child process whose
// accepts the kernel makes fail).
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/cut_reads.hpp"
#include "fixtures/sockets.hpp"
#include "fixtures/wait.hpp"

namespace kyv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client connection to 127.0.0.1:port.
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (port != 0) connect(port);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }

    // Asks for a receive buffer of `bytes` (before connecting); the size the
    // kernel set.
    std::size_t limit_receive_buffer(int bytes) {
        int size = 0;
        socklen_t length = sizeof size;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
            throw std::runtime_error("SO_RCVBUF failed");
        return static_cast<std::size_t>(size);
    }

    bool send(std::string_view bytes) { return testing::write_all(fd_, bytes); }
    // Tells the server nothing more will be sent (a half close).
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // One whole answer: "<status> <body>", "closed" when the server closed
    // the connection first, "timed out" after 10 s. `head_only`: the answer
    // to a HEAD request, whose Content-Length announces no body.
    std::string answer(bool head_only = false) {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            if (auto got = take_answer(head_only)) return *got;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || testing::wait_readable(fd_, -1, left) != testing::Wait::Ready)
                return "timed out";
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "closed";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True once the server has closed the connection (within `within`), any
    // answer before that read and dropped.
    bool closed_within(std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || testing::wait_readable(fd_, -1, left) != testing::Wait::Ready)
                return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
        }
    }

    // The last head read.
    const std::string& head() const { return head_; }

    // The next answer as testing::read_http_answer reads it: its first bytes
    // within 10 s, the rest within `rest` of them.
    testing::HttpAnswer whole_answer(std::chrono::milliseconds rest) {
        return testing::read_http_answer(fd_, buffer_, 10s, rest);
    }

    // Appends what arrives next (within 10 s) to `into`; false when the
    // connection ended or nothing came.
    bool read_some(std::string& into) {
        if (testing::wait_readable(fd_, -1, 10s) != testing::Wait::Ready) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

  private:
    std::optional<std::string> take_answer(bool head_only) {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        const std::string head = buffer_.substr(0, end + 4);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos && !head_only)
            length = std::stoul(head.substr(at + 16));
        if (buffer_.size() < end + 4 + length) return std::nullopt;
        const std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        head_ = head;
        return head.substr(9, 3) + " " + body;
    }

    int fd_;
    std::string buffer_;
    std::string head_;
};

std::string get(std::string_view path, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, extra);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", path,
                       body.size(), extra, body);
}

HttpResponse text(int status, std::string body) {
    HttpResponse res;
    res.status = status;
    res.headers = {{"Content-Type", "text/plain"}};
    res.body = std::move(body);
    return res;
}

// A server whose head handler admits requests that carry "X-Key: yes" and
// answers the others at once with "401 who", except those with "X-Key: later",
// whose body is read without admitting the connection; requests whose body is
// read are echoed by `answer`, which runs on the server's thread unless a test
// replaces it. Each request whose body is to be read carries a hold that
// counts in `held` until the server lets it go.
class Fixture : public ::testing::Test {
  protected:
    void start(HttpServerOptions options = {}) {
        options.thread_name = "test-http";
        HttpHandlers handlers;
        handlers.head = [this](const HttpRequest& req) {
            if (req.header("x-key") != "yes" && req.header("x-key") != "later")
                return HeadVerdict::respond(text(401, "who"));
            ++held;
            auto hold = std::shared_ptr<void>(&held, [](std::atomic<int>* count) { --*count; });
            return HeadVerdict::read_body(/*admit=*/req.header("x-key") == "yes", std::move(hold));
        };
        handlers.request = [this](HttpRequest req, HttpResponder respond) {
            ++requests;
            answer(std::move(req), std::move(respond));
        };
        handlers.unreadable = [](int status) -> std::optional<HttpResponse> {
            return text(status, "unreadable");
        };
        auto server = HttpServer::listen(std::move(options), std::move(handlers));
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
        server_->serve();
    }
    // Room for two unadmitted connections, each with `grace` (Admission).
    void start_with_grace(std::chrono::milliseconds grace) {
        HttpServerOptions options;
        options.max_unadmitted = 2;
        options.unadmitted_grace = grace;
        start(options);
    }
    std::uint16_t port() const { return server_->port(); }

    // Makes `answer` hand each request to a thread of its own, which runs
    // `work` (a handler answering later); the threads are joined at the end.
    void answer_on_threads(std::function<void(HttpRequest, HttpResponder)> work) {
        answer = [this, work = std::move(work)](HttpRequest req, HttpResponder respond) {
            std::lock_guard lock(workers_mutex_);
            workers_.emplace_back(work, std::move(req), std::move(respond));
        };
    }
    void TearDown() override {
        std::lock_guard lock(workers_mutex_);
        for (auto& w : workers_) w.join();
    }

    std::function<void(HttpRequest, HttpResponder)> answer = [](HttpRequest req,
                                                                HttpResponder respond) {
        respond(text(200, req.method + " " + req.body));
    };
    std::atomic<int> requests{0};
    std::atomic<int> held{0};
    std::optional<HttpServer> server_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
};

using HttpServerTest = Fixture;

TEST_F(HttpServerTest, DecidesOnTheHeadBeforeReadingAnyBody) {
    start();
    // Refused at the head: the announced 50 MB never need to arrive, and the
    // connection closes after the answer since the body was not read.
    Client refused(port());
    ASSERT_TRUE(refused.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n"));
    EXPECT_EQ(refused.answer(), "401 who");
    EXPECT_TRUE(refused.closed_within(5s));
    EXPECT_EQ(requests.load(), 0);

    // Admitted: the body is read and handed on; keep-alive goes on.
    Client admitted(port());
    ASSERT_TRUE(admitted.send(post("/x", "hello", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 POST hello");
    ASSERT_TRUE(admitted.send(post("/x", "again", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 POST again");
    // Refused without a body announced: the connection stays.
    ASSERT_TRUE(admitted.send(get("/x")));
    EXPECT_EQ(admitted.answer(), "401 who");
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 GET ");
}

TEST_F(HttpServerTest, AnswersWhatCannotBeReadAndCloses) {
    HttpServerOptions options;
    options.max_head_bytes = 1024;
    options.max_body_bytes = 10;
    start(options);
    struct Case {
        std::string what;
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        {"bad syntax", "NOT A REQUEST\r\n\r\n", "400 unreadable"},
        {"head too large", get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n"),
         "431 unreadable"},
        {"body too large", post("/x", std::string(20, 'b'), "X-Key: yes\r\n"), "413 unreadable"},
    };
    for (const auto& c : cases) {
        Client client(port());
        ASSERT_TRUE(client.send(c.request)) << c.what;
        EXPECT_EQ(client.answer(), c.expected) << c.what;
        EXPECT_TRUE(client.closed_within(5s)) << c.what;
    }
    EXPECT_EQ(requests.load(), 0);
}

// A peer that writes its whole body before it reads (as most clients do)
// gets the answer to a request whose body the server does not read: refused
// on its head, or over the body's limit, declared or chunked. Closing at once
// would reset it on the bytes it still sends, the answer lost with them.
TEST_F(HttpServerTest, APeerStillSendingItsBodyGetsTheAnswer) {
    HttpServerOptions options;
    options.max_body_bytes = 1024;
    start(options);
    const std::string body(8 * 1024 * 1024, 'b');
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'c'));
    std::string chunks;
    while (chunks.size() < body.size()) chunks += chunk;
    struct Case {
        std::string what;
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        {"refused on its head", post("/x", body), "401 who"},
        {"declared over the limit", post("/x", body, "X-Key: yes\r\n"), "413 unreadable"},
        {"chunked over the limit",
         "POST /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunks + "0\r\n\r\n",
         "413 unreadable"},
    };
    for (const auto& c : cases) {
        Client client(port());
        EXPECT_TRUE(client.send(c.request)) << c.what;
        EXPECT_EQ(client.answer(), c.expected) << c.what;
        EXPECT_TRUE(client.closed_within(5s)) << c.what;
    }
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(HttpServerTest, AnswersFromOtherThreadsInOrderOfRequests) {
    answer_on_threads([](HttpRequest req, HttpResponder respond) {
        std::this_thread::sleep_for(20ms);
        respond(text(200, "late " + req.body));
        respond(text(500, "a second answer is ignored"));
    });
    start();
    Client client(port());
    for (const std::string body : {"one", "two"}) {
        ASSERT_TRUE(client.send(post("/x", body, "X-Key: yes\r\n")));
        EXPECT_EQ(client.answer(), "200 late " + body);
    }
    // HEAD: the head alone, with the body's length.
    ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\n\r\n"));
    EXPECT_EQ(client.answer(/*head_only=*/true), "200 ");
    EXPECT_NE(client.head().find("Content-Length: 5"), std::string::npos) << client.head();
    // The connection is still in step after it.
    ASSERT_TRUE(client.send(post("/x", "three", "X-Key: yes\r\n")));
    EXPECT_EQ(client.answer(), "200 late three");
}

// An answer given on another thread leaves from there while the server
// already reads what follows: requests that arrive before it (pipelined, or
// the end of the peer's sending) wait for it, so answers keep the order of
// their requests, and an answer that ends the connection is the last.
TEST_F(HttpServerTest, RequestsThatArriveBeforeALateAnswerWaitForIt) {
    answer_on_threads([](HttpRequest req, HttpResponder respond) {
        if (req.body == "slow") std::this_thread::sleep_for(150ms);
        respond(text(200, "late " + req.body));
    });
    start();
    struct Case {
        std::string what;
        std::string sent;
        bool end_sending;
        std::vector<std::string> answers;
        bool closes;
    };
    const std::string slow = post("/x", "slow", "X-Key: yes\r\n");
    const std::string fast = post("/x", "fast", "X-Key: yes\r\n");
    const Case cases[] = {
        {"pipelined",
         slow + fast + get("/x"),
         false,
         {"200 late slow", "200 late fast", "401 who"},
         false},
        {"sending ended after the request", slow, true, {"200 late slow"}, true},
        {"pipelined, then sending ended",
         slow + fast,
         true,
         {"200 late slow", "200 late fast"},
         true},
        {"Connection: close",
         post("/x", "slow", "X-Key: yes\r\nConnection: close\r\n") + fast,
         false,
         {"200 late slow"},
         true},
        {"HTTP/1.0",
         "POST /x HTTP/1.0\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 4\r\n\r\nslow",
         false,
         {"200 late slow"},
         true},
    };
    for (const auto& c : cases) {
        Client client(port());
        ASSERT_TRUE(client.send(c.sent)) << c.what;
        if (c.end_sending) client.end_sending();
        for (const auto& expected : c.answers) EXPECT_EQ(client.answer(), expected) << c.what;
        if (c.closes) {
            EXPECT_TRUE(client.closed_within(5s)) << c.what;
        } else {
            ASSERT_TRUE(client.send(fast)) << c.what;
            EXPECT_EQ(client.answer(), "200 late fast") << c.what;
        }
    }
}

TEST_F(HttpServerTest, ARequestLeftUnansweredClosesItsConnection) {
    std::optional<HttpResponder> kept;
    std::mutex mutex;
    answer = [&](HttpRequest req, HttpResponder respond) {
        if (req.body == "keep") {
            std::lock_guard lock(mutex);
            kept.emplace(std::move(respond));
        }  // otherwise the responder goes unanswered now
    };
    start();
    Client dropped(port());
    ASSERT_TRUE(dropped.send(post("/x", "drop", "X-Key: yes\r\n")));
    EXPECT_EQ(dropped.answer(), "closed");

    // An answer still to come when the server stops goes nowhere.
    Client waiting(port());
    ASSERT_TRUE(waiting.send(post("/x", "keep", "X-Key: yes\r\n")));
    kyv::testing::wait_until([&] { return requests.load() >= 2; }, "the second request");
    ASSERT_EQ(requests.load(), 2);
    server_->stop();
    EXPECT_TRUE(waiting.closed_within(5s));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(kept);
    (*kept)(text(200, "too late"));
}

// A head verdict's hold lasts while the body is read and the answer is owed,
// and goes once the answer is given, or with the request when it is dropped:
// its body cut short, or over the limit.
TEST_F(HttpServerTest, AHoldLastsUntilTheAnswerOrTheDrop) {
    std::promise<void> release;
    answer_on_threads(
        [done = release.get_future().share()](HttpRequest req, HttpResponder respond) {
            (void)done.wait_for(kyv::testing::kWaitLimit);
            respond(text(200, "late " + req.body));
        });
    HttpServerOptions options;
    options.max_body_bytes = 100;
    start(options);
    const auto held_is = [&](int n, std::string_view what) {
        kyv::testing::wait_until([&] { return held.load() == n; }, what);
        return held.load() == n;
    };

    Client answered(port());
    ASSERT_TRUE(answered.send(post("/x", "a", "X-Key: yes\r\n")));
    kyv::testing::wait_until([&] { return requests.load() == 1; }, "the request");
    EXPECT_EQ(held.load(), 1) << "held while the answer is owed";
    release.set_value();
    EXPECT_EQ(answered.answer(), "200 late a");
    EXPECT_TRUE(held_is(0, "the answered request's hold to go"));

    Client cut(port());
    ASSERT_TRUE(
        cut.send("POST /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 50\r\n\r\nab"));
    EXPECT_TRUE(held_is(1, "the hold of a body being read"));
    cut.end_sending();
    EXPECT_TRUE(cut.closed_within(5s));
    EXPECT_TRUE(held_is(0, "the hold of a body cut short to go"));

    Client over(port());
    ASSERT_TRUE(over.send(post("/x", std::string(200, 'b'), "X-Key: yes\r\n")));
    EXPECT_EQ(over.answer(), "413 unreadable");
    EXPECT_TRUE(held_is(0, "the hold of a body over the limit to go"));
    EXPECT_EQ(requests.load(), 1);
}

// A body is cut off by the idle time-out only when it stops coming: one sent
// a piece at a time for longer than the time-out is read whole and answered,
// one that stalls is closed.
TEST_F(HttpServerTest, ABodyThatKeepsComingIsReadHoweverLongItTakes) {
    constexpr auto kIdle = 1000ms;
    constexpr int kPieces = 50;
    HttpServerOptions options;
    options.idle_timeout = kIdle;
    start(options);
    Client client(port());
    ASSERT_TRUE(client.send(fmt::format(
        "POST /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nContent-Length: {}\r\n\r\n", kPieces)));
    const auto started = Clock::now();
    for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(kIdle / 20);
        ASSERT_TRUE(client.send("p")) << "piece " << i;
    }
    EXPECT_GT(Clock::now() - started, 2 * kIdle);
    EXPECT_EQ(client.answer(), "200 POST " + std::string(kPieces, 'p'));

    Client stalled(port());
    ASSERT_TRUE(
        stalled.send("POST /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 9\r\n\r\nabc"));
    EXPECT_TRUE(stalled.closed_within(10s));
}

TEST_F(HttpServerTest, UnadmittedConnectionsAreCappedOldestFirst) {
    HttpServerOptions options;
    options.max_unadmitted = 2;
    start(options);
    Client first(port());
    Client second(port());
    // An admitted connection does not count against the cap.
    Client admitted(port());
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    ASSERT_EQ(admitted.answer(), "200 GET ");
    // `admitted` was itself the third unadmitted one when it arrived: it
    // turned `first` away, answered busy and closed. Now `second` and
    // `third` fill the cap, and `fourth` turns `second` away.
    EXPECT_EQ(first.answer(), "503 unreadable");
    EXPECT_TRUE(first.closed_within(5s));
    Client third(port());
    Client fourth(port());
    EXPECT_EQ(second.answer(), "503 unreadable");
    EXPECT_TRUE(second.closed_within(5s));
    for (Client* open : {&third, &fourth}) {
        ASSERT_TRUE(open->send(get("/x")));
        EXPECT_EQ(open->answer(), "401 who");
    }
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 GET ");
}

// With a grace, a connection whose peer has sent something is turned away
// to make room only once it has been open that long; a new connection finding
// none to close is answered 503 and closed instead, and beyond as many such
// answers as the cap, turned away at the door: answered all the same, and
// closed at once with nothing of it read or kept.
TEST_F(HttpServerTest, UnadmittedConnectionsInTheirGraceAreNotClosedForNewOnes) {
    start_with_grace(60s);
    Client first(port());
    Client second(port());
    for (Client* begun : {&first, &second}) ASSERT_TRUE(begun->send("GET /x HTTP/1.1\r\n"));
    std::vector<std::unique_ptr<Client>> refused;
    for (int i = 0; i < 2; ++i) {
        refused.push_back(std::make_unique<Client>(port()));
        EXPECT_EQ(refused.back()->answer(), "503 unreadable") << "refused " << i;
    }
    // Two refusals linger, the peers still connected: the next ones are
    // turned away. One that sends its request anyway is cut off.
    std::vector<std::unique_ptr<Client>> turned_away;
    for (int i = 0; i < 3; ++i) {
        turned_away.push_back(std::make_unique<Client>(port()));
        EXPECT_EQ(turned_away.back()->answer(), "503 unreadable") << "turned away " << i;
    }
    EXPECT_FALSE(
        turned_away[0]->send(post("/x", std::string(8 * 1024 * 1024, 't'), "X-Key: yes\r\n")));
    for (Client* kept : {&first, &second}) {
        ASSERT_TRUE(kept->send("Host: x\r\n\r\n"));
        EXPECT_EQ(kept->answer(), "401 who");
    }
    // A refused peer that sends its request anyway, more of it than the
    // sockets hold, is not reset: what it sends is read and dropped.
    EXPECT_TRUE(refused[0]->send(post("/x", std::string(8 * 1024 * 1024, 'r'), "X-Key: yes\r\n")));
    EXPECT_TRUE(refused[0]->closed_within(5s));
    EXPECT_EQ(requests.load(), 0);
}

// Within the grace, a connection whose peer has sent nothing is turned away
// for a new one as it would be without one (oldest first); past the grace,
// one that has sent something is too. Each is answered busy first.
TEST_F(HttpServerTest, ASilentConnectionOrOnePastItsGraceIsClosedForANewOne) {
    constexpr auto kGrace = 300ms;
    start_with_grace(kGrace);
    Client begun(port());
    ASSERT_TRUE(begun.send("GET /x HTTP/1.1\r\n"));
    Client silent(port());
    Client newcomer(port());
    EXPECT_EQ(silent.answer(), "503 unreadable");
    EXPECT_TRUE(silent.closed_within(5s));
    std::this_thread::sleep_for(2 * kGrace);
    ASSERT_TRUE(newcomer.send("GET /x HTTP/1.1\r\n"));
    Client last(port());
    EXPECT_EQ(begun.answer(), "503 unreadable");
    EXPECT_TRUE(begun.closed_within(5s));
    for (Client* kept : {&newcomer, &last}) {
        ASSERT_TRUE(kept->send(kept == &last ? get("/x") : "Host: x\r\n\r\n"));
        EXPECT_EQ(kept->answer(), "401 who");
    }
}

TEST_F(HttpServerTest, AnUnadmittedConnectionEndsWithItsLifetimeWhateverItSends) {
    HttpServerOptions options;
    options.unadmitted_lifetime = 400ms;
    start(options);
    // Admitted first: until its first request is read, it too has only the
    // lifetime of an unadmitted connection.
    Client admitted(port());
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    ASSERT_EQ(admitted.answer(), "200 GET ");
    const auto opened = Clock::now();
    Client unadmitted(port());
    // Requests keep coming, each answered, until the lifetime is up.
    std::string last;
    while (Clock::now() - opened < 10s) {
        last = unadmitted.send(get("/x")) ? unadmitted.answer() : "closed";
        if (last != "401 who") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(last, "closed");
    EXPECT_GE(Clock::now() - opened, 400ms);
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 GET ");
}

// Every step of a connection (a head, a body that stalls, the wait for the
// next request) must end within the idle time-out, while an answer a handler
// still owes has no limit; a connection kept busy stays open however long it
// lives.
TEST_F(HttpServerTest, EachStepMustEndWithinTheIdleTimeout) {
    // Far longer than the busy client's pause between requests, so that a
    // loaded machine that holds this thread back does not make it idle.
    constexpr auto kIdle = 1000ms;
    answer_on_threads([idle = kIdle](HttpRequest, HttpResponder respond) {
        std::this_thread::sleep_for(3 * idle);
        respond(text(200, "late"));
    });
    answer = [later = answer](HttpRequest req, HttpResponder respond) {
        if (req.body == "slow") return later(std::move(req), std::move(respond));
        respond(text(200, req.method + " " + req.body));
    };
    HttpServerOptions options;
    options.idle_timeout = kIdle;
    start(options);
    struct Case {
        std::string what;
        std::string sent;
    };
    const Case stalls[] = {
        {"idle after an answer", post("/x", "a", "X-Key: yes\r\n")},
        {"a head half sent", "POST /x HTTP/1.1\r\nHost: x\r\nX-Ke"},
        {"a body half sent",
         "POST /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : stalls) {
        // The server's clock for a new connection starts as it accepts it,
        // which may come before this thread runs again after connecting:
        // measure from before the connection.
        const auto connecting = Clock::now();
        Client client(port());
        ASSERT_TRUE(client.send(c.sent)) << c.what;
        EXPECT_TRUE(client.closed_within(10s)) << c.what;
        EXPECT_GE(Clock::now() - connecting, kIdle) << c.what;
    }
    Client busy(port());
    const auto opened = Clock::now();
    while (Clock::now() - opened < 3 * kIdle) {
        ASSERT_TRUE(busy.send(post("/x", "again", "X-Key: yes\r\n")));
        ASSERT_EQ(busy.answer(), "200 POST again");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(busy.send(post("/x", "slow", "X-Key: yes\r\n")));
    EXPECT_EQ(busy.answer(), "200 late");
    ASSERT_TRUE(busy.send(post("/x", "after", "X-Key: yes\r\n")));
    EXPECT_EQ(busy.answer(), "200 POST after");
    // The wait for the next request after a late answer has its limit too.
    // The server's idle clock starts as it writes the answer, which comes
    // three idle times after the request at the earliest: measured from the
    // request, so that a client slow to read the answer cannot shorten it.
    const auto asked = Clock::now();
    ASSERT_TRUE(busy.send(post("/x", "slow", "X-Key: yes\r\n")));
    EXPECT_EQ(busy.answer(), "200 late");
    EXPECT_TRUE(busy.closed_within(10s));
    EXPECT_GE(Clock::now() - asked, 4 * kIdle);
}

// An unadmitted connection's lifetime holds even when its answer comes late
// from another thread: the connection closes once the answer is given, not an
// idle time-out later.
TEST_F(HttpServerTest, ALateAnswerDoesNotStretchAnUnadmittedLifetime) {
    answer_on_threads([](HttpRequest, HttpResponder respond) {
        std::this_thread::sleep_for(600ms);
        respond(text(200, "late"));
    });
    HttpServerOptions options;
    options.unadmitted_lifetime = 300ms;
    options.idle_timeout = 30s;
    start(options);
    Client client(port());
    ASSERT_TRUE(client.send(post("/x", "slow", "X-Key: later\r\n")));
    EXPECT_TRUE(client.closed_within(5s));
}

// Every answer's head, byte for byte: the status line of the request's
// version, Server when the options name one, the handler's headers in their
// order, Connection where the version's default does not hold (close on 1.1,
// keep-alive on 1.0), and Content-Length last; a HEAD request gets the head
// alone with the body's length, and a 1.0 request without keep-alive ends the
// connection after it.
TEST_F(HttpServerTest, AnswerHeadsAreWrittenInFull) {
    HttpServerOptions options;
    options.server_name = "Kyv";
    start(options);
    struct Case {
        std::string_view what;
        std::string request;
        std::string head;
        std::string body;
        bool closes;
    };
    const Case cases[] = {
        {"1.1 kept alive", post("/x", "one", "X-Key: yes\r\n"),
         "HTTP/1.1 200 OK\r\nServer: Kyv\r\nContent-Type: text/plain\r\nContent-Length: "
         "8\r\n\r\n",
         "POST one", false},
        {"refused on the head", get("/x"),
         "HTTP/1.1 401 Unauthorized\r\nServer: Kyv\r\nContent-Type: "
         "text/plain\r\nContent-Length: 3\r\n\r\n",
         "who", false},
        {"HEAD", "HEAD /x HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\n\r\n",
         "HTTP/1.1 200 OK\r\nServer: Kyv\r\nContent-Type: text/plain\r\nContent-Length: "
         "5\r\n\r\n",
         "", false},
        {"1.0 kept alive",
         "POST /x HTTP/1.0\r\nHost: x\r\nX-Key: yes\r\nConnection: keep-alive\r\n"
         "Content-Length: 3\r\n\r\ntwo",
         "HTTP/1.0 200 OK\r\nServer: Kyv\r\nContent-Type: text/plain\r\nConnection: "
         "keep-alive\r\nContent-Length: 8\r\n\r\n",
         "POST two", false},
        {"1.1 closing", post("/x", "end", "X-Key: yes\r\nConnection: close\r\n"),
         "HTTP/1.1 200 OK\r\nServer: Kyv\r\nContent-Type: text/plain\r\nConnection: "
         "close\r\nContent-Length: 8\r\n\r\n",
         "POST end", true},
        {"1.0", "POST /x HTTP/1.0\r\nHost: x\r\nX-Key: yes\r\nContent-Length: 3\r\n\r\nold",
         "HTTP/1.0 200 OK\r\nServer: Kyv\r\nContent-Type: text/plain\r\nContent-Length: "
         "8\r\n\r\n",
         "POST old", true},
    };
    for (const Case& c : cases) {
        Client client(port());
        ASSERT_TRUE(client.send(c.request)) << c.what;
        const bool head_only = c.request.starts_with("HEAD ");
        EXPECT_EQ(client.answer(head_only), c.head.substr(9, 3) + " " + c.body) << c.what;
        EXPECT_EQ(client.head(), c.head) << c.what;
        if (c.closes) {
            EXPECT_TRUE(client.closed_within(10s)) << c.what;
        }
    }
}

// A connection served in memory goes through the same session as a socket's:
// whatever points its peer's bytes are cut at, the server writes exactly what
// a socket's peer reads, answers given on other threads included, and the
// call returns once the connection is let go.
TEST_F(HttpServerTest, AConnectionInMemoryIsServedAsOneOverASocket) {
    start();
    answer_on_threads([](HttpRequest req, HttpResponder respond) {
        respond(text(200, req.method + " " + req.body));
    });
    const std::string sent = post("/a", "abc", "X-Key: yes\r\n") + get("/b") +
                             post("/c", "de", "X-Key: yes\r\n") + "GET / HTTP/9\r\n\r\n";
    Client client(port());
    ASSERT_TRUE(client.send(sent));
    client.end_sending();
    std::string over_socket;
    while (client.read_some(over_socket)) {
    }
    ASSERT_NE(over_socket.find("200 OK"), std::string::npos) << over_socket;
    for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, sent.size()}) {
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < sent.size(); at += cut) reads.push_back(sent.substr(at, cut));
        const auto in_memory = server_->serve_in_memory(std::move(reads), 10s);
        ASSERT_TRUE(in_memory) << "cut " << cut;
        EXPECT_EQ(*in_memory, over_socket) << "cut " << cut;
    }
}

// Wherever a read ends (in a head, in a body, in a chunk's size line, in the
// last chunk or its trailer, between two requests), every request is read
// whole and answered as when all came in one read: what a read brought
// beyond a head is parsed from memory, and what is missing is read after it.
TEST_F(HttpServerTest, ARequestIsReadWholeWhereverAReadEnds) {
    start();
    const std::string chunked =
        "POST /b HTTP/1.1\r\nHost: x\r\nX-Key: yes\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string sent = post("/a", "abc", "X-Key: yes\r\n") + chunked +
                             "3\r\ndef\r\n10;x=y\r\n0123456789abcdef\r\n0\r\nX-Sum: 1\r\n\r\n" +
                             chunked + "1\r\ng\r\n0\r\n\r\n" + chunked + "0\r\n\r\n" +
                             get("/d", "X-Key: yes\r\n");
    std::string answers;
    for (const std::string_view body :
         {"POST abc", "POST def0123456789abcdef", "POST g", "POST ", "GET "})
        answers += fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
    const auto at_once = server_->serve_in_memory({sent}, 10s);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(*at_once, answers);
    for (std::size_t cut = 1; cut < sent.size(); ++cut) {
        const auto in_two = server_->serve_in_memory({sent.substr(0, cut), sent.substr(cut)}, 10s);
        ASSERT_TRUE(in_two) << "cut at " << cut;
        EXPECT_EQ(*in_two, *at_once) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (const char c : sent) bytes.emplace_back(1, c);
    const auto byte_by_byte = server_->serve_in_memory(std::move(bytes), 10s);
    ASSERT_TRUE(byte_by_byte);
    EXPECT_EQ(*byte_by_byte, *at_once);
    EXPECT_EQ(requests.load(), static_cast<int>(5 * (sent.size() + 1)));
}

// A head is judged as a whole, alike however its bytes come: one that
// breaks the syntax is refused as unreadable even when the peer ends its side
// before its blank line, or when it ends where the parser would read on (the
// bytes after it are the next head's, however late they come); one whose
// blank line does not come within the limit is too large, even in fields that
// each come in a read of their own (each whole when read); one within it is
// read.
TEST_F(HttpServerTest, AHeadIsJudgedAlikeHoweverItsBytesCome) {
    HttpServerOptions options;
    options.max_head_bytes = 1024;
    start(options);
    const auto fields = [](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += fmt::format("X-F{:03}: aaaa\r\n", i);
        return out;
    };
    struct Case {
        std::string what;
        std::string sent;
        std::string status;
    };
    const Case cases[] = {
        {"a broken field, then the end of the stream",
         "GET /x HTTP/1.1\r\nHost: x\r\n" + fields(3) + "X-Bad\x01: y\r\n", "400"},
        {"a broken field in a head past the limit",
         "GET /x HTTP/1.1\r\nHost: x\r\nX-Bad\x01: y\r\n" + fields(100), "431"},
        {"fields past the limit", get("/x", "X-Key: yes\r\n" + fields(100)), "431"},
        {"a start line cut short, then a head past the limit",
         "POST /x H\r\n\r\n" + get("/y", "X-Key: yes\r\n" + fields(100)), "400"},
        {"fields within the limit", get("/x", "X-Key: yes\r\n" + fields(40)), "200"},
    };
    for (const auto& c : cases) {
        const auto at_once = server_->serve_in_memory({c.sent}, 10s);
        ASSERT_TRUE(at_once) << c.what;
        EXPECT_EQ(at_once->substr(0, 13), "HTTP/1.1 " + c.status + " ") << c.what;
        for (const auto& [how, reads] : testing::cut_reads(c.sent)) {
            const auto cut = server_->serve_in_memory(reads, 10s);
            ASSERT_TRUE(cut) << c.what << ", " << how;
            EXPECT_EQ(*cut, *at_once) << c.what << ", " << how;
        }
    }
}

// A body declared by its length is read whole whatever the length (around a
// short string's and a read's size too), come at once or split.
TEST_F(HttpServerTest, ADeclaredBodyOfAnyLengthIsReadWhole) {
    start();
    for (const std::size_t length :
         {1UL, 15UL, 16UL, 17UL, 24UL, 29UL, 30UL, 31UL, 65'535UL, 65'536UL, 65'537UL, 300'000UL}) {
        std::string body(length, 'b');
        body.back() = 'e';
        const std::string sent = post("/x", body, "X-Key: yes\r\n");
        const std::string echoed = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n"
            "POST {}",
            length + 5, body);
        const auto at_once = server_->serve_in_memory({sent}, 10s);
        ASSERT_TRUE(at_once) << length;
        EXPECT_EQ(*at_once, echoed) << length;
        const std::size_t cut = sent.size() - length / 2 - 1;
        const auto split = server_->serve_in_memory({sent.substr(0, cut), sent.substr(cut)}, 10s);
        ASSERT_TRUE(split) << length;
        EXPECT_EQ(*split, echoed) << length;
    }
}

// In memory as over a socket: an upgrade hands the stream to the WebSocket
// session, whose messages reach the handlers and whose frames come back; a
// frame that came in the same read as the upgrade's head is not lost.
TEST(HttpServerInMemory, AnUpgradedConnectionIsServedByTheWebSocketSession) {
    HttpHandlers handlers;
    handlers.head = [](const HttpRequest&) {
        WebSocketHandlers ws;
        ws.message = [](const std::shared_ptr<WebSocket>& socket, std::string message, bool) {
            socket->send_text("echo " + message);
            socket->end(/*close_frame=*/false);
        };
        return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
    };
    auto server = HttpServer::listen({}, std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server->serve();
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // "hi", masked with a key of zeros.
    const std::string frame("\x81\x82\0\0\0\0hi", 8);
    for (auto reads : {std::vector<std::string>{upgrade, frame}, {upgrade + frame}}) {
        const std::size_t count = reads.size();
        const auto written = server->serve_in_memory(std::move(reads), 10s);
        ASSERT_TRUE(written) << count << " reads";
        EXPECT_TRUE(written->starts_with("HTTP/1.1 101 ")) << *written;
        EXPECT_TRUE(written->ends_with(std::string("\x81\x07") + "echo hi")) << *written;
    }
}

// In memory: a handler may hold the WebSocket on a thread of its own and let
// go of it there last, after the connection ended; the session (its handlers
// with it) is still destroyed on the server's thread, and the call returns
// only once it has been.
TEST(HttpServerInMemory, ASessionLetGoOnAnotherThreadIsDestroyedOnTheServersThread) {
    struct Threads {
        std::mutex mutex;
        std::thread::id server;     // where the handlers ran
        std::thread::id destroyed;  // where they were destroyed
    };
    struct Witness {
        std::shared_ptr<Threads> threads;
        ~Witness() {
            std::lock_guard lock(threads->mutex);
            threads->destroyed = std::this_thread::get_id();
        }
    };
    auto threads = std::make_shared<Threads>();
    std::thread holder;
    HttpHandlers handlers;
    handlers.head = [&](const HttpRequest&) {
        auto witness = std::make_shared<Witness>();
        witness->threads = threads;
        WebSocketHandlers ws;
        ws.opened = [&, witness](const std::shared_ptr<WebSocket>& socket) {
            {
                std::lock_guard lock(threads->mutex);
                threads->server = std::this_thread::get_id();
            }
            holder = std::thread([socket] { std::this_thread::sleep_for(100ms); });
        };
        return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
    };
    auto server = HttpServer::listen({}, std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server->serve();
    const auto written = server->serve_in_memory(
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        10s);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->starts_with("HTTP/1.1 101 ")) << *written;
    holder.join();
    std::lock_guard lock(threads->mutex);
    EXPECT_NE(threads->server, std::thread::id());
    EXPECT_EQ(threads->destroyed, threads->server);
}

// An answer leaves in one write whatever its shape (a head of more pieces
// than one system call gathers, a body larger than the socket takes at once):
// on a kept-alive connection it arrives whole as soon as its first bytes do,
// instead of waiting for the peer's delayed acknowledgement of a first part.
TEST_F(HttpServerTest, AnAnswerOfAnyShapeArrivesWhole) {
    answer = [](HttpRequest req, HttpResponder respond) {
        HttpResponse res = text(200, req.body == "big" ? std::string(4 << 20, 'b') : req.body);
        if (req.body == "headers")
            for (int i = 0; i < 100; ++i)
                res.headers.push_back({fmt::format("X-Piece-{}", i), std::to_string(i)});
        respond(std::move(res));
    };
    start();
    struct Case {
        std::string body;
        std::size_t pieces;  // X-Piece headers
        std::size_t body_size;
        std::chrono::milliseconds rest;  // after the first bytes
    };
    const Case cases[] = {
        {"headers", 100, 7, 20ms}, {"big", 0, 4u << 20, 10s}, {"small", 0, 5, 20ms}};
    Client client(port());
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            ASSERT_TRUE(client.send(post("/x", c.body, "X-Key: yes\r\n")));
            const auto got = client.whole_answer(c.rest);
            ASSERT_EQ(got.kind, testing::HttpAnswer::Kind::Whole) << c.body << " round " << round;
            std::size_t pieces = 0;
            for (auto at = got.head.find("\r\nX-Piece-"); at != std::string::npos;
                 at = got.head.find("\r\nX-Piece-", at + 1))
                ++pieces;
            EXPECT_EQ(pieces, c.pieces) << c.body;
            EXPECT_EQ(got.body.size(), c.body_size) << c.body;
        }
    }
}

// A raw WebSocket client: the upgrade by hand, masked frames out, frames in.
class RawWebSocket {
  public:
    // Connects (with a receive buffer of `receive_buffer` bytes, 0: the
    // system's) and upgrades; `upgraded()` tells whether the server agreed.
    explicit RawWebSocket(std::uint16_t port, int receive_buffer = 0) : client_(0) {
        if (receive_buffer != 0) receive_buffer_ = client_.limit_receive_buffer(receive_buffer);
        client_.connect(port);
        client_.send(
            "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        for (;;) {
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                upgraded_ = buffer_.starts_with("HTTP/1.1 101 ");
                buffer_.erase(0, end + 4);
                return;
            }
            if (!read_more()) return;
        }
    }
    bool upgraded() const { return upgraded_; }
    // The receive buffer the kernel set, when one was asked for (else 0).
    std::size_t receive_buffer() const { return receive_buffer_; }
    // Every byte taken from the socket so far, the upgrade's answer included.
    std::size_t received() const { return received_; }

    // Sends one masked frame of `opcode` (0x1 text, 0x9 ping); payloads under 126 bytes.
    bool send(std::uint8_t opcode, std::string_view payload) {
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        frame += static_cast<char>(0x80 | payload.size());
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        return client_.send(frame);
    }

    // The next frame's opcode and payload; nullopt when the connection ended
    // or nothing came within 10 s.
    std::optional<std::pair<int, std::string>> next() {
        for (;;) {
            if (auto frame = take_frame()) return frame;
            if (!read_more()) return std::nullopt;
        }
    }

  private:
    bool read_more() {
        const std::size_t before = buffer_.size();
        if (!client_.read_some(buffer_)) return false;
        received_ += buffer_.size() - before;
        return true;
    }

    std::optional<std::pair<int, std::string>> take_frame() {
        if (buffer_.size() < 2) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
        std::size_t length = byte(1) & 0x7f;
        std::size_t at = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (buffer_.size() < 2 + bytes) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | byte(2 + i);
            at += bytes;
        }
        if (buffer_.size() < at + length) return std::nullopt;
        std::pair<int, std::string> frame{byte(0) & 0x0f, buffer_.substr(at, length)};
        buffer_.erase(0, at + length);
        return frame;
    }

    Client client_;
    std::string buffer_;
    bool upgraded_ = false;
    std::size_t receive_buffer_ = 0;
    std::size_t received_ = 0;
};

// Messages queued behind a write under way leave together; the peer still
// reads every one, in order and unchanged, and the pongs the server owes for
// the peer's pings come between them, none lost.
TEST(HttpServerWebSocket, QueuedMessagesLeaveTogetherInOrderWithThePongsOwed) {
    constexpr int kMessages = 20000;
    constexpr int kPings = 20;
    HttpHandlers handlers;
    handlers.head = [](const HttpRequest&) {
        WebSocketHandlers ws;
        ws.message = [](const std::shared_ptr<WebSocket>& socket, std::string, bool) {
            for (int i = 1; i <= kMessages; ++i) socket->send_text(fmt::format("m{}", i));
        };
        return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
    };
    auto server = HttpServer::listen({}, std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server->serve();
    RawWebSocket client(server->port());
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send(0x1, "burst"));
    int texts = 0;
    int pongs = 0;
    int pings_sent = 0;
    while (texts < kMessages || pongs < pings_sent) {
        const auto frame = client.next();
        ASSERT_TRUE(frame) << "after " << texts << " messages and " << pongs << " pongs";
        if (frame->first == 0xA) {
            ASSERT_EQ(frame->second, fmt::format("p{}", pongs++));
            continue;
        }
        ASSERT_EQ(frame->first, 0x1);
        ASSERT_EQ(frame->second, fmt::format("m{}", ++texts));
        if (texts % (kMessages / kPings) == 1 && pings_sent < kPings) {
            ASSERT_TRUE(client.send(0x9, fmt::format("p{}", pings_sent)));
            ++pings_sent;
        }
    }
    EXPECT_EQ(pongs, kPings);
}

// Messages sent from another thread leave from it while nothing waits before
// them and join the backlog while the peer does not read; either way each
// arrives whole and in order, in every length form a frame has (7, 16 and 64
// bits), and the pong owed for a ping that came meanwhile follows the
// messages sent before the ping. A message in pieces with an owner waits by
// its owner, which the session lets go once its bytes are written.
TEST(HttpServerWebSocket, MessagesFromAnyThreadArriveWholeAndInOrderWhileThePeerLags) {
    std::promise<std::shared_ptr<WebSocket>> opened;
    auto opened_future = opened.get_future();
    HttpHandlers handlers;
    handlers.head = [&opened](const HttpRequest&) {
        WebSocketHandlers ws;
        ws.opened = [&opened](const std::shared_ptr<WebSocket>& socket) {
            opened.set_value(socket);
        };
        return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
    };
    auto server = HttpServer::listen({}, std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server->serve();
    RawWebSocket client(server->port());
    ASSERT_TRUE(client.upgraded());
    const auto socket = testing::wait_for_value(opened_future, "the WebSocket to open");
    constexpr std::size_t kSizes[] = {0, 5, 125, 126, 300, 65535, 65536, 70000};
    constexpr int kBeforePing = 200;
    constexpr int kMessages = 320;
    const auto message = [&kSizes](int i) {
        return fmt::format("{}:", i) +
               std::string(kSizes[i % std::size(kSizes)], static_cast<char>('a' + i % 26));
    };
    std::vector<std::weak_ptr<const std::string>> owners;
    const auto send_message = [&](int i) {
        if (i % 3 != 1) return socket->send_text(message(i));
        const auto owned = std::make_shared<const std::string>(message(i));
        owners.push_back(owned);
        const std::string_view all(*owned);
        const std::size_t third = all.size() / 3;
        socket->send_text(SharedText{
            {all.substr(0, third), all.substr(third, third), all.substr(2 * third)}, owned});
    };
    // About 5 MB unread: far more than the socket takes, far less than the
    // queue's bound.
    for (int i = 0; i < kBeforePing; ++i) send_message(i);
    ASSERT_TRUE(client.send(0x9, "ping"));
    for (int i = kBeforePing; i < kMessages; ++i) send_message(i);
    int texts = 0;
    int pong_after = -1;
    while (texts < kMessages || pong_after < 0) {
        const auto frame = client.next();
        ASSERT_TRUE(frame) << "after " << texts << " messages";
        if (frame->first == 0xA) {
            EXPECT_EQ(frame->second, "ping");
            pong_after = texts;
            continue;
        }
        ASSERT_EQ(frame->first, 0x1);
        ASSERT_EQ(frame->second, message(texts)) << "message " << texts;
        ++texts;
    }
    EXPECT_GE(pong_after, kBeforePing);
    testing::wait_until(
        [&] { return std::ranges::all_of(owners, [](const auto& o) { return o.expired(); }); },
        "the written messages' owners to be let go");
}

// A WebSocket that falls further behind than its server queues loses the
// message that did not fit and every later one: those sent before it arrive
// whole and in order, then the close frame ws_behind_close names. A peer
// that has not read them by idle_timeout after the fall is closed without
// it, and the server lets go of what was queued.
TEST(HttpServerWebSocket, OneThatFallsBehindIsToldWhyAfterWhatWasSentBefore) {
    // The peer's receive buffer is small, and the server queues more than the
    // connection's buffers hold: what was queued at the fall cannot all leave
    // before the peer reads.
    constexpr int kReceiveBuffer = 64 << 10;
    constexpr std::size_t kMessage = 64 << 10;
    const std::size_t hold = testing::most_tcp_buffers_hold(2 * kReceiveBuffer);
    const std::size_t queue = hold + (1 << 20);
    const int messages = static_cast<int>(2 * (queue + hold) / kMessage);
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "read after the fall" : "never read");
        auto opened = std::make_shared<std::promise<std::shared_ptr<WebSocket>>>();
        auto closed = std::make_shared<std::promise<void>>();
        auto opened_future = opened->get_future();
        auto closed_future = closed->get_future();
        HttpHandlers handlers;
        handlers.head = [opened, closed](const HttpRequest&) {
            WebSocketHandlers ws;
            ws.opened = [opened](const std::shared_ptr<WebSocket>& socket) {
                opened->set_value(socket);
            };
            ws.closed = [closed](const std::shared_ptr<WebSocket>&) { closed->set_value(); };
            return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
        };
        HttpServerOptions options;
        options.max_queued_ws_bytes = queue;
        options.idle_timeout = reads ? 60s : 300ms;
        options.ws_behind_close = WebSocketClose{4000, "fell behind"};
        auto server = HttpServer::listen(std::move(options), std::move(handlers));
        ASSERT_TRUE(server) << server.error();
        server->serve();
        RawWebSocket client(server->port(), kReceiveBuffer);
        ASSERT_TRUE(client.upgraded());
        auto socket = testing::wait_for_value(opened_future, "the WebSocket to open");
        for (int i = 0; i < messages; ++i)
            socket->send_text(fmt::format("{:03}", i) + std::string(kMessage, 'x'));
        socket.reset();
        if (!reads) testing::wait_for_value(closed_future, "the connection to be closed");

        int texts = 0;
        std::optional<std::pair<int, std::string>> frame;
        while ((frame = client.next()) && frame->first == 0x1) {
            ASSERT_EQ(frame->second, fmt::format("{:03}", texts) + std::string(kMessage, 'x'));
            ++texts;
        }
        EXPECT_GT(texts, 0);
        EXPECT_LT(texts, messages);
        if (reads) {
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->first, 0x8);
            EXPECT_EQ(frame->second, std::string("\x0f\xa0") + "fell behind");
        } else {
            EXPECT_FALSE(frame) << "a frame of opcode " << frame->first;
        }
    }
}

// What is being written counts against the queue with what waits behind it:
// a peer that read part of a long backlog and stopped is dropped once the two
// together would pass max_queued_ws_bytes. After what it had read, it is
// delivered no more than the queue and the connection's buffers hold.
TEST(HttpServerWebSocket, WhatIsBeingWrittenCountsAgainstTheQueue) {
    constexpr std::size_t kQueue = 16 << 20;
    constexpr std::size_t kMessage = 256 << 10;
    constexpr int kFits = 56;  // 14 MiB: all of them are queued
    constexpr int kReadFirst = 16;
    constexpr int kMore = 80;  // 20 MiB: more than the queue holds
    auto opened = std::make_shared<std::promise<std::shared_ptr<WebSocket>>>();
    auto opened_future = opened->get_future();
    HttpHandlers handlers;
    handlers.head = [opened](const HttpRequest&) {
        WebSocketHandlers ws;
        ws.opened = [opened](const std::shared_ptr<WebSocket>& socket) {
            opened->set_value(socket);
        };
        return HeadVerdict::upgrade(std::move(ws), {}, /*admit=*/true);
    };
    HttpServerOptions options;
    options.max_queued_ws_bytes = kQueue;
    options.idle_timeout = 60s;
    options.ws_behind_close = WebSocketClose{4000, "fell behind"};
    auto server = HttpServer::listen(std::move(options), std::move(handlers));
    ASSERT_TRUE(server) << server.error();
    server->serve();
    RawWebSocket client(server->port(), /*receive_buffer=*/64 << 10);
    ASSERT_TRUE(client.upgraded());
    auto socket = testing::wait_for_value(opened_future, "the WebSocket to open");
    const auto message = [](int i) {
        return fmt::format("{:03}", i) + std::string(kMessage - 3, 'x');
    };

    int texts = 0;
    const auto read_texts = [&](int most) {
        std::optional<std::pair<int, std::string>> frame;
        for (int i = 0; i < most && (frame = client.next()) && frame->first == 0x1; ++i) {
            EXPECT_EQ(frame->second, message(texts)) << "message " << texts;
            ++texts;
        }
        return frame;
    };
    for (int i = 0; i < kFits; ++i) socket->send_text(message(i));
    read_texts(kReadFirst);
    ASSERT_EQ(texts, kReadFirst);
    const std::size_t read_before = client.received();
    for (int i = kFits; i < kFits + kMore; ++i) socket->send_text(message(i));
    socket.reset();

    const auto last = read_texts(kFits + kMore);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, 0x8);
    EXPECT_EQ(last->second, std::string("\x0f\xa0") + "fell behind");
    EXPECT_GE(texts, kFits);
    EXPECT_LE(static_cast<std::size_t>(texts) * kMessage,
              read_before + testing::most_tcp_buffers_hold(client.receive_buffer()) + kQueue);
}

// From the moment this returns, every accept of this process, on every thread,
// fails with EMFILE as if its descriptors had run out (a seccomp filter, never
// lifted). False when the kernel refuses the filter.
bool make_accepts_fail_with_emfile() {
    // The syscall number is only meaningful for the architecture it was built
    // for; a call made through another ABI is let through untouched.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) ==
               0;
}

// What the child below reports, one 8-byte record each: its port, then 1 (or
// 0 when the filter was refused) once its accepts fail, then the time of each
// failed accept (microseconds on the steady clock).
std::int64_t read_record(int fd) {
    std::int64_t record = 0;
    if (testing::wait_readable(fd, -1, testing::kWaitLimit) != testing::Wait::Ready ||
        ::read(fd, &record, sizeof record) != sizeof record)
        throw std::runtime_error("the serving child did not report");
    return record;
}

// The child: a server that admits requests with "X-Key: yes" and answers
// every head with "200 ok"; its accepts fail once a byte arrives on
// `commands`, and it stops when `commands` closes.
[[noreturn]] void serve_in_child(int commands, int reports) {
    const auto report = [reports](std::int64_t record) {
        if (::write(reports, &record, sizeof record) != sizeof record) ::_exit(3);
    };
    HttpHandlers handlers;
    handlers.head = [](const HttpRequest& req) {
        HeadVerdict verdict = HeadVerdict::respond(text(200, "ok"));
        verdict.admit = req.header("x-key") == "yes";
        return verdict;
    };
    handlers.accept_failed = [report](const std::string&) {
        report(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                .count());
    };
    auto server = HttpServer::listen({}, std::move(handlers));
    if (!server) ::_exit(2);
    server->serve();
    report(server->port());
    char byte = 0;
    if (::read(commands, &byte, 1) != 1) ::_exit(4);
    report(make_accepts_fail_with_emfile() ? 1 : 0);
    while (::read(commands, &byte, 1) > 0) {
    }
    server->stop();
    ::_exit(0);
}

// Descriptors running out, as accept reports it: the oldest unadmitted
// connection is closed to make room while admitted ones stay, and the listener
// pauses between tries, 5 ms doubling to 200 ms, instead of spinning. (A
// process really out of descriptors cannot be watched reliably under the
// sanitizers, whose own checks need descriptors too; the kernel's answer to
// accept is the same.)
TEST(HttpServerAcceptFailure, FreesAnUnadmittedConnectionAndPauses) {
    int commands[2];
    int reports[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(commands[1]);
        ::close(reports[0]);
        serve_in_child(commands[0], reports[1]);
    }
    ::close(commands[0]);
    ::close(reports[1]);
    struct Ending {
        int commands, reports;
        pid_t child;
        ~Ending() {
            ::close(commands);  // the child stops
            try {
                testing::wait_for_exit(child, "the serving child");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            ::close(reports);
        }
    } ending{commands[1], reports[0], child};

    const auto port = static_cast<std::uint16_t>(read_record(reports[0]));
    Client older(port);
    Client admitted(port);
    Client newer(port);
    for (Client* c : {&older, &newer}) {
        ASSERT_TRUE(c->send(get("/x")));
        ASSERT_EQ(c->answer(), "200 ok");
    }
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    ASSERT_EQ(admitted.answer(), "200 ok");

    ASSERT_EQ(::write(commands[1], "f", 1), 1);
    if (read_record(reports[0]) != 1) GTEST_SKIP() << "the kernel refused a seccomp filter";
    Client waiting(port);  // stays in the backlog: every accept of it fails

    EXPECT_TRUE(older.closed_within(10s));
    EXPECT_TRUE(newer.closed_within(10s));
    ASSERT_TRUE(admitted.send(get("/x", "X-Key: yes\r\n")));
    EXPECT_EQ(admitted.answer(), "200 ok");

    // A timer never fires early, so each pause shows in full between two
    // failures, however loaded the machine.
    std::int64_t last = read_record(reports[0]);
    std::chrono::milliseconds pause = 5ms;
    for (int i = 0; i < 8; ++i) {
        const std::int64_t next = read_record(reports[0]);
        EXPECT_GE(std::chrono::microseconds(next - last), pause) << "after failure " << i + 1;
        last = next;
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

}  // namespace
}  // namespace kyv::net
