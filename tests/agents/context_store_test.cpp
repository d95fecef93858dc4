/*
 * Checks how an agent's sessions, turns, checkpoints and memories are stored and then gathered
 * into one context, against a real database with the full schema. The first tests write rows and
 * read them back through the context functions, including stale sessions, malformed lists and
 * unknown agents. The later ones look at which memories load() picks and in what order: CRITICAL
 * ones first, then those relevant to the text, 24 at most. A slow reference selection, written out
 * step by step, is compared with load() on ten thousand memories, with the same time given to both
 * because scores depend on it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/context.hpp"
#include "agents/memory_rank.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_db.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::agents::context {
namespace {

class ContextStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stored record is kept because the tests need its id to own their rows.
        agent = store::insert(conn, store::new_record("Ada", "helper")).value();
    }

    // A table name cannot be a bound parameter, so it is formatted into the statement; pass fixed
    // names only.
    std::int64_t rows(std::string_view table) {
        return conn
            .query_one(fmt::format("SELECT COUNT(*) FROM {}", table),
                       [](const db::Row& r) { return r.int64(0); })
            .value();
    }

    // An empty agent_id stands for the fixture's agent, so just the tests about other agents need
    // to name one.
    void add_memory(std::string content, Importance importance, std::string agent_id = "") {
        NewMemory input;
        input.agent_id = agent_id.empty() ? agent.id : agent_id;
        input.content = std::move(content);
        input.importance = importance;
        input.confidence = 0.7;
        ASSERT_TRUE(memory::insert(conn, std::move(input)));
    }

    // The lists are passed as raw column text, which lets a test store something that is not a
    // JSON array. Pending is always empty, decisions always hold "x", and the task is NULL.
    void add_checkpoint(std::string_view id, std::int64_t created_at, std::string_view completed,
                        std::string_view blockers) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_checkpoints (checkpoint_id, agent_id, task_id, objective, "
            "current_state, completed, pending, blockers, decisions, next_action, created_at) "
            "VALUES (?1, ?2, NULL, 'ship', 'halfway', ?3, '[]', ?4, '[\"x\"]', 'test', ?5)",
            {id, agent.id, completed, blockers, created_at}));
    }

    kyv::testing::SchemaDb db;
    // Declared after db, so the connection closes before the database fixture is torn down.
    db::Connection conn = db.connect();
    Agent agent;
};

TEST_F(ContextStoreTest, FirstTurnCreatesTheSessionAndLaterTurnsReuseIt) {
    // Taken before the session is made; together with the clock read at the end it brackets the
    // stored creation time without relying on an exact value.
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
    // Leading spaces, carriage returns and 500 lines would reveal trimming, newline conversion or
    // a length limit, as the content is compared in full below.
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
    // The session id exists, but the agent has no session of its own, so the pair is refused.
    EXPECT_EQ(append_turn(conn, {session.session_id, "nobody"}, {"agent", "hi"}).error(),
              "Query returned no rows");
    // Neither refused turn left a row behind.
    EXPECT_EQ(rows("agent_context_turns"), 1);
}

TEST_F(ContextStoreTest, NewestCheckpointWinsAndMalformedListsReadEmpty) {
    // Having no checkpoint is a normal result, an empty optional, and not an error.
    EXPECT_FALSE(latest_checkpoint(conn, agent.id).value().has_value());
    add_checkpoint("older", 5, "[]", "[]");
    add_checkpoint("first-twin", 9, "[]", "[]");
    // Both twins have the time 9, and the one inserted last wins. Its blockers are not JSON, and
    // they read as an empty list while the rest of the checkpoint stays usable.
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
    // Thirty CRITICAL memories exceed the limit of 24, so "tea time" finds no room although it
    // matches the text.
    for (int i = 0; i < 30; ++i)
        add_memory("critical tea " + std::to_string(i), Importance::Critical);
    add_memory("tea time", Importance::High);
    // Asks for up to 200 memories so that all of them are listed; the first 24 ids then give the
    // order that load() has to keep.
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
    add_memory("garden roses", Importance::Critical);
    add_memory("garden tools", Importance::High);
    add_memory("garden gossip", Importance::Ephemeral);
    add_memory("unrelated", Importance::High);
    add_memory("garden of another agent", Importance::High, "someone-else");

    auto contents = [](const AgentContext& c) {
        std::vector<std::string> out;
        for (const auto& m : c.memories) out.push_back(m.content);
        return out;
    };
    // "Garden?" matches in spite of its capital and question mark. The roses match too but appear
    // once, as they are already in as CRITICAL. The gossip is EPHEMERAL, "unrelated" shares no
    // word, and the last one belongs to someone else.
    EXPECT_EQ(contents(load(conn, agent.id, "Garden?").value()),
              (std::vector<std::string>{"garden roses", "garden tools"}));
    // With blank text, an ideographic space included, the relevance step adds nothing and the
    // CRITICAL memory stands alone.
    EXPECT_EQ(contents(load(conn, agent.id, " \u3000\n").value()),
              std::vector<std::string>{"garden roses"});
}

TEST_F(ContextStoreTest, LoadReadsArchivedAgentsAndRefusesUnknownOnes) {
    add_checkpoint("cp", 1, "[]", "[]");
    // Archiving does not hide an agent from load(): its record and checkpoint still come back.
    ASSERT_TRUE(store::set_archived(conn, agent.id, true).value());
    const auto context = load(conn, agent.id, "").value();
    EXPECT_EQ(context.agent.id, agent.id);
    EXPECT_EQ(context.agent.name, "Ada");
    ASSERT_TRUE(context.checkpoint.has_value());
    EXPECT_EQ(context.checkpoint->checkpoint_id, "cp");
    EXPECT_EQ(load(conn, "nobody", "").error(), "Query returned no rows");
}

// The listing by brute force, as its steps are written: every visible row in
// the order the listing's statement reads them, scored, sorted stably (score,
// then newest), cut to `limit`.
std::vector<Memory> listed_by_brute_force(db::Connection& conn, std::string_view agent_id,
                                          const std::optional<std::string>& text, std::size_t limit,
                                          std::int64_t now) {
    // The statement has no ORDER BY on purpose: rows that tie on score and creation time keep this
    // reading order through the stable sort.
    auto rows =
        conn.query_all(
                "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
                "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
                "created_at, updated_at, access_count, last_accessed FROM agent_memories"
                " WHERE (agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL'))"
                " AND superseded_by IS NULL",
                {agent_id}, memory::read_row)
            .value();
    const auto words = text ? memory::query_words(*text) : std::vector<std::string>();
    std::vector<std::pair<double, Memory>> scored;
    // A memory without a score is left out altogether, which is different from ranking last.
    for (auto& m : rows)
        if (auto s = memory::score(m, words, now)) scored.emplace_back(*s, std::move(m));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.created_at > b.second.created_at;
    });
    std::vector<Memory> out;
    for (auto& [score, m] : scored) {
        if (out.size() == limit) break;
        out.push_back(std::move(m));
    }
    return out;
}

// The context's memories as two separate listings give them: the CRITICAL
// ones among the first 200 without a text, then the relevant ones.
std::vector<std::string> context_ids_by_two_listings(db::Connection& conn,
                                                     std::string_view agent_id,
                                                     std::string_view text, std::int64_t now) {
    std::vector<std::string> ids;
    // The cut to 200 comes before the filter on importance, so a CRITICAL memory ranked 201st is
    // not picked, even when fewer than 24 were found.
    for (const auto& m : listed_by_brute_force(conn, agent_id, std::nullopt, 200, now))
        if (m.importance == Importance::Critical) ids.push_back(m.id);
    if (!text::is_blank(text)) {
        // This listing is cut to 24 before repeats and EPHEMERAL ones are skipped. Skipped places
        // are not refilled, so the result may hold fewer than 24 ids although more memories match.
        for (const auto& m : listed_by_brute_force(conn, agent_id, std::string(text), 24, now)) {
            if (ids.size() >= 24) break;
            if (m.importance == Importance::Ephemeral ||
                std::find(ids.begin(), ids.end(), m.id) != ids.end())
                continue;
            ids.push_back(m.id);
        }
    }
    // The first loop can collect up to 200 ids, so the limit has to be applied here as well.
    if (ids.size() > 24) ids.resize(24);
    return ids;
}

TEST(ContextLoad, OnePassGivesWhatTwoListingsGiveOnTenThousandMixedMemories) {
    kyv::testing::SchemaDb db;
    auto conn = db.connect();
    const std::int64_t now = util::now_ms();
    kyv::testing::seed_memories(conn, "ada", 10'000, now);
    // The record's id is set to the one that the seeded memories belong to; a different id would
    // leave load() with an agent that does not own them.
    ASSERT_TRUE(store::insert(conn, [] {
        auto record = store::new_record("Ada", "helper");
        record.id = "ada";
        return record;
    }()));

    const std::string_view texts[] = {
        "", "Meetings in the garden?", "Straße café naïve", "what is the", "zebra", "tea",
    };
    // First with many CRITICAL memories, where non-critical ones of a high
    // confidence still push some out of the first 200; then with few, so that
    // the relevant ones fill the rest.
    for (const char* round : {"many critical", "few critical"}) {
        for (std::string_view text : texts) {
            // The same now goes to load() and to the reference. Two clock readings could score the
            // memories differently and change their order.
            const auto context = load(conn, "ada", text, now);
            ASSERT_TRUE(context) << context.error();
            std::vector<std::string> ids;
            for (const auto& m : context->memories) ids.push_back(m.id);
            EXPECT_EQ(ids, context_ids_by_two_listings(conn, "ada", text, now))
                << round << ", text \"" << text << '"';
            // Two empty lists would compare equal, so this makes sure that the comparison above
            // had something to compare.
            EXPECT_FALSE(ids.empty()) << round << ", text \"" << text << '"';
        }
        // Prepares the second round by turning CRITICAL memories into HIGH unless their rowid
        // divides by 150: row 300 would keep its rank, row 301 would lose it. Running it again
        // after the last round changes nothing more.
        ASSERT_TRUE(
            conn.execute("UPDATE agent_memories SET importance = 'HIGH' "
                         "WHERE importance = 'CRITICAL' AND rowid % 150 <> 0"));
    }
}

TEST(ContextLoad, ListingsReadTogetherMustSelectTheSameRows) {
    kyv::testing::SchemaDb db;
    auto conn = db.connect();
    auto mine = MemoryQuery::for_agent("ada");
    auto theirs = MemoryQuery::for_agent("bob");
    auto relationships = mine;
    relationships.memory_class = MemoryClass::Relationship;
    // Each of these differs from mine in one respect, the agent or the class, and either is enough
    // for a refusal. Sharing one pass over the rows would give at least one listing the wrong
    // ones.
    for (const auto& other : {theirs, relationships}) {
        const MemoryQuery pair[] = {mine, other};
        EXPECT_EQ(memory::list_together(conn, pair).error(),
                  "listings read together must select the same rows");
    }
}

}  // namespace
}  // namespace kyv::agents::context
