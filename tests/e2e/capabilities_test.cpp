// Capabilities in the real binary, through its gateway: env_grant tests the
// capability word, then the agent, then READ_FILES's scope; a grant to the
// assistant's own agent then holds, and the trail shows it. A scope, a
// pattern, a name or a path holding a NUL is refused at the door.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

TEST(Capabilities, GrantRefusalsThenAGrantThatHolds) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    EXPECT_EQ(
        kyv.call("env_grant", R"({"agentId":"nobody","capability":"read_files","scope":" "})"),
        "rejected `read_files` is not a capability");
    EXPECT_EQ(
        kyv.call("env_grant", R"({"agentId":"nobody","capability":"READ_FILES","scope":" "})"),
        "rejected no such agent");
    EXPECT_EQ(kyv.call("env_grant", R"({"agentId":"kyv","capability":"READ_FILES","scope":" "})"),
              "rejected READ_FILES must be limited to a folder");
    EXPECT_EQ(kyv.call("env_audit"), "resolved []");

    EXPECT_EQ(kyv.call("env_grant",
                       R"({"agentId":"kyv","capability":"READ_FILES","scope":"/home/me/Docs"})"),
              "resolved null");
    const std::string check =
        kyv.call("env_check",
                 R"({"agentId":"kyv","capability":"READ_FILES","scope":"/home/me/docs/a.txt"})");
    EXPECT_NE(check.find(R"("verdict":{"verdict":"ALLOWED","expiresAt":null})"), std::string::npos)
        << check;
    const std::string audit = kyv.call("env_audit");
    EXPECT_NE(audit.find(R"("agentId":"kyv","kind":"GRANT","capability":"READ_FILES",)"
                         R"("scope":"/home/me/Docs","decision":"EVENT","detail":"granted"})"),
              std::string::npos)
        << audit;
}

// A NUL in any text of the arguments is refused with the argument named,
// before anything is stored; the same calls without it go through.
TEST(Capabilities, ANulInAScopeAPatternANameOrAPathIsRefusedAtTheDoor) {
    using namespace std::string_literals;
    using nlohmann::json;
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    const auto refused = [](const char* key, const char* command, const std::string& inner) {
        return "rejected invalid args `" + std::string(key) + "` for command `" + command +
               "`: " + inner;
    };
    const std::string nul = "text contains a NUL character";
    const json rules = kyv.call_resolved("env_capture_rules", json::object());
    const json agents = kyv.call_resolved("agents_list", json::object());
    const json rule = {{"field", "WINDOW_TITLE"}, {"mode", "DENY"}, {"pattern", "vault"}};
    const struct {
        const char* command;
        json args;
        std::string reply;
    } cases[] = {
        {"env_grant",
         {{"agentId", "kyv"}, {"capability", "READ_FILES"}, {"scope", "/data\0/evil"s}},
         refused("scope", "env_grant", nul)},
        {"env_check",
         {{"agentId", "kyv"}, {"capability", "READ_FILES"}, {"scope", "/data\0/evil/x"s}},
         refused("scope", "env_check", nul)},
        {"env_capture_rule_add",
         {{"rule", {{"field", "WINDOW_TITLE"}, {"mode", "DENY"}, {"pattern", "\0vault"s}}}},
         refused("rule", "env_capture_rule_add", "field `pattern`: " + nul)},
        {"agents_create",
         {{"name", "Ada\0"s}, {"role", "Analyst"}},
         refused("name", "agents_create", nul)},
        {"teams_create", {{"name", "O\0ps"s}}, refused("name", "teams_create", nul)},
        {"settings_set",
         {{"key", "runtime.reasoning_model"}, {"value", "qwen3\0:14b"s}},
         refused("value", "settings_set", nul)},
        {"fs_exists", {{"path", "/tmp\0/x"s}}, refused("path", "fs_exists", nul)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(kyv.call(c.command, c.args.dump()), c.reply);
    }
    // Nothing was stored or audited.
    EXPECT_EQ(kyv.call("env_audit"), "resolved []");
    EXPECT_EQ(kyv.call_resolved("env_capture_rules", json::object()), rules);
    EXPECT_EQ(kyv.call_resolved("agents_list", json::object()), agents);
    EXPECT_EQ(kyv.call("teams_list"), "resolved []");
    EXPECT_EQ(kyv.call_resolved("settings_runtime", json::object())["reasoningModelIsDefault"],
              true);

    // Without the NUL the scope is granted and checked.
    kyv.call_resolved("env_grant",
                      {{"agentId", "kyv"}, {"capability", "READ_FILES"}, {"scope", "/data"}});
    EXPECT_EQ(kyv.call_resolved("env_check", {{"agentId", "kyv"},
                                              {"capability", "READ_FILES"},
                                              {"scope", "/data/evil/x"}})["verdict"]["verdict"],
              "ALLOWED");
    EXPECT_EQ(kyv.call("env_check", json{{"agentId", "kyv"},
                                         {"capability", "READ_FILES"},
                                         {"scope", "/data\0/evil/x"s}}
                                        .dump()),
              refused("scope", "env_check", nul));
    EXPECT_EQ(kyv.call("env_capture_rule_add", json{{"rule", rule}}.dump()), "resolved null");
    EXPECT_EQ(kyv.call("fs_exists", R"({"path":"/tmp"})"), "resolved true");
}

// One observation row of the wrong type (left by another program or an
// older build) fails the listing that meets it with its id, as a memory
// listing does, so it can be found; mended, the listing answers again. A
// listing that does not read it is not affected.
TEST(Capabilities, AnObservationRowOfTheWrongTypeFailsItsListingWithItsId) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    const auto db_path = kyv.data_dir() / "kyv.db";
    const auto run_sql = [&](std::string_view sql) {
        auto conn = db::Connection::open(db_path);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec_batch(sql)) << sql;
    };
    run_sql(
        "INSERT INTO agent_observations (capture_id, agent_id, at, display, width, height, "
        "image_path) VALUES ('first', 'kyv', 1, 0, 2, 2, '/f.png'), "
        "('second', 'kyv', 2, 0, 2, 2, '/s.png'), ('other', 'cleo', 3, 0, 'wide', 2, '/o.png')");
    const std::string listing = R"({"agentId":"kyv"})";
    struct Damage {
        const char* set;
        std::string error;
    } damages[] = {
        {"width = 'wide'",
         "rejected observation second: Invalid column type Text at index: 4, name: width"},
        {"at = 2.5, app = X'00'",
         "rejected observation second: Invalid column type Real at index: 2, name: at"},
        {"capture_id = X'07'",
         "rejected observation at rowid 2: Invalid column type Blob at index: 0, name: capture_id"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.set);
        run_sql(std::string("UPDATE agent_observations SET ") + d.set + " WHERE rowid = 2");
        EXPECT_EQ(kyv.call("env_recent_observations", listing), d.error);
        run_sql(
            "UPDATE agent_observations SET capture_id = 'second', at = 2, width = 2, app = NULL "
            "WHERE rowid = 2");
        // Mended, it lists again; cleo's damaged row is not kyv's listing's.
        const auto listed =
            kyv.call_resolved("env_recent_observations", nlohmann::json{{"agentId", "kyv"}});
        ASSERT_EQ(listed.size(), 2u) << listed.dump();
        EXPECT_EQ(listed[0]["captureId"], "second");
    }
    EXPECT_EQ(kyv.call("env_recent_observations", R"({"agentId":"cleo"})"),
              "rejected observation other: Invalid column type Text at index: 4, name: width");
}

}  // namespace
}  // namespace kyv
