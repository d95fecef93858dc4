// The look and the assistant's look on a scripted capturer: the activity
// stages of each ending, the note of a failure, the lease around the look,
// the outcome of each failure, the indicator's weighing of activity rows, and
// the recent and forget commands. The model server is the in-process fake
// speaking the real API (vision reply first, then the answering turn). The
// capture folder lives in a temporary folder of the test (TMPDIR).
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/lease.hpp"
#include "environment/capability.hpp"
#include "environment/capture_store.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/scripted_capturer.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "settings/store.hpp"
#include "vision/activity.hpp"
#include "vision/commands.hpp"
#include "vision/look.hpp"

namespace kyv::vision {
namespace {

using commands::LookOutcome;
using environment::capability::Capability;
using testing::FakeModelServer;
using testing::Reply;
using testing::ScriptedCapturer;

// Passed in as the current time, so no test here waits for real time. It lies far above the 180000
// used in the staleness cases, which can subtract from it and stay positive.
constexpr std::int64_t kNow = 1'000'000'000;

// The note is the first line with the blanks around it removed. A text of exactly 140 characters
// stays whole; "..." is added only when something was cut from that line, not when later lines
// were dropped.
TEST(FailureNote, KeepsTheFirstLineCutTo140Characters) {
    const std::string long_line(200, 'x');
    // Each é takes two bytes, so 141 of them make 282 bytes. The expected note keeps 280 bytes,
    // which is 140 whole characters: the limit counts characters, and a cut at 140 bytes would
    // keep only 70.
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 141; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    const struct {
        std::string error;
        std::string note;
    } cases[] = {
        {"refused\nsecond line", "refused"},
        {"  refused \r\nsecond", "refused"},
        {long_line + "\nmore", std::string(140, 'x') + "..."},
        {std::string(140, 'y'), std::string(140, 'y')},
        {accents, accents.substr(0, 280) + "..."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(look::failure_note(c.error), c.note) << c.error;
}

// A vision model that answers what the test says.
class StubVision final : public ollama::VisionModel {
  public:
    // Holds either a description or an error, and describe_image hands out the same one until a
    // test assigns another.
    Result<ollama::ImageDescription> reply = ollama::ImageDescription{.text = "", .model = "eye"};
    // Mutable because describe_image is const; a count of 0 proves that a look ended before the
    // model was asked.
    mutable int calls = 0;
    reasoning::RuntimeStatus list_models() const override {
        return reasoning::RuntimeStatus::ready("eye", {"eye"});
    }
    Result<ollama::ImageDescription> describe_image(const ollama::VisionRequest&) const override {
        ++calls;
        return reply;
    }
};

// Gives each test a fresh database with three agents, none of them granted the screen, together
// with a scripted capturer and a stub model. Tests grant the capability themselves, so the
// ungranted path can be tried first.
class LookTest : public ::testing::Test {
  protected:
    // The look's store and the capture store are opened on the same database file, and the agents
    // are inserted before any test adds grants or activity for them. Binding ?1 twice gives each
    // agent its id as its name.
    void SetUp() override {
        auto conn = look::open_store(db_.path());
        ASSERT_TRUE(conn) << conn.error();
        conn_.emplace(std::move(*conn));
        ASSERT_TRUE(environment::capture_store::open(db_.path()));
        for (const char* agent : {"kyv", "ada", "bo"})
            ASSERT_TRUE(
                conn_->execute("INSERT INTO agents (agent_id, name, role, created_at, updated_at) "
                               "VALUES (?1, ?1, '', 0, 0)",
                               {agent}));
    }

    // A failed ASSERT inside a void helper such as this one leaves only the helper; the calling
    // test is marked as failed but runs on.
    void grant(const char* agent) {
        ASSERT_TRUE(environment::capability::grant(*conn_, agent, Capability::ObserveScreen,
                                                   std::nullopt, std::nullopt, 1));
    }
    // Writes the row directly instead of running a look, so the indicator can be shown words and
    // times that are awkward to reach otherwise, such as "PEEKING" or the smallest 64-bit time.
    void activity(const char* agent, const char* stage, const char* note, std::int64_t at) {
        ASSERT_TRUE(conn_->execute(
            "INSERT INTO agent_vision_activity (agent_id, stage, note, at) VALUES (?1, ?2, ?3, ?4)",
            {agent, stage, note, at}));
    }
    // "STAGE note" of the agent's row; "none" without one.
    std::string stage_of(const char* agent) {
        // The blank is joined in even when the note is empty, which is why tests expect "GRANTED "
        // with a trailing space.
        auto row = conn_->query_optional(
            "SELECT stage || ' ' || note FROM agent_vision_activity WHERE agent_id = ?1", {agent},
            [](const db::Row& r) { return r.text(0); });
        EXPECT_TRUE(row) << row.error();
        // The first test covers a failed query, the second a missing row. Both give "none", but a
        // failed query has already failed the test in the line above.
        return row && *row ? **row : "none";
    }
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass
    // literals only. A failed query gives -1, which cannot be mistaken for an empty table.
    std::int64_t count(const char* table) {
        return conn_
            ->query_one(std::string("SELECT COUNT(*) FROM ") + table, {},
                        [](const db::Row& r) { return r.int64(0); })
            .value_or(-1);
    }

    // Members are built in this order and destroyed in reverse: the temporary folder is in place
    // before the database fixture is built, and the connection is closed before that fixture goes
    // away.
    testing::TempTmpdir tmp_;
    testing::SchemaDb db_;
    std::optional<db::Connection> conn_;
    ScriptedCapturer capturer_;
    StubVision vision_;
};

// One agent goes through the endings in turn, and each look replaces the stage left by the one
// before. The steps therefore depend on their order: the refusal must come before the grant.
TEST_F(LookTest, StagesOfEachEnding) {
    // Without a grant: refused by the observation path, no activity row.
    auto refused = look::look(*conn_, "ada", capturer_, vision_, kNow);
    EXPECT_EQ(refused.error(),
              "could not see the screen: ada may not observe the screen: NotGranted");
    EXPECT_EQ(stage_of("ada"), "none");
    EXPECT_EQ(vision_.calls, 0);

    grant("ada");
    capturer_.failure = "no display found";
    EXPECT_EQ(look::look(*conn_, "ada", capturer_, vision_, kNow).error(),
              "could not see the screen: no display found");
    EXPECT_EQ(stage_of("ada"), "FAILED no display found");
    // The failure stays set until it is reset; without this the next looks would stop at the
    // capture and never reach the model's replies.
    capturer_.failure.reset();

    // The returned error keeps both lines behind its "could not read the screen: " prefix, while
    // the activity row gets only the first line and no prefix.
    vision_.reply =
        fail("Local vision engine unavailable: the runtime returned no words\nsecond line");
    EXPECT_EQ(look::look(*conn_, "ada", capturer_, vision_, kNow).error(),
              "could not read the screen: Local vision engine unavailable: the runtime returned no "
              "words\nsecond line");
    EXPECT_EQ(stage_of("ada"),
              "FAILED Local vision engine unavailable: the runtime returned no words");

    // Here the model call itself succeeds with nothing but white space, and it is the look that
    // turns this into a failure. The stub stands in for the client, so the client's own check for
    // blank replies plays no part.
    vision_.reply = ollama::ImageDescription{.text = " \n\t ", .model = "eye"};
    EXPECT_EQ(look::look(*conn_, "ada", capturer_, vision_, kNow).error(),
              "could not read the screen: the vision model returned no words");
    EXPECT_EQ(stage_of("ada"), "FAILED the vision model returned no words");

    // A reply with nothing usable is still an observation.
    vision_.reply = ollama::ImageDescription{.text = "I see a window", .model = "eye"};
    auto seen = look::look(*conn_, "ada", capturer_, vision_, kNow);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->agent_id, "ada");
    EXPECT_EQ(seen->at, kNow);
    EXPECT_EQ(seen->model, "eye");
    EXPECT_EQ(seen->width, 640u);
    EXPECT_EQ(seen->confidence, report::Confidence::Unevidenced);
    EXPECT_EQ(stage_of("ada"), "GRANTED ");
    // Up to ten rows are asked for and one comes back: the refused, failed and blank looks before
    // it stored no observation.
    auto stored = sight::recent(*conn_, "ada", 10);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front(), *seen);
}

// With its table gone, the look gets through capture and model and fails only at the insert. The
// database's message comes back without a "could not ..." prefix, and the row keeps ANALYZING; the
// indicator reports such a row as FAILED once it is more than 180000 old.
TEST_F(LookTest, AFailedStoreLeavesTheLookAnalyzing) {
    grant("ada");
    vision_.reply = ollama::ImageDescription{.text = "SUMMARY: \"x\"", .model = "eye"};
    ASSERT_TRUE(conn_->exec_batch("DROP TABLE agent_visual_observations"));
    auto seen = look::look(*conn_, "ada", capturer_, vision_, kNow);
    ASSERT_FALSE(seen);
    EXPECT_TRUE(seen.error().starts_with("no such table")) << seen.error();
    EXPECT_EQ(stage_of("ada"), "ANALYZING ");
}

// The outcome is chosen from the failure's text and the current permission. The holder is what
// remains after "the model is in use by "; when that phrase stands twice with nothing behind it,
// the holder is empty, not the phrase itself. With a grant, an empty text ends as CouldNotSee.
TEST_F(LookTest, OutcomeOfEachFailureText) {
    const struct {
        bool granted;
        std::string error;
        std::string json;
    } cases[] = {
        // Busy comes first, granted or not; the permission is asked next.
        {false, "the model is in use by ada", R"({"outcome":"ModelBusy","holder":"ada"})"},
        {false, "could not read the screen: x", R"({"outcome":"NotPermitted"})"},
        {false, "could not see the screen: y", R"({"outcome":"NotPermitted"})"},
        {true, "the model is in use by the model is in use by ",
         R"({"outcome":"ModelBusy","holder":""})"},
        {true, "could not read the screen: x",
         R"({"outcome":"CouldNotRead","reason":"could not read the screen: x"})"},
        {true, "could not see the screen: y",
         R"({"outcome":"CouldNotSee","reason":"could not see the screen: y"})"},
        {true, "", R"({"outcome":"CouldNotSee","reason":""})"},
    };
    for (const auto& c : cases) {  // the ungranted cases come first
        // Nothing takes the grant back within this test, so an ungranted case placed after a
        // granted one would be judged as permitted. Later granted cases repeat the grant, which
        // has to succeed again.
        if (c.granted) grant("kyv");
        // The ordered JSON type keeps keys in the order they were added, so comparing the dumped
        // text also fixes the key order.
        const nlohmann::ordered_json out = commands::outcome_of_failure(*conn_, c.error, kNow);
        EXPECT_EQ(out.dump(), c.json) << c.error;
    }
    // The permission check writes nothing to the audit trail.
    EXPECT_EQ(conn_
                  ->query_one("SELECT COUNT(*) FROM environment_audit WHERE kind = 'DECIDE'", {},
                              [](const db::Row& r) { return r.int64(0); })
                  .value_or(-1),
              0);
}

// Only rows of agents who may look now are weighed. A failure outweighs a running look, and a
// running look outweighs the plain GRANTED. A stage word that is not recognised, lower-case
// "failed" included, counts as a failure, so damaged rows show up instead of being passed over.
TEST_F(LookTest, IndicatorWeighsTheRowsOfWatchers) {
    struct Row {
        const char* agent;
        const char* stage;
        const char* note;
        std::int64_t at;
    };
    // Subtracting this from kNow does not fit in 64 bits. The age has to stop at the largest
    // value; a wrapped, negative age would make the row look fresh.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // A row aged exactly 180000 still counts as running, and one aged 180001 is FAILED. The stale
    // row keeps its own note, as with "slow", and gets the "never finished" text only when the
    // note is empty. A row dated after now is not stale. Of two failures, the one expected is
    // bo's, which is inserted first and has the smaller time.
    const struct {
        const char* name;
        std::vector<const char*> watchers;
        std::vector<Row> rows;
        std::int64_t now;
        std::string stage, note;
        // The time of the row that decided the stage; empty for INACTIVE and GRANTED, where no row
        // decides.
        std::optional<std::int64_t> since;
    } cases[] = {
        {"nobody may look", {}, {{"ada", "FAILED", "x", 1}}, kNow, "INACTIVE", "", std::nullopt},
        {"no rows", {"ada"}, {}, kNow, "GRANTED", "", std::nullopt},
        {"fresh capture",
         {"ada"},
         {{"ada", "CAPTURING", "", kNow - 180000}},
         kNow,
         "CAPTURING",
         "",
         kNow - 180000},
        {"stale capture",
         {"ada"},
         {{"ada", "CAPTURING", "", kNow - 180001}},
         kNow,
         "FAILED",
         "a look started and never finished",
         kNow - 180001},
        {"stale analysis keeps its note",
         {"ada"},
         {{"ada", "ANALYZING", "slow", 0}},
         kNow,
         "FAILED",
         "slow",
         0},
        {"failure outweighs capture",
         {"ada", "bo"},
         {{"bo", "CAPTURING", "", kNow}, {"ada", "FAILED", "broken", 5}},
         kNow,
         "FAILED",
         "broken",
         5},
        {"first failure read wins",
         {"ada", "bo"},
         {{"bo", "FAILED", "one", 1}, {"ada", "FAILED", "two", 2}},
         kNow,
         "FAILED",
         "one",
         1},
        {"lower-case failed",
         {"ada"},
         {{"ada", "failed", "", 3}},
         kNow,
         "FAILED",
         "a look started and never finished",
         3},
        {"unknown word",
         {"ada"},
         {{"ada", "PEEKING", "", 3}},
         kNow,
         "FAILED",
         "a look started and never finished",
         3},
        {"revoked agent ignored",
         {"ada"},
         {{"bo", "FAILED", "x", 1}},
         kNow,
         "GRANTED",
         "",
         std::nullopt},
        {"granted rows count for nothing",
         {"ada"},
         {{"ada", "GRANTED", "", 1}},
         kNow,
         "GRANTED",
         "",
         std::nullopt},
        {"clock moved back",
         {"ada"},
         {{"ada", "ANALYZING", "", kNow + 5}},
         kNow,
         "ANALYZING",
         "",
         kNow + 5},
        {"clock before 1970 reads 0",
         {"ada"},
         {{"ada", "CAPTURING", "", 7}},
         0,
         "CAPTURING",
         "",
         7},
        {"age saturates",
         {"ada"},
         {{"ada", "CAPTURING", "", kMin}},
         kNow,
         "FAILED",
         "a look started and never finished",
         kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so both tables are emptied first; a grant left from an
        // earlier case would add a watcher, and a left-over row could decide the stage.
        ASSERT_TRUE(conn_->exec_batch(
            "DELETE FROM agent_vision_activity; DELETE FROM agent_capabilities;"));
        for (const char* w : c.watchers) grant(w);
        // "bo" held a grant once; it was revoked before the look was judged.
        if (std::string(c.name) == "revoked agent ignored") {
            grant("bo");
            ASSERT_TRUE(
                environment::capability::revoke(*conn_, "bo", Capability::ObserveScreen, 2));
        }
        for (const Row& r : c.rows) activity(r.agent, r.stage, r.note, r.at);
        auto answer = activity::indicator(*conn_, c.now);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(sight::to_string(answer->stage), c.stage);
        EXPECT_EQ(answer->note, c.note);
        EXPECT_EQ(answer->since, c.since);
        // The count also shows that a revoked agent is no longer listed as a watcher.
        EXPECT_EQ(answer->watchers.size(), c.watchers.size());
    }
}

// The assistant's look through the command table, against the fake model
// server serving both models.
class AssistantLook : public LookTest {
  protected:
    // The base set-up must run first, as it opens the stores in the database that the settings are
    // then written to. The command is given only the database path and the capturer, so the
    // server's endpoint and the two model names reach it through these settings; the stub model of
    // the base class is not used by it.
    void SetUp() override {
        LookTest::SetUp();
        server_.set_installed({{"reasoner"}, {"eye"}});
        auto settings = settings::open(db_.path()).value();
        ASSERT_TRUE(settings::set(settings, settings::kEndpointKey, server_.endpoint(), 1));
        ASSERT_TRUE(settings::set(settings, settings::kReasoningModelKey, "reasoner", 1));
        ASSERT_TRUE(settings::set(settings, settings::kVisionModelKey, "eye", 1));
    }
    // For questions that should end in an outcome. If the command fails, the test is marked as
    // failed and a null JSON value is returned.
    nlohmann::ordered_json ask(std::string_view asked) {
        auto outcome =
            commands::kyv_look_on(db_.path(), capturer_, asked, std::nullopt, std::nullopt);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? nlohmann::ordered_json(*outcome) : nlohmann::ordered_json();
    }
    FakeModelServer server_;
};

TEST_F(AssistantLook, SawAnswersFromTheFencedReport) {
    grant("kyv");
    // Both models are asked through the same path. The scripted reply serves the first request,
    // the look; the second, the answering turn, gets the generated text set below.
    server_.script(
        "POST", "/api/generate",
        Reply::json(
            R"({"model":"eye","response":"SUMMARY: \"Editor\"\nTEXT: \"main.cpp\"","done":true})"));
    server_.set_generated_text("An editor with main.cpp.");
    const nlohmann::ordered_json out = [&] {
        auto o = commands::kyv_look_on(db_.path(), capturer_, "  what is open?\n", std::nullopt,
                                       std::nullopt);
        EXPECT_TRUE(o) << o.error();
        return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json();
    }();
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "observation", "thought"}));
    EXPECT_EQ(out["outcome"], "Saw");
    EXPECT_EQ(out["thought"]["outcome"], "SPOKE");
    EXPECT_EQ(out["thought"]["text"], "An editor with main.cpp.");
    EXPECT_EQ(out["observation"]["agentId"], "kyv");
    // Keeps only the generate requests, so that other calls to the server, such as listing models,
    // do not disturb the count of two.
    const auto requests = server_.requests();
    std::vector<std::string> generates;
    for (const auto& r : requests)
        if (r.target == "/api/generate") generates.push_back(r.body);
    ASSERT_EQ(generates.size(), 2u);
    // The second prompt must carry both the text read from the screen and the user's question, or
    // the answer would rest on only one of them.
    EXPECT_NE(generates[1].find("main.cpp"), std::string::npos);
    EXPECT_NE(generates[1].find("what is open?"), std::string::npos);
    EXPECT_EQ(stage_of("kyv"), "GRANTED ");
    // The lease is given back.
    auto lease = agents::lease::lease_holder(*conn_);
    // The first check is that the query worked, the second that it found no holder.
    ASSERT_TRUE(lease);
    EXPECT_FALSE(*lease);
}

// The steps build on each other's state: the refusal needs the missing grant, and each later step
// needs the lease released or the capture failure reset by the step before. A blank question is an
// error of the command itself, whereas the other endings are successful calls that return an
// outcome.
TEST_F(AssistantLook, EndingsOtherThanSaw) {
    EXPECT_EQ(
        commands::kyv_look_on(db_.path(), capturer_, " \n\t", std::nullopt, std::nullopt).error(),
        "ask something");

    // No grant: only the outcome key, the refused decision audited.
    EXPECT_EQ(ask("what?").dump(), R"({"outcome":"NotPermitted"})");
    EXPECT_EQ(stage_of("kyv"), "none");
    EXPECT_EQ(count("agent_observations"), 0);
    // group_concat joins all audit rows into one text, so this equality also proves that there is
    // exactly one. It has to be checked before later steps add decisions.
    EXPECT_EQ(conn_
                  ->query_one("SELECT group_concat(kind || ' ' || decision) FROM environment_audit",
                              {}, [](const db::Row& r) { return r.text(0); })
                  .value_or("?"),
              "DECIDE DENIED");

    // Another agent holds the lease: busy before anything is captured.
    grant("kyv");
    // The lease is taken through a second connection, which shows that it is held in the database
    // and not in the connection that asks.
    auto other = db_.connect();
    ASSERT_TRUE(agents::lease::acquire_lease(other, "ada", 60'000));
    EXPECT_EQ(ask("what?").dump(), R"({"outcome":"ModelBusy","holder":"ada"})");
    EXPECT_EQ(capturer_.captures, 0);
    ASSERT_TRUE(agents::lease::release_lease(other, "ada"));

    // The capture itself fails: the look is marked FAILED with the capture's text.
    capturer_.failure = "no display found";
    EXPECT_EQ(ask("what?").dump(),
              R"({"outcome":"CouldNotSee","reason":"could not see the screen: no display found"})");
    EXPECT_EQ(stage_of("kyv"), "FAILED no display found");
    capturer_.failure.reset();

    // A blank vision reply fails in the client.
    server_.script("POST", "/api/generate",
                   Reply::json(R"({"model":"eye","response":"   ","done":true})"));
    EXPECT_EQ(ask("what?").dump(),
              R"({"outcome":"CouldNotRead","reason":"could not read the screen: Local vision )"
              R"(engine unavailable: the runtime returned no words"})");

    // The rules refuse the selected target.
    ASSERT_TRUE(environment::capture_store::select_target(
        *conn_, environment::capture_store::WindowTarget{.hwnd = 5}));
    // The deny rule added next compares the process name, so the capturer has to report this app
    // for the rule to match.
    capturer_.identity = {.app = "keepass", .window = "Vault"};
    ASSERT_TRUE(environment::capture_store::add_rule(
        *conn_,
        {.field = environment::capture_store::RuleField::ProcessName,
         .mode = environment::capture_store::RuleMode::Deny,
         .pattern = "keepass"},
        1));
    const auto refused = ask("what?");
    EXPECT_EQ(refused["outcome"], "CouldNotSee");
    EXPECT_TRUE(refused["reason"].get<std::string>().starts_with(
        "could not see the screen: capture policy denies this target"))
        << refused.dump();
}

// Eight looks at different times are stored, more than the default limit of six, so that a default
// limit can be told from no limit.
TEST_F(AssistantLook, RecentAndForgetCommands) {
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.handle().manage(command::DbPath{db_.path()}));
    grant("ada");
    vision_.reply = ollama::ImageDescription{.text = "SUMMARY: \"a\"", .model = "eye"};
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(look::look(*conn_, "ada", capturer_, vision_, kNow + i));
    // Gives -1 when the command fails, so the last expectation below means that a negative limit
    // is rejected, not that a count was returned.
    const auto listed = [&](nlohmann::json args) {
        auto answer = harness.call("vision_recent", std::move(args));
        return answer ? static_cast<int>(answer->size()) : -1;
    };
    // A missing limit and a null one both mean six; 100 returns all eight stored, and 0 is a valid
    // request for none.
    EXPECT_EQ(listed({{"agentId", "ada"}}), 6);
    EXPECT_EQ(listed({{"agentId", "ada"}, {"limit", nullptr}}), 6);
    EXPECT_EQ(listed({{"agentId", "ada"}, {"limit", 100}}), 8);
    EXPECT_EQ(listed({{"agentId", "ada"}, {"limit", 0}}), 0);
    EXPECT_EQ(listed({{"agentId", "nobody"}}), 0);
    EXPECT_EQ(listed({{"agentId", "ada"}, {"limit", -1}}), -1);

    // The second call finds nothing left to delete and must still succeed, so forgetting can be
    // repeated. Besides the observations it removes the agent's activity row, as the stage "none"
    // below shows.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(testing::show(harness.call("vision_forget", nlohmann::json{{"agentId", "ada"}})),
                  "resolved null");
    EXPECT_EQ(listed({{"agentId", "ada"}}), 0);
    EXPECT_EQ(stage_of("ada"), "none");
    EXPECT_EQ(count("agent_observations"), 0);
}

}  // namespace
}  // namespace kyv::vision
