// Capabilities in the real binary, through its gateway: env_grant tests the
// capability word, then the agent, then READ_FILES's scope; a grant to the
// assistant's own agent then holds, and the trail shows it. A scope, a
// pattern, a name or a path holding a NUL is refused at the door.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace kyv
