// The assistant's say commands as the front end calls them: through the
// dispatcher of a headless application, against a real database file and the
// fake model server on loopback, with every "kyv://stream" event recorded.
#include "agents/commands/say.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/lease.hpp"
#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/store.hpp"
#include "shell/event_message.hpp"

namespace kyv::agents::commands {
namespace {

using json = nlohmann::json;
using kyv::testing::FakeModelServer;
using kyv::testing::Gate;
using kyv::testing::Reply;
using kyv::testing::show;

// Every "kyv://stream" payload the application emits, as JSON text.
class StreamEvents {
  public:
    // The listener is registered in the body, once every member exists, and it captures the raw
    // this pointer. The recorder must therefore stay where it was built until the destructor has
    // run.
    explicit StreamEvents(shell::AppHandle app) : app_(std::move(app)) {
        id_ = app_.listen_any(
            [this](const std::string& event, const nlohmann::ordered_json& payload) {
                if (event != kStreamEvent) return;
                // The same mutex guards the readers below, so a test may look at the list while a
                // stream is still adding to it.
                std::lock_guard lock(mutex_);
                events_.push_back(payload.dump());
            });
    }
    // Without this the application would go on calling a listener whose this pointer is dangling.
    // Some tests build short-lived recorders on a longer-lived application, so it matters well
    // before shutdown.
    ~StreamEvents() { app_.unlisten(id_); }

    // Hands out a copy made under the lock. A caller can walk it while more events arrive, but has
    // to call again to see them.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Compares whole JSON texts, so the expected string must have the members in emitted order and
    // the exact escapes. One reordered member makes wait_for wait in vain.
    bool has(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

  private:
    shell::AppHandle app_;
    shell::ListenerId id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Builds one line of the fake server's reply. The plain json type sorts its keys, so the members
// come out as done, model, response, unlike the handwritten lines, which start with the model.
std::string line(const std::string& response, bool done = false) {
    return json{{"model", "qwen3:14b"}, {"response", response}, {"done", done}}.dump();
}

// The final line of a stream: 3 tokens in 1.5 s.
const std::string kDoneLine =
    R"({"model":"qwen3:14b","response":"","done":true,"eval_count":3,"eval_duration":1500000000})";

class SayCommands : public ::testing::Test {
  protected:
    // The commands receive just a database path, so the fake server's endpoint goes into the
    // settings table of that database. This has to happen before the first command, or a turn
    // would not be pointed at the loopback server.
    SayCommands() {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
        auto conn = settings::open(db.path()).value();
        EXPECT_TRUE(settings::set(conn, settings::kEndpointKey, server.endpoint(), 1));
        harness.handle().manage(command::DbPath{db.path()});
    }

    // Runs one command to its end and gives the answer as text: "resolved " with the JSON value or
    // "rejected " with the message. One string comparison thus covers both the kind of answer and
    // its content.
    std::string call(const std::string& command, json args) {
        return show(harness.call(command, std::move(args)));
    }

    // The request bodies that reached /api/generate.
    std::vector<json> generations() const {
        std::vector<json> bodies;
        for (const auto& r : server.requests()) {
            // Filtering by target keeps other requests to the server out of the count, so size()
            // is the number of generations and back() is the latest one.
            if (r.target == "/api/generate") bodies.push_back(json::parse(r.body));
        }
        return bodies;
    }

    // Runs the loop until `event` has been emitted.
    void wait_for(const std::string& event) {
        // The text passed in is a whole payload, as in StreamEvents::has. It also goes into the
        // description, which names the event being waited for.
        harness.run_until([&] { return events.has(event); }, "the event " + event);
    }

    // The order of these members matters, as they are destroyed in reverse: the recorder
    // unsubscribes while the application still exists, and the application goes before the
    // database and the server that it uses.
    FakeModelServer server;
    kyv::testing::SchemaDb db;
    kyv::testing::CommandHarness harness;
    StreamEvents events{harness.handle()};
};

// Two thinking lines give a single thinking event, and the empty piece between "Hel" and "lo"
// gives none. The pieces go out raw, with their think tags, while the outcome has the tagged part
// removed: "Hel" + "lo <think>x</think> there" becomes "Hello  there", whose two spaces stood on
// either side of the tag.
TEST_F(SayCommands, StreamsThinkingThenEachPieceThenDoneWithTheOutcome) {
    server.script(
        "POST", "/api/generate",
        Reply::ndjson(
            {R"({"model":"qwen3:14b","response":"","thinking":"Let me see","done":false})",
             R"({"model":"qwen3:14b","response":"","thinking":" more","done":false})", line("Hel"),
             line(""), line("lo <think>x</think> there"), kDoneLine}));

    EXPECT_EQ(call("kyv_say_streaming", {{"text", "  Hi Kyv \n"}, {"streamId", "s1"}}),
              "resolved null");

    // The whole list is compared, so an extra, missing or reordered event fails as well. The rate
    // comes from the final line: 3 tokens in 1.5 s are 2.0 per second.
    EXPECT_EQ(
        events.all(),
        (std::vector<std::string>{
            R"({"kind":"thinking","streamId":"s1"})",
            R"({"kind":"response","streamId":"s1","text":"Hel"})",
            R"({"kind":"response","streamId":"s1","text":"lo <think>x</think> there"})",
            R"({"kind":"done","streamId":"s1","thought":{"outcome":"SPOKE","text":"Hello  there",)"
            R"("model":"qwen3:14b","completionTokens":3,"tokensPerSecond":2.0}})",
        }));
    ASSERT_EQ(generations().size(), 1u);
    // The operator's text is trimmed at both ends before it becomes the prompt; the newline after
    // "Kyv" and the spaces around it are gone.
    EXPECT_EQ(generations()[0]["prompt"], "Hi Kyv");
    EXPECT_EQ(generations()[0]["stream"], true);
    // An id is forgotten once its stream has ended, so cancelling it now finds nothing to stop.
    EXPECT_EQ(call("kyv_cancel_stream", {{"streamId", "s1"}}), "resolved false");

    // The assistant's row was created on first use and remembers what it said.
    auto conn = db.connect();
    // The remembered content is the cleaned reply, not the raw pieces. Comparing the full list
    // also shows that the turn left exactly one memory.
    const auto memories =
        conn.query_all("SELECT class, content FROM agent_memories WHERE agent_id = 'kyv'",
                       [](const db::Row& row) { return row.text(0) + " " + row.text(1); });
    EXPECT_EQ(memories.value(), std::vector<std::string>{"EPISODIC Hello  there"});
}

TEST_F(SayCommands, BlankTextEndsAtOnce) {
    // The last text consists of an ideographic space and a no-break space, so blank covers more
    // than ASCII whitespace.
    for (const char* blank : {"", "   ", " \n\t\r ", "\u3000\u00a0"}) {
        SCOPED_TRACE(json(blank).dump());
        // A new recorder for each round holds that round's event alone, whereas the fixture's own
        // recorder collects those of all four.
        StreamEvents mine(harness.handle());
        EXPECT_EQ(call("kyv_say_streaming", {{"text", blank}, {"streamId", "blank"}}),
                  "resolved null");
        EXPECT_EQ(
            mine.all(),
            std::vector<std::string>{
                R"({"kind":"done","streamId":"blank","thought":{"outcome":"NOTHING_TO_DO"}})"});
        // The two commands differ here: the streaming one resolves and reports NOTHING_TO_DO in
        // its done event, while this one rejects.
        EXPECT_EQ(call("kyv_say", {{"text", blank}}), "rejected say something");
    }
    // No connection was even opened, so blank text is turned away before the server is asked for
    // anything.
    EXPECT_EQ(server.connection_count(), 0u);
}

// An explicit null model counts as no model, so the configured one answers. This command asks the
// server for an unstreamed reply and returns the outcome as its own value, which is why the
// recorder stays empty.
TEST_F(SayCommands, SayAnswersWithTheWholeOutcome) {
    server.set_generated_text("Good morning.");
    EXPECT_EQ(
        call("kyv_say", {{"text", "Morning!"}, {"model", nullptr}}),
        R"(resolved {"outcome":"SPOKE","text":"Good morning.","model":"qwen3:14b","completionTokens":7,)"
        R"("tokensPerSecond":20.0})");
    EXPECT_EQ(generations().at(0)["stream"], false);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(SayCommands, ABlankModelArgumentMeansTheConfiguredModel) {
    // The first two entries are both JSON null and compare equal. They stand for different cases:
    // an argument left out and an argument given as null.
    const std::vector<json> models{json(), nullptr, "", "   ", "\t\u3000"};
    for (const auto& model : models) {
        json args{{"text", "Hi"}, {"streamId", "m"}};
        // The front entry is recognised by its address, because its value is the same as that of
        // the second. Copying the elements in the loop, instead of taking references, would break
        // this.
        if (!model.is_null() || &model != &models.front())
            args["model"] = model;  // the first stays absent
        EXPECT_EQ(call("kyv_say_streaming", args), "resolved null");
        EXPECT_EQ(generations().back()["model"], "qwen3:14b") << args.dump();
    }
    EXPECT_TRUE(call("kyv_say", {{"text", "Hi"}, {"model", " "}})
                    .starts_with(R"(resolved {"outcome":"SPOKE")"));
    EXPECT_EQ(generations().back()["model"], "qwen3:14b");
}

// Blanks matter just when there is nothing else: a wholly blank name falls back to the configured
// model, but " qwen" keeps its leading space and is a different name from "qwen".
TEST_F(SayCommands, AModelNameReachesTheServerAsGivenBlanksIncluded) {
    StreamEvents mine(harness.handle());
    EXPECT_EQ(call("kyv_say_streaming", {{"text", "Hi"}, {"model", " qwen"}, {"streamId", "q"}}),
              "resolved null");
    EXPECT_EQ(generations().back()["model"], " qwen");
    // The server does not have it: the engine's error ends the turn.
    const auto all = mine.all();
    // A refused model yields a lone done event with no thinking or response before it. The command
    // itself still resolves, since the failure is part of the outcome.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].starts_with(
        R"({"kind":"done","streamId":"q","thought":{"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: )"))
        << all[0];
}

TEST_F(SayCommands, TheTextIsCutToItsFirst4000Characters) {
    // This character takes two bytes in UTF-8, so the 4100 characters are 8200 bytes. The expected
    // prompt is 4000 characters or 8000 bytes; a limit counted in bytes would keep 2000 characters
    // and fail the comparison.
    const std::string two_byte = "\u00e9";
    std::string long_text;
    for (int i = 0; i < 4100; ++i) long_text += two_byte;
    std::string cut;
    for (int i = 0; i < 4000; ++i) cut += two_byte;
    EXPECT_TRUE(call("kyv_say", {{"text", long_text}}).starts_with("resolved"));
    EXPECT_EQ(generations().back()["prompt"], cut);
    // The streaming command applies the same limit. With ASCII text, bytes and characters agree,
    // so 100 letters are dropped.
    EXPECT_EQ(call("kyv_say_streaming", {{"text", std::string(4100, 'a')}, {"streamId", "c"}}),
              "resolved null");
    EXPECT_EQ(generations().back()["prompt"], std::string(4000, 'a'));
}

TEST_F(SayCommands, CancelStopsARunningStreamAndAnswersFalseBeforeAndAfter) {
    // An id that was never started is answered with false, not with an error.
    EXPECT_EQ(call("kyv_cancel_stream", {{"streamId", "c1"}}), "resolved false");
    // An endless stream of pieces: only the cancel flag ends it.
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("word ")})
                      .with_piece_delay(std::chrono::milliseconds(2))
                      .repeated(1'000'000));
    // Starting does not wait for the answer. The test needs the command still running while it
    // sends another one.
    auto answer = harness.start("kyv_say_streaming", json{{"text", "Talk"}, {"streamId", "c1"}});
    // A visible piece proves that the stream is running under its id. Cancelling right after the
    // start could come too early and be answered with false.
    wait_for(R"({"kind":"response","streamId":"c1","text":"word "})");

    ASSERT_EQ(call("kyv_cancel_stream", {{"streamId", "c1"}}), "resolved true");
    EXPECT_EQ(show(harness.await(answer, "the cancelled stream's answer")), "resolved null");
    const auto all = events.all();
    EXPECT_EQ(all.back(), R"({"kind":"done","streamId":"c1","thought":{"outcome":"CANCELLED"}})");
    // How many pieces get through before the cancel varies from run to run, so the check covers
    // what they contain and that done comes last, not their number. Writing i + 1 keeps the bound
    // from wrapping on an empty list.
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        EXPECT_EQ(all[i], R"({"kind":"response","streamId":"c1","text":"word "})");
    EXPECT_EQ(call("kyv_cancel_stream", {{"streamId", "c1"}}), "resolved false");

    // The turn recorded the operator's words but not the partial reply.
    auto conn = db.connect();
    // A cancelled turn leaves no memory, in contrast to the EPISODIC row that a finished turn
    // leaves.
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM agent_memories",
                             [](const db::Row& r) { return r.int64(0); })
                  .value(),
              0);
}

TEST_F(SayCommands, CancelEndsAStreamWhoseServerHasStalled) {
    // The server sends one piece, then nothing until the gate opens.
    auto gate = std::make_shared<Gate>();
    // Pieces count from zero, so "word " goes out at once and the final line is the one held back.
    // No further data arrives to wake the reader, so the cancel has to interrupt the wait itself.
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("word "), kDoneLine}).held_before_piece(1, gate));
    auto answer = harness.start("kyv_say_streaming", json{{"text", "Talk"}, {"streamId", "st"}});
    wait_for(R"({"kind":"response","streamId":"st","text":"word "})");

    ASSERT_EQ(call("kyv_cancel_stream", {{"streamId", "st"}}), "resolved true");
    // The test keeps its own limit so that a stream which ignores the cancel still brings it back
    // here, where the gate is opened before the failure is reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    harness.run_until(
        [&] {
            // A zero wait only polls the future. Blocking on it would stop the loop that run_until
            // drives.
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   std::chrono::steady_clock::now() > deadline;
        },
        "the cancelled stream's answer");
    // The result is taken before the gate opens; afterwards the stream could finish by itself and
    // pass for a cancelled one.
    const bool ended = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    gate->open();  // a stream that ignored the cancel may finish now
    // ASSERT leaves the test at once, so it comes after the gate is open and the server is no
    // longer held up. It also keeps get() below from blocking on an unfinished answer.
    ASSERT_TRUE(ended) << "the cancel did not end the stalled stream";
    EXPECT_EQ(show(answer.get()), "resolved null");
    EXPECT_EQ(events.all().back(),
              R"({"kind":"done","streamId":"st","thought":{"outcome":"CANCELLED"}})");
}

TEST_F(SayCommands, ANewerStreamUnderAReusedIdStaysCancellableAfterTheOlderEnds) {
    // The older stream waits after its first piece until the test lets it finish.
    auto gate = std::make_shared<Gate>();
    // The two scripts are used in the order given: the first generation gets "old" and the second
    // gets "new".
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("old"), kDoneLine}).held_before_piece(1, gate));
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("new")})
                      .with_piece_delay(std::chrono::milliseconds(2))
                      .repeated(1'000'000));

    auto older = harness.start("kyv_say_streaming", json{{"text", "one"}, {"streamId", "dup"}});
    // The older request must have reached the server before the newer starts, or the two could
    // swap scripts.
    wait_for(R"({"kind":"response","streamId":"dup","text":"old"})");
    auto newer = harness.start("kyv_say_streaming", json{{"text", "two"}, {"streamId", "dup"}});
    wait_for(R"({"kind":"response","streamId":"dup","text":"new"})");

    // The older stream now ends while the newer still runs under the same id. Its cleanup must
    // leave the newer one's registration alone; removing the entry by id alone would make the
    // cancel below answer false.
    gate->open();
    EXPECT_EQ(show(harness.await(older, "the older stream's answer")), "resolved null");

    ASSERT_EQ(call("kyv_cancel_stream", {{"streamId", "dup"}}), "resolved true");
    EXPECT_EQ(show(harness.await(newer, "the newer stream's answer")), "resolved null");
    const auto all = events.all();
    std::vector<std::string> dones;
    for (const auto& e : all) {
        if (e.starts_with(R"({"kind":"done")")) dones.push_back(e);
    }
    ASSERT_EQ(dones.size(), 2u);
    // The older turn ends as SPOKE, so neither the arrival of the newer stream nor the later
    // cancel touched it.
    EXPECT_TRUE(dones[0].starts_with(
        R"({"kind":"done","streamId":"dup","thought":{"outcome":"SPOKE","text":"old")"))
        << dones[0];
    EXPECT_EQ(dones[1], R"({"kind":"done","streamId":"dup","thought":{"outcome":"CANCELLED"}})");
    EXPECT_EQ(all.back(), dones[1]);
    // After both streams have ended, nothing is left registered under the shared id.
    EXPECT_EQ(call("kyv_cancel_stream", {{"streamId", "dup"}}), "resolved false");
}

TEST_F(SayCommands, ADatabaseThatCannotBeOpenedRejectsWithoutDone) {
    // A folder that cannot exist: its parent is a file.
    kyv::testing::write_file(db.dir() / "file", "x");
    // A second application is needed because the fixture's one already manages a working database
    // path.
    kyv::testing::CommandHarness app;
    app.handle().manage(command::DbPath{db.dir() / "file" / "sub" / "kyv.db"});
    StreamEvents seen(app.handle());

    // Failing to open the database rejects the command itself, so a front end that waits for a
    // done event must handle a rejection too.
    EXPECT_EQ(show(app.call("kyv_say_streaming", json{{"text", "Hi"}, {"streamId", "gone"}})),
              "rejected unable to open database file");
    // The failed start leaves no id behind that could still be cancelled.
    EXPECT_EQ(show(app.call("kyv_cancel_stream", json{{"streamId", "gone"}})), "resolved false");
    EXPECT_EQ(show(app.call("kyv_say", json{{"text", "Hi"}})),
              "rejected unable to open database file");
    EXPECT_TRUE(seen.all().empty());
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(SayCommands, AStoreErrorInsideTheTurnEndsAsUnavailable) {
    // The assistant's row exists but its status cannot be written.
    auto conn = agents::assistant::open_db(db.path()).value();
    // The row has to be in place before the trigger is added, so that the turn meets the refusal
    // when it updates the status and not while it is creating the assistant.
    ASSERT_TRUE(agents::assistant::ensure_assistant(conn));
    ASSERT_TRUE(
        conn.exec_batch("CREATE TRIGGER no_status BEFORE UPDATE OF status ON agents "
                        "BEGIN SELECT RAISE(ABORT, 'status is frozen'); END;"));

    // Once the turn has begun, the same kind of database failure no longer rejects the streaming
    // command: it becomes an UNAVAILABLE outcome with the trigger's message as its reason. The
    // plain command rejects with that message.
    EXPECT_EQ(call("kyv_say_streaming", {{"text", "Hi"}, {"streamId", "st"}}), "resolved null");
    EXPECT_EQ(events.all(), std::vector<std::string>{
                                R"({"kind":"done","streamId":"st","thought":)"
                                R"({"outcome":"UNAVAILABLE","reason":"status is frozen"}})"});
    EXPECT_EQ(call("kyv_say", {{"text", "Hi"}}), "rejected status is frozen");
}

TEST_F(SayCommands, AModelHeldByAnotherAgentEndsWithModelBusyAndNoPieces) {
    auto conn = agents::assistant::open_db(db.path()).value();
    // The lease belongs to another agent, so the assistant's own attempt to get the model has to
    // fail while it lasts.
    ASSERT_TRUE(kyv::agents::lease::acquire_lease(conn, "scout", 60'000).value());

    EXPECT_EQ(call("kyv_say_streaming", {{"text", "Hi"}, {"streamId", "busy"}}), "resolved null");
    EXPECT_EQ(events.all(),
              std::vector<std::string>{R"({"kind":"done","streamId":"busy","thought":)"
                                       R"({"outcome":"MODEL_BUSY","holder":"scout"}})"});
    // A busy model is an outcome for both commands, so this one resolves with it, unlike for a
    // store error.
    EXPECT_EQ(call("kyv_say", {{"text", "Hi"}}),
              R"(resolved {"outcome":"MODEL_BUSY","holder":"scout"})");
    // The lease is asked for before generation starts, so no prompt reached the server.
    EXPECT_TRUE(generations().empty());
}

// The order is part of the contract, as the tests above compare payloads as text. ordered_json
// keeps insertion order, where plain json would sort the keys.
TEST(StreamEvent, MembersInTheirOrder) {
    EXPECT_EQ(nlohmann::ordered_json(StreamEvent::thinking("a")).dump(),
              R"({"kind":"thinking","streamId":"a"})");
    EXPECT_EQ(nlohmann::ordered_json(StreamEvent::response("a", " x")).dump(),
              R"({"kind":"response","streamId":"a","text":" x"})");
    EXPECT_EQ(
        nlohmann::ordered_json(
            StreamEvent::done("a", kyv::agents::TurnOutcome::model_busy("scout")))
            .dump(),
        R"({"kind":"done","streamId":"a","thought":{"outcome":"MODEL_BUSY","holder":"scout"}})");
}

// A piece's message, written without a JSON value, is the message of the
// piece's event as the gateway would build it from that value.
TEST(StreamEvent, PieceMessagesAreThoseOfTheirEvents) {
    // The texts cover an empty piece, a leading space, quotes and escapes beside a non-ASCII
    // letter, control characters, and a byte that is not valid UTF-8.
    const std::vector<std::string> texts = {"", " word", "h\xc3\xa9 \"quoted\"\n\t\\",
                                            "\x01\x1f\x7f", "bad \xff utf-8"};
    // The same string serves for all the calls without being cleared. Starting with leftover text
    // shows that each call replaces the content and does not append to it.
    std::string message = "left from before";
    // The second id has quotes to escape and is too long for a short string's inline buffer.
    for (const std::string id : {"s1", "a \"long\" stream id, past the short-string room"}) {
        write_piece_message(message, id, reasoning::StreamChunk::thinking());
        EXPECT_EQ(message, shell::event_message(kStreamEvent,
                                                nlohmann::ordered_json(StreamEvent::thinking(id))));
        for (const auto& text : texts) {
            write_piece_message(message, id, reasoning::StreamChunk::response(text));
            EXPECT_EQ(message,
                      shell::event_message(kStreamEvent,
                                           nlohmann::ordered_json(StreamEvent::response(id, text))))
                << ::testing::PrintToString(text);
        }
    }
}

// A done event's message, written from the outcome without a JSON value,
// is the message of the event as the gateway would build it from that value,
// for every outcome: texts that need escapes or are not UTF-8, and numbers
// of every kind. A reply that needs no escape goes in as it is, not copied.
TEST(StreamEvent, DoneMessagesAreThoseOfTheirEvents) {
    using kyv::agents::TurnOutcome;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The numbers include the largest 32-bit count and a rate of 1e300. JSON has no NaN or
    // infinity, and the library writes them as null, so the handwritten form must do the same.
    const std::vector<TurnOutcome> outcomes = {
        TurnOutcome::spoke("Hello", "qwen3:14b", 12, 35.5),
        TurnOutcome::spoke("h\xc3\xa9 \"quoted\"\n\t\\ \x01\x1f\x7f", "m \"x\"", 0, 0.0),
        TurnOutcome::spoke("bad \xff utf-8", "bad \xc3", 4294967295u, 1e300),
        TurnOutcome::spoke(std::string(70000, 'x') + "\n", "m", 7, nan),
        TurnOutcome::spoke("x", "m", 7, -infinity),
        TurnOutcome::spoke("x", "m", 7, 1.0 / 3),
        TurnOutcome::unavailable("Local reasoning engine unavailable: \"down\""),
        TurnOutcome::no_answer("the model used all 1600 tokens on hidden reasoning"),
        TurnOutcome::model_busy("scout"),
        TurnOutcome::nothing_to_do(),
        TurnOutcome::cancelled(),
    };
    for (const std::string id : {"s1", "a \"long\" stream id, past the short-string room"}) {
        for (const auto& outcome : outcomes) {
            const auto message = done_message(id, outcome).joined();
            // The label replaces invalid bytes because dump() throws on them by default, and it is
            // cut to 80 characters because one reply has 70000.
            EXPECT_EQ(message,
                      shell::event_message(kStreamEvent,
                                           nlohmann::ordered_json(StreamEvent::done(id, outcome))))
                << nlohmann::ordered_json(outcome)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       .substr(0, 80);
        }
        // With 70000 characters the text surely lives on the heap, so moving the outcome moves the
        // buffer and keeps its address. A short text stored inside the string object would change
        // address on a move.
        auto reply = TurnOutcome::spoke(std::string(70000, 'x'), "m", 7, 1.0);
        // The pointer has to be taken before the move, as the text belongs to the message
        // afterwards.
        const char* const text = reply.text.data();
        const auto shared = done_message(id, std::move(reply));
        // One piece must start at the original address, which proves that the reply was passed on
        // without a copy.
        EXPECT_TRUE(std::ranges::any_of(shared.pieces, [&](auto p) { return p.data() == text; }));
    }
}

}  // namespace
}  // namespace kyv::agents::commands
