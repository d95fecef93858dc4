// The application handle: managed state, events, the event loop and the
// blocking pool, command delivery and the reply channel, the data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "fixtures/wait.hpp"
#include "shell/app.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/call.hpp"

namespace kyv::shell {
namespace {

using nlohmann::ordered_json;
using testing::wait_for_value;
using testing::wait_until;

AppConfig small_config() {
    AppConfig c;
    c.product_name = "Kyv";
    c.identifier = "com.vemar.kyv-agent";
    WindowConfig main;
    main.label = "main";
    c.windows.push_back(main);
    return c;
}

App make_app(CommandHandler handler = {}) {
    auto app = Builder().invoke_handler(std::move(handler)).build(small_config());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
}

// Drives the loop until `answer` is set.
Answer call_and_wait(App& app, std::string command, Payload args = {}) {
    std::promise<Answer> done;
    auto f = done.get_future();
    const std::string what = "the answer to " + command;
    invoke(app.handle(), std::move(command), std::move(args),
           [&done](Answer a) { done.set_value(std::move(a)); });
    wait_until(
        [&] {
            app.poll();
            return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        what);
    return f.get();
}

std::string text(const Answer& a) {
    return a ? "resolved " + a->dump() : "rejected " + a.error().dump();
}

struct DbPath {
    std::string path;
};
struct Counter {
    std::atomic<int> n{0};
    Counter() = default;
    Counter(Counter&& o) noexcept : n(o.n.load()) {}
};

TEST(StateRegistry, FirstRegistrationWinsAndIsFoundFromAnyThread) {
    StateRegistry reg;
    EXPECT_EQ(reg.try_state<DbPath>(), nullptr);
    EXPECT_TRUE(reg.manage(DbPath{"/a/kyv.db"}));
    EXPECT_FALSE(reg.manage(DbPath{"/b/kyv.db"}));
    DbPath* first = reg.try_state<DbPath>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path, "/a/kyv.db");
    EXPECT_FALSE(reg.is_managed<Counter>());

    // Registering other types concurrently never moves the first value.
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (i == 0) reg.manage(Counter{});
            if (reg.try_state<DbPath>() == first) seen++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.load(), 8);
    EXPECT_TRUE(reg.is_managed<Counter>());
}

TEST(StateRegistry, NotRegisteredTextNamesKeyAndCommand) {
    EXPECT_EQ(state_not_registered_text("db", "get_context"),
              "state for key `db` of command `get_context` is not registered");
}

TEST(Reply, AnswersOnceAndRejectsWhenDropped) {
    std::vector<std::string> answers;
    auto record = [&](Answer a) { answers.push_back(text(a)); };
    {
        Reply r("a_cmd", record);
        Reply copy = r;
        EXPECT_TRUE(copy.resolve(ordered_json{{"b", 1}, {"a", 2}}));
        EXPECT_FALSE(r.reject("late"));
        EXPECT_TRUE(r.answered());
    }
    { Reply dropped("b_cmd", record); }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], R"(resolved {"b":1,"a":2})");
    EXPECT_EQ(answers[1], R"(rejected "Command b_cmd ended without a reply")");
}

// A rejection quotes at most kMaxRejectionChars characters, whole ones.
TEST(Reply, RejectionTextsAreBounded) {
    const std::string at_bound(kMaxRejectionChars, 'k');
    struct Case {
        std::string text;
        std::string sent;
    };
    std::string wide;  // 2001 three-byte characters
    for (std::size_t i = 0; i <= kMaxRejectionChars; ++i) wide += "\u20ac";
    std::string wide_cut;
    for (std::size_t i = 0; i < kMaxRejectionChars; ++i) wide_cut += "\u20ac";
    const Case cases[] = {
        {"short", "short"},
        {at_bound, at_bound},
        {at_bound + std::string(10'000'000, 'k'), at_bound + "\u2026"},
        {wide, wide_cut + "\u2026"},
    };
    for (const Case& c : cases) {
        Answer got;
        Reply("cmd", [&](Answer a) { got = std::move(a); }).reject(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.sent) << c.text.size();
    }
}

TEST(Invoke, ShellAnswersMissesAndLostCalls) {
    auto handler = [](Call call) {
        if (call.command == "echo") {
            call.reply.resolve(ordered_json(call.args.json()->dump()));
            return true;
        }
        if (call.command == "bytes") {
            call.reply.resolve(call.args.is_bytes() ? "bytes" : "json");
            return true;
        }
        if (call.command == "forgets") return true;  // drops the call unanswered
        if (call.command == "lies") {
            call.reply.reject("its own error");
            return false;  // the shell's miss answer comes second and is ignored
        }
        return false;
    };
    App app = make_app(handler);
    EXPECT_EQ(text(call_and_wait(app, "echo", nlohmann::json{{"k", "v"}})),
              R"(resolved "{\"k\":\"v\"}")");
    EXPECT_EQ(text(call_and_wait(app, "echo", nlohmann::json())), R"(resolved "{}")");
    EXPECT_EQ(text(call_and_wait(app, "bytes", Payload::from_bytes({1, 2}))),
              R"(resolved "bytes")");
    EXPECT_EQ(text(call_and_wait(app, "nope")), R"(rejected "Command nope not found")");
    EXPECT_EQ(text(call_and_wait(app, "forgets")),
              R"(rejected "Command forgets ended without a reply")");
    EXPECT_EQ(text(call_and_wait(app, "lies")), R"(rejected "its own error")");
}

TEST(Invoke, WithoutHandlerEveryCommandIsNotFound) {
    App app = make_app();
    EXPECT_EQ(text(call_and_wait(app, "boot_health")),
              R"(rejected "Command boot_health not found")");
}

TEST(Invoke, AsyncCommandAnswersFromThePoolAfterHandlerReturned) {
    std::atomic<bool> handler_returned{false};
    auto handler = [&](Call call) {
        AppHandle app = call.app;
        app.spawn_blocking([call = std::move(call), &handler_returned] {
            while (!handler_returned.load()) std::this_thread::yield();
            call.reply.resolve(call.app.on_loop_thread() ? "loop" : "pool");
        });
        handler_returned = true;
        return true;
    };
    App app = make_app(handler);
    EXPECT_EQ(text(call_and_wait(app, "slow")), R"(resolved "pool")");
}

TEST(BlockingPool, LongTasksDoNotStarveLaterOnes) {
    // 64 tasks that each wait until all have started: they can only finish
    // when every one of them runs at the same time.
    // Should they not, the test gives up after the wait limit and lets the
    // waiting tasks go, so that the pool can stop.
    constexpr int kTasks = 64;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> give_up{false};
    App app = make_app();
    for (int i = 0; i < kTasks; ++i)
        app.handle().spawn_blocking([&] {
            ++started;
            while (started.load() < kTasks && !give_up.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        });
    try {
        wait_until([&] { return finished.load() == kTasks; }, "all tasks to run at once");
    } catch (...) {
        give_up = true;
        throw;
    }
}

TEST(BlockingPool, ThrowingTaskIsContained) {
    BlockingPool pool(2);
    std::promise<void> ran;
    pool.spawn([] { throw std::runtime_error("boom"); });
    pool.spawn([&] { ran.set_value(); });
    auto done = ran.get_future();
    wait_for_value(done, "the task after the throwing one");
}

TEST(EventLoop, PostRunsOnLoopThreadAndExitEndsRunWithCode) {
    App app = make_app();
    AppHandle h = app.handle();
    std::atomic<bool> on_loop{false};
    std::thread other([h, &on_loop] {
        h.post([h, &on_loop] {
            on_loop = h.on_loop_thread();
            h.exit(7);
            h.exit(9);  // the first exit wins
        });
    });
    int code = app.run();
    other.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(on_loop.load());
}

// A caller whose thread may deliver a call (the gateway's) runs it itself,
// as the loop, when the loop is free; while a task of the loop is under way
// the call waits behind it and behind every task posted before it, and runs
// on the loop thread. The loop's tasks never run beside one another.
TEST(EventLoop, AFreeLoopLendsItsTurnAndABusyOneKeepsTheOrder) {
    std::vector<std::string> order;  // touched by whoever holds the turn
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> off_the_loop{false};
    const auto record = [&](std::string what) {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (what != "free") order.push_back(std::move(what));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.fetch_sub(1);
    };
    auto handler = [&](Call call) {
        if (!call.app.on_loop_thread()) off_the_loop = true;
        record(call.command);
        call.reply.resolve(nullptr);
        return true;
    };
    App app = make_app(handler);
    AppHandle h = app.handle();
    std::thread loop([&app] { app.run(); });
    const auto loop_id = loop.get_id();

    // Once the loop runs and is free, the call runs on the calling thread.
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_here{false};
    wait_until(
        [&] {
            invoke_here_when_free(h, "free", Payload(), [&](Answer) {
                if (std::this_thread::get_id() == caller) ran_here = true;
            });
            return ran_here.load();
        },
        "a call on a free loop to run on its caller's thread");

    // A task under way holds the loop: a task posted meanwhile and then the
    // call come after it, in that order, on the loop thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    h.post([&, released] {
        holding.set_value();
        released.wait();
        record("holder");
    });
    auto hold_future = holding.get_future();
    wait_for_value(hold_future, "the holding task to start");
    h.post([&] { record("posted"); });
    std::promise<std::thread::id> answered;
    invoke_here_when_free(h, "busy", Payload(),
                          [&answered](Answer) { answered.set_value(std::this_thread::get_id()); });
    release.set_value();
    auto answered_future = answered.get_future();
    EXPECT_EQ(wait_for_value(answered_future, "the call behind a busy loop"), loop_id);

    h.exit(0);
    loop.join();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "posted", "busy"}));
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(off_the_loop.load());
}

TEST(Events, EmitReachesEveryListenerUntilUnlistened) {
    App app = make_app();
    AppHandle h = app.handle();
    std::vector<std::string> got;
    auto a = h.listen_any([&](const std::string& e, const ordered_json& p) {
        got.push_back("a " + e + " " + p.dump());
    });
    h.listen_any([&](const std::string& e, const ordered_json&) { got.push_back("b " + e); });
    h.emit("kyv://stream", ordered_json{{"streamId", "s"}, {"kind", "thinking"}});
    h.unlisten(a);
    h.emit("kyv://overlay-mode", ordered_json{{"mode", "overlay"}});
    EXPECT_EQ(got, (std::vector<std::string>{R"(a kyv://stream {"streamId":"s","kind":"thinking"})",
                                             "b kyv://stream", "b kyv://overlay-mode"}));
}

TEST(Windows, FoundByLabelWhileTheyExist) {
    App app = make_app();
    AppHandle h = app.handle();
    ASSERT_TRUE(h.get_window("main"));
    EXPECT_FALSE(h.get_window("overlay"));
    h.get_window("main")->destroy();
    EXPECT_FALSE(h.get_window("main"));
}

}  // namespace
}  // namespace kyv::shell
