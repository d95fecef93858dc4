// Talking to the assistant through the real binary: `kyv` in a home of its
// own, its runtime endpoint pointed at the fake model server on loopback,
// `kyv events` following the stream while `kyv call` says, cancels and asks.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using testing::FakeModelServer;
using testing::KyvClient;
using testing::KyvProcess;
using testing::Reply;
using testing::run_kyv;
using testing::TempDir;
using testing::wait_until;

std::string line(const std::string& response) {
    return json{{"model", "qwen3:14b"}, {"response", response}, {"done", false}}.dump();
}

// The payloads of the "kyv://stream" events for `stream_id` that the events
// client has printed, in order.
std::vector<std::string> stream_events(const KyvClient& events, const std::string& stream_id) {
    std::vector<std::string> found;
    std::istringstream lines(events.out());
    std::string text;
    while (std::getline(lines, text)) {
        const auto message = nlohmann::ordered_json::parse(text, nullptr, false);
        if (message.is_discarded() || message.value("event", "") != "kyv://stream") continue;
        const auto& payload = message["payload"];
        if (payload.value("streamId", "") == stream_id) found.push_back(payload.dump());
    }
    return found;
}

bool has_done(const KyvClient& events, const std::string& stream_id) {
    const auto found = stream_events(events, stream_id);
    return !found.empty() && found.back().starts_with(R"({"kind":"done")");
}

std::string call_args(const json& args) {
    return args.dump();
}

TEST(SayEndToEnd, TheOperatorTalksToTheAssistantThroughTheCommandLine) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    TempDir home;
    KyvProcess kyv(home.path());

    const auto set = run_kyv(
        home.path(), {"call", "settings_set",
                      call_args({{"key", "runtime.endpoint"}, {"value", server.endpoint()}})});
    ASSERT_EQ(set.exit_code, 0) << set.err;

    // Follow the events; a blank say answers with one "done" at once, which
    // shows that the subscription stands.
    KyvClient events(home.path(), {"events"}, "events");
    wait_until(
        [&] {
            const auto probe = run_kyv(
                home.path(), {"call", "kyv_say_streaming", R"({"text":" ","streamId":"probe"})"});
            EXPECT_EQ(probe.exit_code, 0) << probe.err;
            return has_done(events, "probe");
        },
        "kyv events to print the probe's done");
    EXPECT_EQ(stream_events(events, "probe").back(),
              R"({"kind":"done","streamId":"probe","thought":{"outcome":"NOTHING_TO_DO"}})");

    // A streamed turn: thinking, each piece, done with the outcome.
    server.script(
        "POST", "/api/generate",
        Reply::ndjson(
            {R"({"model":"qwen3:14b","response":"","thinking":"Hm.","done":false})", line("Hello"),
             line(", operator."),
             R"({"model":"qwen3:14b","response":"","done":true,"eval_count":4,"eval_duration":2000000000})"}));
    const auto said = run_kyv(
        home.path(), {"call", "kyv_say_streaming", R"({"text":"Hi there","streamId":"one"})"});
    EXPECT_EQ(said.exit_code, 0) << said.err;
    EXPECT_EQ(said.out, "null\n");
    wait_until([&] { return has_done(events, "one"); }, "the done of stream one");
    EXPECT_EQ(
        stream_events(events, "one"),
        (std::vector<std::string>{
            R"({"kind":"thinking","streamId":"one"})",
            R"({"kind":"response","streamId":"one","text":"Hello"})",
            R"({"kind":"response","streamId":"one","text":", operator."})",
            R"({"kind":"done","streamId":"one","thought":{"outcome":"SPOKE","text":"Hello, operator.",)"
            R"("model":"qwen3:14b","completionTokens":4,"tokensPerSecond":2.0}})",
        }));

    // A second stream that only a cancel ends.
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("and ")})
                      .with_piece_delay(std::chrono::milliseconds(5))
                      .repeated(1'000'000));
    KyvClient second(home.path(),
                     {"call", "kyv_say_streaming", R"({"text":"Go on","streamId":"two"})"},
                     "second");
    wait_until([&] { return !stream_events(events, "two").empty(); }, "a piece of stream two");
    const auto cancel =
        run_kyv(home.path(), {"call", "kyv_cancel_stream", R"({"streamId":"two"})"});
    EXPECT_EQ(cancel.out, "true\n") << cancel.err;
    const auto second_run = second.wait();
    EXPECT_EQ(second_run.exit_code, 0) << second_run.err;
    EXPECT_EQ(second_run.out, "null\n");
    wait_until([&] { return has_done(events, "two"); }, "the done of stream two");
    const auto two = stream_events(events, "two");
    EXPECT_EQ(two.back(), R"({"kind":"done","streamId":"two","thought":{"outcome":"CANCELLED"}})");
    for (std::size_t i = 0; i + 1 < two.size(); ++i)
        EXPECT_EQ(two[i], R"({"kind":"response","streamId":"two","text":"and "})");
    EXPECT_EQ(run_kyv(home.path(), {"call", "kyv_cancel_stream", R"({"streamId":"two"})"}).out,
              "false\n");

    // The plain say answers with the whole outcome.
    server.set_generated_text("Plainly, yes.");
    const auto plain = run_kyv(home.path(), {"call", "kyv_say", R"({"text":"Plainly?"})"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(
        plain.out,
        R"({"outcome":"SPOKE","text":"Plainly, yes.","model":"qwen3:14b","completionTokens":7,)"
        R"("tokensPerSecond":20.0})"
        "\n");

    // The assistant remembers what it said, and nothing of the cancelled turn.
    auto conn = db::Connection::open(kyv.data_dir() / "kyv.db").value();
    const auto memories = conn.query_all(
        "SELECT class, content FROM agent_memories WHERE agent_id = 'kyv' ORDER BY created_at, "
        "rowid",
        [](const db::Row& row) { return row.text(0) + ": " + row.text(1); });
    EXPECT_EQ(memories.value(),
              (std::vector<std::string>{"EPISODIC: Hello, operator.", "EPISODIC: Plainly, yes."}));

    const auto stopped = kyv.stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // The events end with Kyv, which `kyv events` reports as Kyv gone away.
    EXPECT_EQ(events.wait().exit_code, 69);
}

// Forty first turns at once on a fresh database, round after round: they
// share the one session the first of them opened, and every turn that spoke
// is stored. Forty writers at once on a busy machine may keep one of them
// waiting past its connection's busy timeout: that turn ends UNAVAILABLE
// "database is locked" (it is told, not lost); no turn ends any other way.
TEST(SayEndToEnd, ConcurrentFirstTurnsShareOneSessionAndLoseNoTurn) {
    constexpr int kRounds = 3;
    constexpr int kTurns = 40;
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TempDir home;
        KyvProcess kyv(home.path());
        ASSERT_TRUE(kyv.call("settings_set",
                             call_args({{"key", "runtime.endpoint"}, {"value", server.endpoint()}}))
                        .starts_with("resolved "));
        KyvClient events(home.path(), {"events"}, "events");
        wait_until(
            [&] {
                (void)kyv.call("kyv_say_streaming", R"({"text":" ","streamId":"probe"})");
                return has_done(events, "probe");
            },
            "kyv events to print the probe's done");
        std::vector<std::string> answers(kTurns);
        std::vector<std::thread> turns;
        for (int i = 0; i < kTurns; ++i)
            turns.emplace_back([&, i] {
                answers[static_cast<std::size_t>(i)] = kyv.call(
                    "kyv_say_streaming", call_args({{"text", "Hello " + std::to_string(i)},
                                                    {"streamId", "round-" + std::to_string(i)}}));
            });
        for (auto& turn : turns) turn.join();
        for (const auto& answer : answers) EXPECT_EQ(answer, "resolved null");

        const std::string locked =
            R"("thought":{"outcome":"UNAVAILABLE","reason":"database is locked"}})";
        std::vector<std::string> spoke;
        for (int i = 0; i < kTurns; ++i) {
            const std::string stream = "round-" + std::to_string(i);
            wait_until([&] { return has_done(events, stream); }, "the done of " + stream);
            const std::string done = stream_events(events, stream).back();
            if (done.contains(R"("outcome":"SPOKE")"))
                spoke.push_back("Hello " + std::to_string(i));
            else
                EXPECT_TRUE(done.ends_with(locked)) << done;
        }
        ASSERT_FALSE(spoke.empty());

        auto conn = db::Connection::open(kyv.data_dir() / "kyv.db").value();
        const auto count = [&](std::string_view sql, db::Params args = {}) {
            return conn.query_one(sql, args, [](const db::Row& row) { return row.int64(0); })
                .value();
        };
        EXPECT_EQ(count("SELECT count(*) FROM agent_context_sessions WHERE agent_id = 'kyv'"), 1);
        EXPECT_EQ(count("SELECT count(DISTINCT session_id) FROM agent_context_turns"), 1);
        for (const std::string& said : spoke)
            EXPECT_EQ(count("SELECT count(*) FROM agent_context_turns WHERE role = 'user' AND "
                            "content = ?1",
                            {said}),
                      1)
                << said;
        EXPECT_GE(count("SELECT count(*) FROM agent_context_turns WHERE role = 'agent'"),
                  static_cast<std::int64_t>(spoke.size()));
        conn.close();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
}

// A turn waiting for the model server's list of models (which never comes)
// ends at the cancel, not when that request times out.
TEST(SayEndToEnd, ACancelEndsATurnThatWaitsForTheModelList) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    TempDir home;
    KyvProcess kyv(home.path());
    ASSERT_TRUE(kyv.call("settings_set",
                         call_args({{"key", "runtime.endpoint"}, {"value", server.endpoint()}}))
                    .starts_with("resolved "));
    KyvClient events(home.path(), {"events"}, "events");
    wait_until(
        [&] {
            (void)kyv.call("kyv_say_streaming", R"({"text":" ","streamId":"probe"})");
            return has_done(events, "probe");
        },
        "kyv events to print the probe's done");

    const std::size_t lists = server.request_count("GET", "/api/tags");
    server.script("GET", "/api/tags", Reply::stall());
    KyvClient turn(home.path(),
                   {"call", "kyv_say_streaming", R"({"text":"Are you there?","streamId":"w"})"},
                   "turn");
    wait_until([&] { return server.request_count("GET", "/api/tags") > lists; },
               "the turn to ask for the model list");
    EXPECT_EQ(run_kyv(home.path(), {"call", "kyv_cancel_stream", R"({"streamId":"w"})"}).out,
              "true\n");
    const auto ended = turn.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    wait_until([&] { return has_done(events, "w"); }, "the done of the waiting turn");
    EXPECT_EQ(stream_events(events, "w"),
              std::vector<std::string>{
                  R"({"kind":"done","streamId":"w","thought":{"outcome":"CANCELLED"}})"});

    // Nothing of the turn was written.
    auto conn = db::Connection::open(kyv.data_dir() / "kyv.db").value();
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM agent_context_turns",
                             [](const db::Row& row) { return row.int64(0); })
                  .value(),
              0);
    conn.close();
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    EXPECT_EQ(events.wait().exit_code, 69);
}

}  // namespace
}  // namespace kyv
