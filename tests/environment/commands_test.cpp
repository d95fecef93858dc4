// The capability commands through the dispatcher, as the front end calls
// them, on a database in a temp folder: the catalogue with an agent's grants,
// granting and its refusals in order, revoking, checking without writing,
// the audit listing and the observation indicator.
#include "environment/commands.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::environment::commands {
namespace {

using nlohmann::json;

// Two routes lead to one database file: harness_ runs the commands under test, while conn_ seeds
// rows and reads back what the commands stored.
class CapabilityCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path must be registered before the first call, since the commands take their
        // database from it.
        ASSERT_TRUE(harness_.handle().manage(command::DbPath{db_.path()}));
        auto opened = capability::open(db_.path());
        ASSERT_TRUE(opened) << opened.error();
        conn_.emplace(std::move(*opened));
        add_agent("a1", "Ann");
    }

    // Writes the row by SQL, without going through any command. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void add_agent(const std::string& id, const std::string& name) {
        const auto added = conn_->execute(
            "INSERT INTO agents (agent_id, name, role, created_at, updated_at) "
            "VALUES (?1, ?2, '', 0, 0)",
            {id, name});
        ASSERT_TRUE(added) << added.error();
    }
    // Gives the answer as text: "resolved " and the JSON, or "rejected " and the message. The
    // first prefix is nine characters long, hence the substr(9) wherever a test parses the JSON.
    std::string call(const std::string& command, json args = json::object()) {
        return testing::show(harness_.call(command, std::move(args)));
    }
    // -1 stands for a failed query. No count can equal it, so the caller's comparison fails too.
    std::int64_t count(std::string_view sql) {
        const auto n = conn_->query_one(sql, [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }
    std::int64_t audit_rows() { return count("SELECT count(*) FROM environment_audit"); }

    // Members are destroyed in reverse order, so the connection closes before the harness and the
    // database fixture go.
    testing::SchemaDb db_;
    testing::CommandHarness harness_;
    std::optional<db::Connection> conn_;
};

// The catalogue row of a capability without a grant.
std::string ungranted(const char* word, const char* label, const char* description,
                      const char* risk, bool approval, bool scope, bool implemented) {
    // Doubled braces print as single ones. The tests compare whole answers as text, so the order
    // of the keys here is part of what is checked.
    return fmt::format(
        R"({{"capability":"{}","label":"{}","description":"{}","risk":"{}","needsApproval":{},)"
        R"("requiresScope":{},"implemented":{},"granted":false,"scope":null,"expiresAt":null}})",
        word, label, description, risk, approval, scope, implemented);
}

TEST_F(CapabilityCommandsTest, CatalogueForANewAgent) {
    const std::string rows =
        ungranted("OBSERVE_SCREEN", "See the screen",
                  "Take a still picture of this display, on demand.", "LOW", false, false, true) +
        "," +
        ungranted("INSPECT_WINDOWS", "List windows", "See which applications and windows are open.",
                  "LOW", false, false, true) +
        "," +
        ungranted("READ_FILES", "Read files", "Read files, only inside a folder you name.",
                  "MEDIUM", false, true, true) +
        "," +
        ungranted("RUN_COMMAND", "Run commands", "Run a command. You approve each one.", "HIGH",
                  true, false, true) +
        "," +
        ungranted("CONTROL_INPUT", "Control input", "Move the pointer and type. Not implemented.",
                  "HIGH", true, false, false);
    // Comparing the full text also fixes the order of the rows, which other tests use as indexes.
    EXPECT_EQ(call("env_capabilities", {{"agentId", "a1"}}), "resolved [" + rows + "]");
    // An unknown agent is no error.
    EXPECT_EQ(call("env_capabilities", {{"agentId", "nobody"}}), "resolved [" + rows + "]");
}

TEST_F(CapabilityCommandsTest, GrantsShowInTheCatalogue) {
    EXPECT_EQ(call("env_grant", {{"agentId", "a1"},
                                 {"capability", "READ_FILES"},
                                 {"scope", " C:\\Data "},
                                 {"ttlMs", 60000}}),
              "resolved null");
    // A ttlMs of 0 means no expiry, not an immediate one: expiresAt is expected to be null below.
    EXPECT_EQ(call("env_grant", {{"agentId", "a1"}, {"capability", "CONTROL_INPUT"}, {"ttlMs", 0}}),
              "resolved null");
    // The command stamps the grant with its own clock, so the time is read back from the row. The
    // expiry can then be checked exactly, as that time plus 60000.
    const auto granted_at = conn_->query_one(
        "SELECT granted_at FROM agent_capabilities WHERE capability = 'READ_FILES'",
        [](const db::Row& r) { return r.int64(0); });
    ASSERT_TRUE(granted_at) << granted_at.error();

    // Rows keep the catalogue's order whatever was granted: 0 is OBSERVE_SCREEN, 2 is READ_FILES
    // and 4 is CONTROL_INPUT.
    const json rows = json::parse(call("env_capabilities", {{"agentId", "a1"}}).substr(9));
    ASSERT_EQ(rows.size(), 5u);
    // A scoped grant shows as granted, its scope as received, untrimmed.
    EXPECT_EQ(rows[2]["granted"], true);
    EXPECT_EQ(rows[2]["scope"], " C:\\Data ");
    EXPECT_EQ(rows[2]["expiresAt"], *granted_at + 60000);
    // A capability that is not implemented can still be granted and shows as such. The check
    // further down answers NOT_IMPLEMENTED in spite of the grant.
    EXPECT_EQ(rows[4]["granted"], true);
    EXPECT_EQ(rows[4]["implemented"], false);
    EXPECT_EQ(rows[4]["expiresAt"], nullptr);
    EXPECT_EQ(rows[0]["granted"], false);

    const std::string check =
        call("env_check", {{"agentId", "a1"}, {"capability", "CONTROL_INPUT"}, {"scope", nullptr}});
    // Only the start is compared, because the "at" value that follows changes from run to run.
    EXPECT_TRUE(
        check.starts_with(R"(resolved {"agentId":"a1","capability":"CONTROL_INPUT","scope":null,)"
                          R"("verdict":{"verdict":"NOT_IMPLEMENTED"},"at":)"))
        << check;
}

TEST_F(CapabilityCommandsTest, GrantRefusalsInTheirOrder) {
    struct Case {
        json args;
        const char* answer;
    };
    // Rows with two faults show which check comes first. A wrong word with an unknown agent is
    // refused for the word, and an unknown agent without a folder is refused for the agent. A
    // scope of blanks counts as missing, even with the wide space U+3000. A fractional ttlMs fails
    // as an invalid argument.
    const Case cases[] = {
        {{{"agentId", "nobody"}, {"capability", "observe_screen"}},
         "rejected `observe_screen` is not a capability"},
        {{{"agentId", "nobody"}, {"capability", "READ_FILES"}}, "rejected no such agent"},
        {{{"agentId", "a1"}, {"capability", "READ_FILES"}},
         "rejected READ_FILES must be limited to a folder"},
        {{{"agentId", "a1"}, {"capability", "READ_FILES"}, {"scope", " \t\u3000"}},
         "rejected READ_FILES must be limited to a folder"},
        {{{"agentId", "a1"}, {"capability", "OBSERVE_SCREEN"}, {"ttlMs", 1.5}},
         "rejected invalid args `ttlMs` for command `env_grant`: invalid type: floating point "
         "`1.5`, expected i64"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("env_grant", c.args), c.answer) << c.args.dump();
    // A refused grant leaves no trace, neither a grant nor an audit row.
    EXPECT_EQ(count("SELECT count(*) FROM agent_capabilities"), 0);
    EXPECT_EQ(audit_rows(), 0);
    // Any other capability stores whatever scope it is given, an empty one too.
    EXPECT_EQ(call("env_grant", {{"agentId", "a1"}, {"capability", "RUN_COMMAND"}, {"scope", ""}}),
              "resolved null");
    // The empty scope is stored as an empty string, not as NULL, and leaving out ttlMs stores a
    // NULL expiry.
    EXPECT_EQ(count("SELECT count(*) FROM agent_capabilities WHERE scope = '' "
                    "AND expires_at IS NULL"),
              1);
}

TEST_F(CapabilityCommandsTest, RevokingAndRevokingAll) {
    // Revoking what was never granted is no error: the answer is false and nothing is audited.
    // Capability words are case-sensitive, as the next call shows.
    EXPECT_EQ(call("env_revoke", {{"agentId", "a1"}, {"capability", "OBSERVE_SCREEN"}}),
              "resolved false");
    EXPECT_EQ(call("env_revoke", {{"agentId", "a1"}, {"capability", "Observe_Screen"}}),
              "rejected `Observe_Screen` is not a capability");
    EXPECT_EQ(audit_rows(), 0);
    for (const char* word : {"OBSERVE_SCREEN", "RUN_COMMAND", "CONTROL_INPUT"})
        ASSERT_EQ(call("env_grant", {{"agentId", "a1"}, {"capability", word}}), "resolved null");
    EXPECT_EQ(call("env_revoke", {{"agentId", "a1"}, {"capability", "RUN_COMMAND"}}),
              "resolved true");
    // Three were granted and one is already revoked, so two remain. A repeated call, or one for an
    // unknown agent, answers 0.
    EXPECT_EQ(call("env_revoke_all", {{"agentId", "a1"}}), "resolved 2");
    EXPECT_EQ(call("env_revoke_all", {{"agentId", "a1"}}), "resolved 0");
    EXPECT_EQ(call("env_revoke_all", {{"agentId", "nobody"}}), "resolved 0");
    // The revocations of one call share one time, in capability order.
    const auto times = conn_->query_all(
        "SELECT at, capability FROM environment_audit WHERE kind = 'REVOKE' ORDER BY rowid",
        [](const db::Row& r) { return std::pair(r.int64(0), r.text(1)); });
    ASSERT_TRUE(times) << times.error();
    // Row 0 is the single RUN_COMMAND revocation, and rows 1 and 2 come from env_revoke_all.
    // OBSERVE_SCREEN before CONTROL_INPUT is the catalogue's order, not the alphabet's.
    ASSERT_EQ(times->size(), 3u);
    EXPECT_EQ((*times)[1].second, "OBSERVE_SCREEN");
    EXPECT_EQ((*times)[2].second, "CONTROL_INPUT");
    EXPECT_EQ((*times)[1].first, (*times)[2].first);
}

TEST_F(CapabilityCommandsTest, CheckEchoesTheScopeAndWritesNothing) {
    ASSERT_EQ(call("env_grant", {{"agentId", "a1"}, {"capability", "INSPECT_WINDOWS"}}),
              "resolved null");
    // Counted after the grant, so that anything the grant itself audits does not disturb the
    // comparison at the end.
    const std::int64_t before = audit_rows();
    const std::string check = call(
        "env_check", {{"agentId", "a1"}, {"capability", "INSPECT_WINDOWS"}, {"scope", "D:\\X"}});
    // This capability needs no scope, yet one that is passed comes back unchanged and does not
    // alter the verdict. In the raw string, D:\\X is the JSON escape of a single backslash.
    EXPECT_TRUE(check.starts_with(
        R"(resolved {"agentId":"a1","capability":"INSPECT_WINDOWS","scope":"D:\\X",)"
        R"("verdict":{"verdict":"ALLOWED","expiresAt":null},"at":)"))
        << check;
    EXPECT_EQ(call("env_check", {{"agentId", "a1"}, {"capability", "EVERYTHING"}}),
              "rejected `EVERYTHING` is not a capability");
    EXPECT_EQ(audit_rows(), before);
}

TEST_F(CapabilityCommandsTest, AuditNewestFirstAndBounded) {
    // The loop index serves as the event time, so times run from 0 to 104 and each one identifies
    // its row.
    for (int i = 0; i < 105; ++i) {
        ASSERT_TRUE(capability::record_event(*conn_, "a1", "GRANT", std::nullopt, std::nullopt,
                                             capability::AuditDecision::Event, "granted", i));
    }
    const json all = json::parse(call("env_audit").substr(9));
    // Without a limit the newest 100 of the 105 are listed, from time 104 down to 5. A null limit
    // means the same.
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0]["at"], 104);
    EXPECT_EQ(all[99]["at"], 5);
    EXPECT_EQ(json::parse(call("env_audit", {{"limit", nullptr}}).substr(9)).size(), 100u);
    // A limit of 0 is raised to 1, so the newest event still comes back.
    const json one = json::parse(call("env_audit", {{"limit", 0}}).substr(9));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["at"], 104);
    // 103 exceeds the default of 100 and is honoured, so the default is not the upper bound.
    EXPECT_EQ(json::parse(call("env_audit", {{"limit", 103}}).substr(9)).size(), 103u);
}

TEST_F(CapabilityCommandsTest, Indicator) {
    EXPECT_EQ(call("env_indicator"),
              R"(resolved {"observing":false,"observers":[],"lastCaptureAt":null})");
    add_agent("b1", "bob");
    // b1 is granted first, yet Ann must be listed before bob: the observers do not follow the
    // order of the grants.
    for (const char* agent : {"b1", "a1"}) {
        ASSERT_EQ(call("env_grant", {{"agentId", agent}, {"capability", "OBSERVE_SCREEN"}}),
                  "resolved null");
    }
    // The rows are written directly, with image paths that stand for no real picture. The
    // indicator needs only the rows, and of the times 70 and 90 it reports the later.
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO agent_observations (capture_id, agent_id, at, width, height, image_path) "
        "VALUES ('c1', 'a1', 70, 1, 1, 'x'), ('c2', 'a1', 90, 1, 1, 'y')"));
    EXPECT_EQ(call("env_indicator"),
              R"(resolved {"observing":true,"observers":["Ann","bob"],"lastCaptureAt":90})");
}

// Every command opens the database first and answers its failure as is.
TEST_F(CapabilityCommandsTest, ADatabaseThatCannotBeOpened) {
    // A harness of its own, because the fixture's already holds the path of a working database.
    // SQLite cannot open a folder as a database file.
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.handle().manage(command::DbPath{db_.dir().path()}));  // a folder
    // "X" is not a capability. If a command checked the word before opening the database, its
    // answer would be about the word and the comparison would fail.
    const std::pair<const char*, json> calls[] = {
        {"env_capabilities", {{"agentId", "a1"}}},
        {"env_grant", {{"agentId", "a1"}, {"capability", "X"}}},
        {"env_revoke", {{"agentId", "a1"}, {"capability", "X"}}},
        {"env_revoke_all", {{"agentId", "a1"}}},
        {"env_check", {{"agentId", "a1"}, {"capability", "X"}}},
        {"env_audit", json::object()},
        {"env_indicator", json::object()},
    };
    for (const auto& [command, args] : calls) {
        EXPECT_EQ(testing::show(harness.call(command, args)),
                  "rejected unable to open database file")
            << command;
    }
}

}  // namespace
}  // namespace kyv::environment::commands
