#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/store.hpp"
#include "agents/turn.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace kyv::agents::store {
namespace {

TEST(PutTrait, NormalisesNameAndValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string_view name;
        double value;
        std::string_view key;
        double stored;
    } cases[] = {
        {"  Energy ", 0.55, "energy", 0.55},    {"energy", nan, "energy", 0.5},
        {"energy", inf, "energy", 0.5},         {"energy", -inf, "energy", 0.5},
        {"energy", 1.7, "energy", 1.0},         {"energy", -0.2, "energy", 0.0},
        {"\u00a0ÉLAN\u2003", 0.3, "élan", 0.3},  // Unicode blanks and lower-casing
    };
    for (const auto& c : cases) {
        const Personality map = put_trait({}, c.name, c.value);
        ASSERT_EQ(map.size(), 1u) << c.name;
        EXPECT_EQ(map.begin()->first, c.key);
        EXPECT_EQ(map.begin()->second, c.stored) << c.name;
    }
    EXPECT_TRUE(put_trait({}, " \t ", 0.4).empty());

    // Names that differ only in case or blanks are one trait; the last wins.
    const Personality map = put_trait(put_trait({}, "Humor", 0.2), " humor", 0.9);
    EXPECT_EQ(map, (Personality{{"humor", 0.9}}));
    EXPECT_EQ(turn::trait_value(map, " HUMOR "), 0.9);
    EXPECT_EQ(turn::trait_value(map, "warmth"), std::nullopt);
}

TEST(NewRecord, TrimsAndCutsNameAndRoleByCharacters) {
    std::string long_name;
    for (int i = 0; i < 70; ++i) long_name += "é";  // two bytes each
    const Agent record = new_record("  " + long_name + "  ", "  planner \n");
    EXPECT_EQ(record.name.size(), 120u);  // 60 characters
    EXPECT_EQ(record.role, "planner");
    EXPECT_EQ(record.id.size(), 32u);
    EXPECT_EQ(record.status, AgentStatus::Idle);
    EXPECT_TRUE(record.personality.empty() && record.goals.empty() && record.grants.empty());
    EXPECT_EQ(record.archetype, std::nullopt);
    EXPECT_EQ(record.created_at, 0);
    EXPECT_NE(new_record("a", "b").id, record.id);
}

TEST(SetPersonality, ReplacesTheMapAndDerivesTheArchetype) {
    Agent record = new_record("Ada", "Writer");
    record.personality = {{"sarcasm", 1.0}};
    record = set_personality(record, {{"expressiveness", 0.7},
                                      {"verbosity", 0.75},
                                      {"warmth", 0.75},
                                      {"formality", 0.45},
                                      {"technicality", 0.15},
                                      {"directness", 0.3}});
    EXPECT_FALSE(record.personality.contains("sarcasm"));
    EXPECT_EQ(record.archetype, AgentRole::Writer);
    EXPECT_EQ(set_personality(record, {}).archetype, std::nullopt);
}

TEST(RankedTraits, HighestFirstTiesInNameOrder) {
    const auto ranked =
        ranked_traits({{"warmth", 0.5}, {"energy", 0.9}, {"humor", 0.5}, {"apt", 0.1}});
    std::string order;
    for (const auto& [name, value] : ranked) order += name + " ";
    EXPECT_EQ(order, "energy humor warmth apt ");
}

TEST(StoredEncoding, DecodesLeniently) {
    EXPECT_EQ(decode_personality(R"({"Warmth ":1.7,"humor":-0.2})"),
              (Personality{{"humor", 0.0}, {"warmth", 1.0}}));
    EXPECT_EQ(decode_personality(R"({"warmth":0.5,"humor":"high"})"), Personality{});
    EXPECT_EQ(decode_personality(R"([0.5])"), Personality{});
    EXPECT_EQ(decode_personality(R"("warmth")"), Personality{});
    EXPECT_EQ(decode_personality(R"({"warmth":0.5)"), Personality{});
    EXPECT_EQ(decode_personality(""), Personality{});

    EXPECT_EQ(decode_goals(R"(["ship it","  keep  "])"),
              (std::vector<std::string>{"ship it", "  keep  "}));
    EXPECT_EQ(decode_goals(R"(["ship it",3])"), std::vector<std::string>{});
    EXPECT_EQ(decode_goals(R"({"a":"b"})"), std::vector<std::string>{});

    EXPECT_EQ(decode_grants(R"(["run_tests"])"), std::vector<ToolGrant>{ToolGrant::RunTests});
    EXPECT_EQ(decode_grants(R"(["read_files","deploy"])"), std::vector<ToolGrant>{});
    EXPECT_EQ(decode_grants(R"(["read_files",null])"), std::vector<ToolGrant>{});
    EXPECT_EQ(decode_grants("read_files"), std::vector<ToolGrant>{});

    EXPECT_EQ(decode_status("AWAY"), AgentStatus::Away);
    EXPECT_EQ(decode_status("working"), AgentStatus::Idle);
    EXPECT_EQ(decode_status(""), AgentStatus::Idle);
}

TEST(StoredEncoding, WritesCompactJsonInNameOrder) {
    EXPECT_EQ(encode_personality({{"warmth", 1.0}, {"energy", 0.25}}),
              R"({"energy":0.25,"warmth":1.0})");
    EXPECT_EQ(encode_personality({}), "{}");
    EXPECT_EQ(encode_goals({"a \"quoted\" goal", "é"}), R"(["a \"quoted\" goal","é"])");
    EXPECT_EQ(encode_goals({}), "[]");
    EXPECT_EQ(encode_grants({ToolGrant::ReadGit, ToolGrant::SearchFiles}),
              R"(["read_git","search_files"])");
    EXPECT_EQ(encode_grants({}), "[]");
    // A text that is not UTF-8 is written with a replacement character, not dropped.
    EXPECT_EQ(encode_goals({"ok", "bad\xff"}), "[\"ok\",\"bad\xef\xbf\xbd\"]");
}

// ---- rows of `agents` on a real database file ----

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

std::string schema_of(db::Connection& conn) {
    auto rows = conn.query_all(
        "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master "
        "ORDER BY type, name",
        [](const db::Row& row) { return row.text(0); });
    std::string out;
    for (const std::string& line : rows.value()) out += line + "\n";
    return out;
}

class AgentRows : public ::testing::Test {
  protected:
    // A row written directly, as an older or foreign writer might have left it.
    void put_raw(std::string_view id, std::string_view personality, std::string_view grants,
                 std::string_view status) {
        ASSERT_TRUE(
            conn.execute("INSERT INTO agents (agent_id, name, role, personality, grants, status, "
                         "created_at, updated_at) VALUES (?1, 'Raw', 'tester', ?2, ?3, ?4, 5, 5)",
                         {id, personality, grants, status}));
    }
    Agent must_get(std::string_view id) {
        auto found = get(conn, id);
        EXPECT_TRUE(found && *found) << (found ? "absent" : found.error());
        return found && *found ? **found : Agent{};
    }
    std::int64_t column(std::string_view column_name, std::string_view id) {
        return conn
            .query_one(fmt::format("SELECT {} FROM agents WHERE agent_id = ?1", column_name), {id},
                       [](const db::Row& row) { return row.int64(0); })
            .value();
    }

    kyv::testing::SchemaDb tmp;
    db::Connection conn = tmp.connect();
};

// The start's install pass runs the agents schema on every start.
TEST_F(AgentRows, InstallingTheSchemaAgainChangesNothing) {
    const std::string first = schema_of(conn);
    EXPECT_NE(first.find("state_since INTEGER NOT NULL DEFAULT 0"), std::string::npos);
    EXPECT_NE(first.find("recipient_kind TEXT NOT NULL DEFAULT 'AGENT'"), std::string::npos);
    EXPECT_NE(first.find("assigned_team TEXT"), std::string::npos);
    ASSERT_TRUE(db::schema::install_agents_schema(conn));
    auto other = tmp.connect();
    ASSERT_TRUE(db::schema::install_agents_schema(other));
    EXPECT_EQ(schema_of(conn), first);
}

// A row an older build stored without state_since gets its created_at at the
// next start; one whose status began later keeps it.
TEST_F(AgentRows, InstallingTheSchemaBackfillsStateSince) {
    ASSERT_TRUE(conn.exec_batch(
        "INSERT INTO agents (agent_id, name, role, created_at, updated_at, state_since) VALUES"
        " ('old', 'Ada', 'x', 100, 150, 0), ('moved', 'Bex', 'y', 200, 250, 300)"));
    ASSERT_TRUE(db::schema::install_agents_schema(conn));
    EXPECT_EQ(state_since(conn, "old").value(), 100);
    EXPECT_EQ(state_since(conn, "moved").value(), 300);
}

// A table of a build from before the late columns, adopted by the migrations.
TEST(AgentSchema, UpgradesALegacyAgentsTable) {
    kyv::testing::TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch(
        "CREATE TABLE agents (agent_id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL,"
        " description TEXT NOT NULL DEFAULT '', personality TEXT NOT NULL DEFAULT '{}',"
        " instructions TEXT NOT NULL DEFAULT '', goals TEXT NOT NULL DEFAULT '[]',"
        " grants TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'IDLE',"
        " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "INSERT INTO agents (agent_id, name, role, created_at, updated_at) VALUES"
        " ('a', 'Ada', 'x', 100, 150), ('b', 'Bex', 'y', 200, 250);"));
    ASSERT_TRUE(db::migrations::run(conn, tmp.path()));
    EXPECT_EQ(state_since(conn, "a").value(), 100);
    EXPECT_EQ(state_since(conn, "b").value(), 200);
    auto all = list_all(conn);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "Ada");
    EXPECT_EQ((*all)[0].archived_at, std::nullopt);
    EXPECT_EQ(list(conn).value().size(), 2u);
}

TEST_F(AgentRows, DecodesStoredTextsLeniently) {
    put_raw("status-lower", "{}", "[]", "working");
    put_raw("status-empty", "{}", "[]", "");
    put_raw("status-away", "{}", "[]", "AWAY");
    EXPECT_EQ(must_get("status-lower").status, AgentStatus::Idle);
    EXPECT_EQ(must_get("status-empty").status, AgentStatus::Idle);
    EXPECT_EQ(must_get("status-away").status, AgentStatus::Away);

    put_raw("clamped", R"({"Warmth ":1.7,"humor":-0.2})", "[]", "IDLE");
    EXPECT_EQ(must_get("clamped").personality, (Personality{{"humor", 0.0}, {"warmth", 1.0}}));
    for (std::string_view bad : {R"([0.5])", R"({"warmth":"high"})", R"("warmth")", "{"}) {
        put_raw(bad, bad, "[]", "IDLE");
        const Agent agent = must_get(bad);
        EXPECT_TRUE(agent.personality.empty()) << bad;
        EXPECT_EQ(agent.archetype, std::nullopt) << bad;
    }

    put_raw("one-grant", "{}", R"(["run_tests"])", "IDLE");
    EXPECT_EQ(must_get("one-grant").grants, std::vector<ToolGrant>{ToolGrant::RunTests});

    // An unknown grant drops the list; writing the record back stores "[]".
    put_raw("deploy", "{}", R"(["read_files","deploy"])", "IDLE");
    const Agent deploy = must_get("deploy");
    EXPECT_TRUE(deploy.grants.empty());
    ASSERT_TRUE(update(conn, deploy));
    EXPECT_EQ(conn.query_one("SELECT grants FROM agents WHERE agent_id = 'deploy'",
                             [](const db::Row& row) { return row.text(0); })
                  .value(),
              "[]");
}

TEST_F(AgentRows, AValueOfTheWrongTypeFailsTheRead) {
    put_raw("ok", "{}", "[]", "IDLE");
    put_raw("bad", "{}", "[]", "IDLE");
    ASSERT_TRUE(conn.execute("UPDATE agents SET created_at = 'soon' WHERE agent_id = 'bad'"));
    EXPECT_EQ(get(conn, "bad").error(), "Invalid column type Text at index: 9, name: created_at");
    EXPECT_EQ(list(conn).error(), "Invalid column type Text at index: 9, name: created_at");
    EXPECT_TRUE(get(conn, "ok").value());
}

TEST_F(AgentRows, InsertGeneratesANameOnlyForABlankOne) {
    Agent blank = new_record("   ", "Research lead");
    blank.id = kId;
    const std::int64_t before = util::now_ms();
    const Agent stored = insert(conn, blank).value();
    EXPECT_EQ(stored.name, "Pruitt");
    EXPECT_EQ(stored.personality.size(), 6u);
    EXPECT_EQ(stored.archetype, AgentRole::Researcher);
    EXPECT_GE(stored.created_at, before);
    EXPECT_EQ(stored.updated_at, stored.created_at);
    EXPECT_EQ(must_get(kId), stored);

    // Given names are kept as they are, duplicates included.
    const Agent ada1 = insert(conn, new_record("Ada", "Writer")).value();
    const Agent ada2 = insert(conn, new_record("Ada", "Writer")).value();
    EXPECT_EQ(ada1.name, "Ada");
    EXPECT_EQ(ada2.name, "Ada");
    EXPECT_NE(ada1.id, ada2.id);
    EXPECT_TRUE(ada1.personality.empty());

    Agent again = new_record("Ada", "Writer");
    again.id = ada1.id;
    EXPECT_EQ(insert(conn, again).error(), "UNIQUE constraint failed: agents.agent_id");
}

TEST_F(AgentRows, ArchivedAgentsKeepTheirNameTaken) {
    const Agent pruitt = insert(conn, new_record("Pruitt", "Research lead")).value();
    EXPECT_TRUE(set_archived(conn, pruitt.id, true).value());
    EXPECT_TRUE(list(conn).value().empty());
    ASSERT_EQ(list_all(conn).value().size(), 1u);
    EXPECT_TRUE(must_get(pruitt.id).archived_at.has_value());

    Agent blank = new_record("", "Research lead");
    blank.id = kId;
    EXPECT_EQ(insert(conn, blank).value().name, "Quill");  // the next pool name after Pruitt

    EXPECT_TRUE(set_archived(conn, pruitt.id, false).value());
    EXPECT_EQ(must_get(pruitt.id).archived_at, std::nullopt);
    EXPECT_EQ(list(conn).value().size(), 2u);
    EXPECT_FALSE(set_archived(conn, "missing", true).value());
}

TEST_F(AgentRows, ListsOldestFirst) {
    for (const char* name : {"Cleo", "Ada", "Bex"})
        ASSERT_TRUE(insert(conn, new_record(name, "r")));
    ASSERT_TRUE(
        conn.execute("UPDATE agents SET created_at = CASE name WHEN 'Ada' THEN 1 WHEN 'Bex' "
                     "THEN 2 ELSE 3 END"));
    const std::vector<Agent> agents = list(conn).value();
    std::string order;
    for (const Agent& agent : agents) order += agent.name + " ";
    EXPECT_EQ(order, "Ada Bex Cleo ");
}

TEST_F(AgentRows, StateSinceMovesOnlyWithARealStatusChange) {
    const Agent agent = insert(conn, new_record("Ada", "Writer")).value();
    EXPECT_EQ(state_since(conn, agent.id).value(), agent.created_at);

    ASSERT_TRUE(conn.execute("UPDATE agents SET state_since = 1, updated_at = 1"));
    const std::int64_t before = util::now_ms();
    ASSERT_TRUE(set_status(conn, agent.id, AgentStatus::Working));
    EXPECT_GE(state_since(conn, agent.id).value(), before);
    EXPECT_EQ(must_get(agent.id).status, AgentStatus::Working);

    ASSERT_TRUE(conn.execute("UPDATE agents SET state_since = 1, updated_at = 1"));
    ASSERT_TRUE(set_status(conn, agent.id, AgentStatus::Working));
    EXPECT_EQ(state_since(conn, agent.id).value(), 1);
    EXPECT_GE(column("updated_at", agent.id), before);
}

TEST_F(AgentRows, UpdateWritesTheEditableColumnsOnly) {
    const Agent stored = insert(conn, new_record("Ada", "Writer")).value();
    ASSERT_TRUE(set_archived(conn, stored.id, true).value());
    ASSERT_TRUE(conn.execute("UPDATE agents SET created_at = 7, updated_at = 8, state_since = 9"));

    Agent edited = must_get(stored.id);
    edited.name = "Ada Lovelace";
    edited.description = "counts";
    edited.instructions = "be exact";
    edited.goals = {"engine"};
    edited.personality = {{"warmth", 0.75}};
    edited.status = AgentStatus::Away;
    const std::int64_t archived_at = *edited.archived_at;
    ASSERT_TRUE(update(conn, edited));
    EXPECT_EQ(edited.updated_at, 8);  // the record passed in is not modified

    const Agent reread = must_get(stored.id);
    EXPECT_EQ(reread.name, "Ada Lovelace");
    EXPECT_EQ(reread.goals, std::vector<std::string>{"engine"});
    EXPECT_EQ(reread.personality, edited.personality);
    EXPECT_EQ(reread.status, AgentStatus::Away);
    EXPECT_EQ(reread.created_at, 7);
    EXPECT_GT(reread.updated_at, 8);
    EXPECT_EQ(reread.archived_at, archived_at);
    EXPECT_EQ(state_since(conn, stored.id).value(), 9);
}

TEST_F(AgentRows, MissingRowsAreAbsentOrTheNoRowError) {
    Agent ghost = new_record("Ghost", "none");
    EXPECT_EQ(update(conn, ghost).error(), "Query returned no rows");
    EXPECT_EQ(set_status(conn, ghost.id, AgentStatus::Working).error(), "Query returned no rows");
    EXPECT_EQ(get(conn, ghost.id).value(), std::nullopt);
    EXPECT_EQ(state_since(conn, ghost.id).value(), std::nullopt);
    EXPECT_FALSE(set_archived(conn, ghost.id, false).value());
}

}  // namespace
}  // namespace kyv::agents::store
