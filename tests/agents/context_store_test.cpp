#include <gtest/gtest.h>

#include "agents/context.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace kyv::agents::context {
namespace {

class ContextStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store::ensure_schema(conn));
        agent = store::insert(conn, store::new_record("Ada", "helper")).value();
    }

    std::int64_t rows(std::string_view table) {
        return conn
            .query_one(fmt::format("SELECT COUNT(*) FROM {}", table),
                       [](const db::Row& r) { return r.int64(0); })
            .value();
    }

    void add_memory(std::string content, Importance importance, std::string agent_id = "") {
        NewMemory input;
        input.agent_id = agent_id.empty() ? agent.id : agent_id;
        input.content = std::move(content);
        input.importance = importance;
        input.confidence = 0.7;
        ASSERT_TRUE(memory::insert(conn, std::move(input)));
    }

    void add_checkpoint(std::string_view id, std::int64_t created_at, std::string_view completed,
                        std::string_view blockers) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_checkpoints (checkpoint_id, agent_id, task_id, objective, "
            "current_state, completed, pending, blockers, decisions, next_action, created_at) "
            "VALUES (?1, ?2, NULL, 'ship', 'halfway', ?3, '[]', ?4, '[\"x\"]', 'test', ?5)",
            {id, agent.id, completed, blockers, created_at}));
    }

    testing::TempDb db;
    db::Connection conn = db.connect();
    Agent agent;
};

TEST_F(ContextStoreTest, FirstTurnCreatesTheSessionAndLaterTurnsReuseIt) {
    const std::int64_t before = util::now_ms();
    const auto first = open_session(conn, agent.id).value();
    const auto second = open_session(conn, agent.id).value();
    EXPECT_EQ(first.session_id, second.session_id);
    EXPECT_EQ(first.agent_id, agent.id);
    EXPECT_EQ(rows("agent_context_sessions"), 1);
    const auto created = conn.query_one("SELECT created_at FROM agent_context_sessions",
                                        [](const db::Row& r) { return r.int64(0); });
    EXPECT_GE(created.value(), before);
    EXPECT_LE(created.value(), util::now_ms());
}

TEST_F(ContextStoreTest, TurnsAreStoredWholeOnTheNewestSessionOnly) {
    const auto session = open_session(conn, agent.id).value();
    std::string long_text;
    for (int i = 0; i < 500; ++i) long_text += "  line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(append_turn(conn, session, {"user", long_text}));
    const auto stored =
        conn.query_one("SELECT session_id, agent_id, role, content FROM agent_context_turns",
                       [](const db::Row& r) {
                           return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3);
                       });
    EXPECT_EQ(stored.value(), session.session_id + "|" + agent.id + "|user|" + long_text);

    // A newer session makes the old one stale; an agent without sessions has none current.
    ASSERT_TRUE(
        conn.execute("INSERT INTO agent_context_sessions (session_id, agent_id, created_at) VALUES "
                     "('newer', ?1, ?2)",
                     {agent.id, util::now_ms() + 1000}));
    EXPECT_EQ(append_turn(conn, session, {"agent", "hi"}).error(), "Query returned no rows");
    EXPECT_EQ(append_turn(conn, {session.session_id, "nobody"}, {"agent", "hi"}).error(),
              "Query returned no rows");
    EXPECT_EQ(rows("agent_context_turns"), 1);
}

TEST_F(ContextStoreTest, NewestCheckpointWinsAndMalformedListsReadEmpty) {
    EXPECT_FALSE(latest_checkpoint(conn, agent.id).value().has_value());
    add_checkpoint("older", 5, "[]", "[]");
    add_checkpoint("first-twin", 9, "[]", "[]");
    add_checkpoint("second-twin", 9, R"(["a","b"])", "not an array");
    const auto cp = latest_checkpoint(conn, agent.id).value();
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->checkpoint_id, "second-twin");
    EXPECT_EQ(cp->completed, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(cp->blockers.empty());
    EXPECT_EQ(cp->decisions, std::vector<std::string>{"x"});
    EXPECT_EQ(cp->objective, "ship");
    EXPECT_EQ(cp->current_state, "halfway");
    EXPECT_EQ(cp->next_action, "test");
    EXPECT_FALSE(cp->task_id.has_value());
    EXPECT_EQ(cp->created_at, 9);
}

TEST_F(ContextStoreTest, DatabasePathIsTheConnectionsFile) {
    EXPECT_EQ(std::filesystem::path(database_path(conn).value()), db.path());
}

TEST_F(ContextStoreTest, LoadKeepsTheFirstTwentyFourCriticalMemoriesAndNothingElse) {
    for (int i = 0; i < 30; ++i)
        add_memory("critical tea " + std::to_string(i), Importance::CRITICAL);
    add_memory("tea time", Importance::HIGH);
    const auto listed = memory::list(conn, [&] {
        auto q = MemoryQuery::for_agent(agent.id);
        q.limit = 200;
        return q;
    }());
    const auto context = load(conn, agent.id, "tea").value();
    ASSERT_EQ(context.memories.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(context.memories[i].id, listed.value()[i].id);
}

TEST_F(ContextStoreTest, LoadPutsCriticalFirstThenRelevantWithoutEphemeralOrRepeats) {
    add_memory("garden roses", Importance::CRITICAL);
    add_memory("garden tools", Importance::HIGH);
    add_memory("garden gossip", Importance::EPHEMERAL);
    add_memory("unrelated", Importance::HIGH);
    add_memory("garden of another agent", Importance::HIGH, "someone-else");

    auto contents = [](const AgentContext& c) {
        std::vector<std::string> out;
        for (const auto& m : c.memories) out.push_back(m.content);
        return out;
    };
    EXPECT_EQ(contents(load(conn, agent.id, "Garden?").value()),
              (std::vector<std::string>{"garden roses", "garden tools"}));
    EXPECT_EQ(contents(load(conn, agent.id, " \u3000\n").value()),
              std::vector<std::string>{"garden roses"});
}

TEST_F(ContextStoreTest, LoadReadsArchivedAgentsAndRefusesUnknownOnes) {
    add_checkpoint("cp", 1, "[]", "[]");
    ASSERT_TRUE(store::set_archived(conn, agent.id, true).value());
    const auto context = load(conn, agent.id, "").value();
    EXPECT_EQ(context.agent.id, agent.id);
    EXPECT_EQ(context.agent.name, "Ada");
    ASSERT_TRUE(context.checkpoint.has_value());
    EXPECT_EQ(context.checkpoint->checkpoint_id, "cp");
    EXPECT_EQ(load(conn, "nobody", "").error(), "Query returned no rows");
}

}  // namespace
}  // namespace kyv::agents::context
