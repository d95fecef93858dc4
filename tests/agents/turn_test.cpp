// The conversational turn against the fake model server on a real database:
// what each way out of a turn returns, stores, leaves as the agent's status
// and does with the model lease; the request the model receives; and the pure
// helpers that clean the reply and shape the prompt.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agents/lease.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "agents/turn.hpp"
#include "collab/stores.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "reasoning/ollama.hpp"

namespace kyv::agents {
namespace {

using namespace std::chrono_literals;
using kyv::testing::FakeModelServer;
using kyv::testing::Reply;
using reasoning::StreamChunk;

constexpr const char* kModel = "qwen3:14b";
const std::string kNoAnswer =
    "the model used all 1600 tokens on hidden reasoning and never answered";

// One line of a streamed reply.
std::string line(std::string_view response, std::string_view thinking = "") {
    nlohmann::json j = {{"model", kModel}, {"response", response}, {"done", false}};
    if (!thinking.empty()) j["thinking"] = thinking;
    return j.dump();
}

// The final line: 5 tokens in half a second.
std::string done_line(std::string_view response = "") {
    return nlohmann::json{{"model", kModel}, {"response", response},       {"done", true},
                          {"eval_count", 5}, {"eval_duration", 500000000}, {"prompt_eval_count", 9}}
        .dump();
}

class TurnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.set_installed({{kModel}});
        Agent record = store::new_record("Ada", "Analyst");
        record.instructions = "Be exact.";
        Personality traits;
        for (const auto& [name, value] : {std::pair<const char*, double>{"directness", 0.6},
                                          {"verbosity", 0.2},
                                          {"formality", 0.9},
                                          {"humor", 0.65},
                                          {"confidence", 0.3}})
            traits = store::put_trait(std::move(traits), name, value);
        agent = store::insert(stores.agents,
                              store::set_personality(std::move(record), std::move(traits)))
                    .value();
        ASSERT_TRUE(
            memory::insert(stores.agents, NewMemory{.agent_id = agent.id,
                                                    .content = "The operator is called Sam.",
                                                    .memory_class = MemoryClass::Semantic,
                                                    .importance = Importance::Critical,
                                                    .confidence = 1.0}));
    }

    // A streamed turn of the agent; the sink's chunks are kept, and the cancel
    // check answers `cancel`.
    Result<TurnOutcome> stream(std::string_view text,
                               const std::function<void(const StreamChunk&)>& also = {}) {
        return turn::say_streaming(
            rt, agent.id, text,
            [&](StreamChunk c) {
                if (also) also(c);
                chunks.push_back(std::move(c));
            },
            [&] { return cancel.load(); });
    }

    static std::string outcome_json(const Result<TurnOutcome>& outcome) {
        return outcome ? nlohmann::ordered_json(*outcome).dump() : "error: " + outcome.error();
    }

    // "role: content" of every stored turn, oldest first.
    std::vector<std::string> turns() {
        return stores.agents
            .query_all("SELECT role, content FROM agent_context_turns ORDER BY rowid",
                       [](const db::Row& r) { return r.text(0) + ": " + r.text(1); })
            .value();
    }

    // The agent's memories other than the one the fixture gave it.
    std::vector<Memory> reply_memories() {
        return stores.agents
            .query_all("SELECT * FROM agent_memories WHERE class = 'EPISODIC' ORDER BY rowid",
                       memory::read_row)
            .value();
    }

    std::string status() {
        return std::string(to_string(store::get(stores.agents, agent.id).value()->status));
    }

    bool lease_free() { return !agents::lease::lease_holder(stores.agents).value().has_value(); }

    std::size_t generate_requests() {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/api/generate";
        return n;
    }

    FakeModelServer server;
    kyv::testing::SchemaDb db;
    collab::AgentStores stores{db.connect(), db.connect(), db.connect()};
    reasoning::ollama::ReasoningClient client =
        reasoning::ollama::new_client(server.endpoint(), kModel, 20s);
    AgentRuntime rt{client, db.connect()};
    Agent agent;
    std::vector<StreamChunk> chunks;
    std::atomic<bool> cancel{false};
};

TEST_F(TurnTest, StreamedTurnSpeaksRecordsAndRemembers) {
    server.script(
        "POST", "/api/generate",
        Reply::ndjson({line("", "Let me see"), line("", "more"), line("<think>aside</think>Hello"),
                       line(" there"), done_line("!")}));

    const auto outcome = stream("  Hi Ada \n");

    EXPECT_EQ(
        outcome_json(outcome),
        R"({"outcome":"SPOKE","text":"Hello there!","model":"qwen3:14b","completionTokens":5,)"
        R"("tokensPerSecond":10.0})");
    // The pieces travel raw; only the outcome's text is cleaned.
    EXPECT_EQ(chunks,
              (std::vector<StreamChunk>{
                  StreamChunk::thinking(), StreamChunk::response("<think>aside</think>Hello"),
                  StreamChunk::response(" there"), StreamChunk::response("!")}));
    EXPECT_EQ(turns(), (std::vector<std::string>{"user: Hi Ada", "agent: Hello there!"}));
    const auto memories = reply_memories();
    ASSERT_EQ(memories.size(), 1U);
    EXPECT_EQ(nlohmann::ordered_json(memories[0]).dump(),
              fmt::format(
                  R"({{"id":"{}","agentId":"{}","class":"EPISODIC","content":"Hello there!",)"
                  R"("importance":"NORMAL","provenance":"AGENTOBSERVATION","visibility":"PRIVATE",)"
                  R"("confidence":0.6,"tags":[],"taskId":null,"relatedAgent":null,"pinned":false,)"
                  R"("supersededBy":null,"contradicts":[],"createdAt":{},"updatedAt":{},)"
                  R"("accessCount":0,"lastAccessed":0}})",
                  memories[0].id, agent.id, memories[0].created_at, memories[0].updated_at));
    EXPECT_EQ(status(), "WORKING");
    EXPECT_TRUE(lease_free());
}

// The request the model receives, through the plain entry point, and a long
// reply: stored whole as a turn, remembered by its first 4000 characters.
TEST_F(TurnTest, PlainTurnSendsTheAgentsVoiceAndKeepsALongReplyWhole) {
    std::string reply;
    for (int i = 0; i < 2500; ++i) reply += "\u00e9\U0001F30D";  // 5000 characters, 15000 bytes
    server.script("POST", "/api/generate",
                  Reply::json(nlohmann::json{{"model", kModel},
                                             {"response", "\n" + reply + " "},
                                             {"done", true},
                                             {"eval_count", 40},
                                             {"eval_duration", 2000000000}}
                                  .dump()));

    const auto outcome = turn::say(rt, agent.id, "\t What do you know? ");

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->text, reply);
    const nlohmann::ordered_json spoke = {{"outcome", "SPOKE"},
                                          {"text", reply},
                                          {"model", kModel},
                                          {"completionTokens", 40},
                                          {"tokensPerSecond", 20.0}};
    EXPECT_EQ(nlohmann::ordered_json(*outcome).dump(), spoke.dump());
    EXPECT_EQ(turns(), (std::vector<std::string>{"user: What do you know?", "agent: " + reply}));
    const auto memories = reply_memories();
    ASSERT_EQ(memories.size(), 1U);
    EXPECT_EQ(memories[0].content,
              reply.substr(0, 2000 * 6));  // 2000 pairs of 2 + 4 bytes: 4000 characters

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, "/api/tags");  // the readiness check comes first
    const std::string system =
        "YOU ARE ADA.\n"
        "ROLE: Analyst\n"
        "MANNER: formality high, humor high, directness high, confidence low, verbosity low\n"
        "INSTRUCTIONS: Be exact.\n"
        "\n"
        "WHAT YOU KNOW:\n"
        "  [semantic] The operator is called Sam.\n"
        "\n\n"
        "HOW TO WRITE\n"
        "Lead with the answer.\n"
        "Keep it short.\n"
        "Write formally.\n"
        "Say plainly when you are unsure.\n"
        "Never claim you verified something you did not.";
    const nlohmann::json body = {{"model", kModel},
                                 {"options", {{"num_predict", 1600}, {"temperature", 0.7F}}},
                                 {"prompt", "What do you know?"},
                                 {"stream", false},
                                 {"system", system}};
    EXPECT_EQ(requests[1].body, body.dump());
    EXPECT_NE(
        requests[1].body.find(R"("options":{"num_predict":1600,"temperature":0.699999988079071})"),
        std::string::npos);
    EXPECT_EQ(status(), "WORKING");
    EXPECT_TRUE(lease_free());
}

TEST_F(TurnTest, CancelMidStreamKeepsOnlyTheOperatorsWords) {
    server.script("POST", "/api/generate",
                  Reply::ndjson({line("", "hmm"), line("Hel"), line("lo"), line(" never seen")})
                      .then_stall());

    const auto outcome = stream("Hi", [&](const StreamChunk& c) {
        if (c.text == "lo") cancel = true;
    });

    EXPECT_EQ(outcome_json(outcome), R"({"outcome":"CANCELLED"})");
    EXPECT_EQ(chunks,
              (std::vector<StreamChunk>{StreamChunk::thinking(), StreamChunk::response("Hel"),
                                        StreamChunk::response("lo")}));
    EXPECT_EQ(turns(), (std::vector<std::string>{"user: Hi"}));
    EXPECT_TRUE(reply_memories().empty());
    EXPECT_EQ(status(), "WORKING");
    EXPECT_TRUE(lease_free());
}

TEST_F(TurnTest, CancelAfterTheFinalLineStillSpeaks) {
    server.script("POST", "/api/generate", Reply::ndjson({line("Done"), done_line(".")}));

    const auto outcome = stream("Hi", [&](const StreamChunk& c) {
        if (c.text == ".") cancel = true;
    });

    EXPECT_EQ(
        outcome_json(outcome),
        R"({"outcome":"SPOKE","text":"Done.","model":"qwen3:14b","completionTokens":5,"tokensPerSecond":10.0})");
    EXPECT_EQ(turns(), (std::vector<std::string>{"user: Hi", "agent: Done."}));
    EXPECT_EQ(status(), "WORKING");
    EXPECT_TRUE(lease_free());
}

// A generation that fails or says nothing: the operator's words stay, the
// agent is in ERROR, the lease is free.
TEST_F(TurnTest, FailedGenerationsLeaveTheAgentInError) {
    struct Case {
        const char* name;
        Reply reply;
        std::string outcome;
    };
    const std::string url = server.endpoint() + "/api/generate";
    Case cases[] = {
        {"unclosed think block", Reply::ndjson({line("<think>"), line("pondering"), done_line()}),
         R"({"outcome":"NO_ANSWER","reason":")" + kNoAnswer + R"("})"},
        {"connection dropped", Reply::ndjson({line("Hel")}).then_drop(),
         R"({"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: the connection closed before )"
         R"(the reply's body ended ()" +
             url + ")\"}"},
        {"model not installed", Reply::json(R"({"error":"model \"qwen3:14b\" not found"})", 404),
         R"({"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: the runtime returned HTTP 404: )"
         R"(model \"qwen3:14b\" not found"})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stores.agents.execute("DELETE FROM agent_context_turns"));
        server.script("POST", "/api/generate", std::move(c.reply));

        EXPECT_EQ(outcome_json(stream("Hi")), c.outcome);
        EXPECT_EQ(turns(), (std::vector<std::string>{"user: Hi"}));
        EXPECT_TRUE(reply_memories().empty());
        EXPECT_EQ(status(), "ERROR");
        EXPECT_TRUE(lease_free());
    }
}

// Turns that end before they begin write nothing: no turn, no session, no
// status change, no lease taken, no generation asked for.
TEST_F(TurnTest, TurnsThatCannotBeginWriteNothing) {
    ASSERT_TRUE(agents::lease::acquire_lease(stores.agents, "other", 60'000).value());
    EXPECT_EQ(outcome_json(stream("Hi")), R"({"outcome":"MODEL_BUSY","holder":"other"})");
    EXPECT_EQ(outcome_json(turn::say(rt, agent.id, "Hi")),
              R"({"outcome":"MODEL_BUSY","holder":"other"})");
    EXPECT_EQ(agents::lease::lease_holder(stores.agents).value()->holder, "other");
    ASSERT_TRUE(agents::lease::release_lease(stores.agents, "other").value());

    EXPECT_EQ(outcome_json(stream(" \n\t\r\n ")), R"({"outcome":"NOTHING_TO_DO"})");
    EXPECT_EQ(outcome_json(turn::say(rt, agent.id, "")), R"({"outcome":"NOTHING_TO_DO"})");

    kyv::testing::RefusingPort down;
    const auto gone = reasoning::ollama::new_client(down.endpoint(), kModel, 20s);
    AgentRuntime offline{gone, db.connect()};
    EXPECT_EQ(
        outcome_json(turn::say(offline, agent.id, "Hi")),
        fmt::format(R"({{"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: )"
                    R"(could not connect to 127.0.0.1:{}: )"
                    R"(Connection refused"}})",
                    down.port()));
    // A refused endpoint's status reason has no prefix of its own: it gets one.
    const auto remote = reasoning::ollama::new_client("http://192.0.2.1:11434", kModel, 20s);
    AgentRuntime refused{remote, db.connect()};
    EXPECT_EQ(outcome_json(turn::say(refused, agent.id, "Hi")),
              R"({"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: )"
              R"(the reasoning runtime must be local"})");

    EXPECT_EQ(generate_requests(), 0U);
    EXPECT_TRUE(turns().empty());
    EXPECT_EQ(stores.agents
                  .query_one("SELECT COUNT(*) FROM agent_context_sessions",
                             [](const db::Row& r) { return r.int64(0); })
                  .value(),
              0);
    EXPECT_EQ(status(), "IDLE");
    EXPECT_TRUE(lease_free());
}

TEST_F(TurnTest, AnUnknownAgentFailsAfterTakingAndReleasingTheLease) {
    const auto outcome = turn::say(rt, "ghost", "Hi");
    EXPECT_EQ(outcome_json(outcome), "error: Query returned no rows");
    const auto row =
        stores.agents.query_one("SELECT holder IS NULL, acquired_at > 0 FROM agent_model_lease",
                                [](const db::Row& r) { return r.int64(0) + r.int64(1); });
    EXPECT_EQ(row.value(), 2);  // taken, then released
    EXPECT_EQ(generate_requests(), 0U);
    EXPECT_TRUE(turns().empty());
}

TEST(StripThink, RemovesExactBlocksAndTrimsTheEnds) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<think>plan</think>\n\nHello!", "Hello!"},
        {"<think>never closed", ""},
        {"Before <think>never closed", "Before"},
        {"one <think>x</think> two", "one  two"},
        {"Ends here.<think>tail</think>", "Ends here."},
        {"a<think>1</think>b<think>2</think>c", "abc"},
        {"stray </think> stays", "stray </think> stays"},
        {"<Think>case</Think> kept", "<Think>case</Think> kept"},
        {"<think attr>not a tag</think>", "<think attr>not a tag</think>"},
        {"<think>outer <think>inner</think> rest</think>", "rest</think>"},
        {"\u3000 plain \u00a0", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(turn::strip_think(c.in), c.out) << c.in;
}

TEST(StyleDirectives, OneLinePerHeldTraitBetweenTheFixedOnes) {
    const struct {
        Personality traits;
        const char* lines;
    } cases[] = {
        {{}, "HOW TO WRITE\nNever claim you verified something you did not."},
        {{{"directness", 0.6},
          {"verbosity", 0.6},
          {"formality", 0.6},
          {"humor", 0.7},
          {"confidence", 0.6}},
         "HOW TO WRITE\nLead with the answer.\nExplain fully.\nWrite formally.\nA light touch is "
         "fine.\n"
         "State what you conclude.\nNever claim you verified something you did not."},
        {{{"directness", 0.59},
          {"verbosity", 0.1},
          {"formality", 0.0},
          {"humor", 0.65},
          {"confidence", 0.5}},
         "HOW TO WRITE\nGive context before the answer.\nKeep it short.\nWrite plainly, no stiff "
         "openers.\n"
         "Say plainly when you are unsure.\nNever claim you verified something you did not."},
        {{{"warmth", 1.0}, {"humor", 0.9}},
         "HOW TO WRITE\nA light touch is fine.\nNever claim you verified something you did not."},
    };
    for (const auto& c : cases) {
        AgentContext context;
        context.agent.personality = c.traits;
        EXPECT_EQ(turn::style_directives(context), c.lines);
    }
}

TEST(TurnOutcomeJson, TagFirstThenTheVariantsFields) {
    const struct {
        TurnOutcome outcome;
        const char* json;
    } cases[] = {
        {TurnOutcome::spoke("Hi", "m", 3, 1.5),
         R"({"outcome":"SPOKE","text":"Hi","model":"m","completionTokens":3,"tokensPerSecond":1.5})"},
        {TurnOutcome::unavailable("down"), R"({"outcome":"UNAVAILABLE","reason":"down"})"},
        {TurnOutcome::no_answer("quiet"), R"({"outcome":"NO_ANSWER","reason":"quiet"})"},
        {TurnOutcome::model_busy(""), R"({"outcome":"MODEL_BUSY","holder":""})"},
        {TurnOutcome::nothing_to_do(), R"({"outcome":"NOTHING_TO_DO"})"},
        {TurnOutcome::cancelled(), R"({"outcome":"CANCELLED"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(nlohmann::ordered_json(c.outcome).dump(), c.json);
}

}  // namespace
}  // namespace kyv::agents
