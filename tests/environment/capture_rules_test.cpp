// The capture rules and the selected capture target: the defaults seeded once
// per database, adding and removing by exact text, the rule decision's
// table, the strict reading of rules and targets as command arguments, and
// the one stored selection.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "environment/capture_store.hpp"
#include "environment/commands.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::environment::capture_store {
namespace {

using nlohmann::json;

// Runs the commands against a database of the test's own and compares their answers as text, so
// that the wording of errors and the order of keys are tested too.
class CaptureRulesTest : public ::testing::Test {
  protected:
    // The commands find the database through this managed path, so it has to be in place before
    // the first call.
    void SetUp() override { ASSERT_TRUE(harness_.handle().manage(command::DbPath{db_.path()})); }

    // The answer reads "resolved" or "rejected" followed by the value or the message.
    std::string call(const std::string& command, json args = json::object()) {
        return testing::show(harness_.call(command, std::move(args)));
    }
    // A call whose arguments arrive as JSON text, as the front end sends them.
    std::string call_text(const std::string& command, std::string_view text) {
        // Text can hold what a json object cannot, such as the same key twice, which the strict
        // reading has to see.
        auto payload = shell::Payload::from_json_text(text);
        EXPECT_TRUE(payload) << text;
        return testing::show(harness_.call(command, std::move(*payload)));
    }
    // Wrapped under `rule`, the name of the argument that the add and remove commands read.
    static json rule_json(std::string_view field, std::string_view mode, std::string_view pattern) {
        return {{"rule", {{"field", field}, {"mode", mode}, {"pattern", pattern}}}};
    }

    // Declared first and so destroyed last: the harness goes away before the database it was
    // pointed at.
    testing::SchemaDb db_;
    testing::CommandHarness harness_;
};

TEST_F(CaptureRulesTest, DefaultsAreSeededOnceAndStayRemoved) {
    json defaults = json::array();
    for (const CaptureRule& rule : default_rules()) {
        // A rule converts to ordered_json, and the trip through text turns it into plain json.
        // That sorts the keys, but field, mode and pattern are already in alphabetical order, so
        // the dump still matches the command's answer.
        nlohmann::ordered_json one = rule;
        defaults.push_back(json::parse(one.dump()));
    }
    ASSERT_EQ(defaults.size(), 16u);
    EXPECT_EQ(defaults[0].dump(),
              R"({"field":"PROCESS_NAME","mode":"DENY","pattern":"1password"})");
    const std::string listed = "resolved " + defaults.dump();
    EXPECT_EQ(call("env_capture_rules"), listed);
    EXPECT_EQ(call("env_capture_rules"), listed);  // not thirty-two

    // The stored pattern is "lsass": removal compares exactly.
    EXPECT_EQ(call("env_capture_rule_remove", rule_json("PROCESS_NAME", "DENY", "LSASS")),
              "resolved false");
    // Each default is removed through the same command that a user's own rule would be, and each
    // must be found.
    for (const auto& rule : defaults)
        EXPECT_EQ(call("env_capture_rule_remove", {{"rule", rule}}), "resolved true");
    EXPECT_EQ(call("env_capture_rules"), "resolved []");
    // An empty table is not taken as a new database. If it were, this second listing would bring
    // back the sixteen rules that were just removed.
    EXPECT_EQ(call("env_capture_rules"), "resolved []");

    // The same rule twice is two rows; one removal takes both.
    const json code = rule_json("PROCESS_NAME", "ALLOW", "code");
    EXPECT_EQ(call("env_capture_rule_add", code), "resolved null");
    EXPECT_EQ(call("env_capture_rule_add", code), "resolved null");
    EXPECT_EQ(call("env_capture_rules"),
              R"(resolved [{"field":"PROCESS_NAME","mode":"ALLOW","pattern":"code"},)"
              R"({"field":"PROCESS_NAME","mode":"ALLOW","pattern":"code"}])");
    EXPECT_EQ(call("env_capture_rule_remove", code), "resolved true");
    EXPECT_EQ(call("env_capture_rule_remove", code), "resolved false");
}

TEST_F(CaptureRulesTest, UnreadableRowsAreLeftOutOfTheList) {
    auto conn = open(db_.path());
    ASSERT_TRUE(conn) << conn.error();
    // The DELETE leaves just the rows inserted here. Row a has its field in lower case and row b
    // its mode, and stored words are read exactly, so neither is a rule. They are skipped without
    // failing the list, and d is still returned.
    ASSERT_TRUE(
        conn->exec_batch("DELETE FROM capture_rules;"
                         "INSERT INTO capture_rules VALUES ('a','process_name','DENY','x',1);"
                         "INSERT INTO capture_rules VALUES ('b','WINDOW_TITLE','deny','x',2);"
                         "INSERT INTO capture_rules VALUES ('d','WINDOW_TITLE','ALLOW','ok',4);"));
    EXPECT_EQ(list_rules(*conn),
              (std::vector<CaptureRule>{{RuleField::WindowTitle, RuleMode::Allow, "ok"}}));
}

TEST(CaptureRuleDecisionTest, TheRulesDecide) {
    using enum RuleField;
    using enum RuleMode;
    // Copied into a vector, the form in which the other cases give their rules.
    const std::vector<CaptureRule> defaults(default_rules().begin(), default_rules().end());
    const std::vector<CaptureRule> allow_code = {{ProcessName, Allow, "code"}};
    const std::optional<std::string> none;
    struct Case {
        const char* what;
        std::vector<CaptureRule> rules;
        std::optional<std::string> process;
        std::optional<std::string> title;
        bool denied;
    };
    // A pattern matches anywhere in the text, without regard to case: "code" is found in
    // "Code.exe". A matching DENY rule refuses even when an ALLOW rule matches too, and once there
    // is an ALLOW rule, whatever matches none is refused. A missing process or title matches no
    // pattern, not even an empty one, so a screen passes deny rules but fails an ALLOW rule.
    const Case cases[] = {
        {"password manager", defaults, "1Password.exe", "Vault", true},
        {"private window", defaults, "firefox", "New InPrivate tab", true},
        {"lsass", defaults, "lsass.exe", none, true},
        {"an editor", defaults, "code", "main.cpp", false},
        {"no rules", {}, "1Password.exe", "Vault", false},
        {"deny only, a screen", defaults, none, none, false},
        {"allow: matching", allow_code, "Code.exe", "x", false},
        {"allow: another process", allow_code, "notepad.exe", "x", true},
        {"allow: unidentified process", allow_code, none, "x", true},
        {"allow: a screen", allow_code, none, none, true},
        {"allow and deny both match",
         {{ProcessName, Allow, "code"}, {WindowTitle, Deny, "secret"}},
         "code",
         "Secret plan",
         true},
        {"empty title pattern: titled", {{WindowTitle, Deny, ""}}, "x", "anything", true},
        {"empty title pattern: a screen", {{WindowTitle, Deny, ""}}, none, none, false},
        {"empty title pattern: untitled", {{WindowTitle, Deny, ""}}, "x", none, false},
        {"full Unicode folding", {{WindowTitle, Deny, "ÉTAT"}}, none, "rapport d'état", true},
        {"no wildcards", {{ProcessName, Deny, "key*"}}, "keepass", none, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_denied(c.rules, c.process, c.title), c.denied) << c.what;
}

// Several windows judged at once: a DENY rule refuses by any of them, the
// first it matches that has a title named (else the first it matches); an
// ALLOW rule lets the capture through only by a
// window that stands for the application, and when none matches the first of
// those is named.
TEST(CaptureRuleDecisionTest, SeveralWindowsAreJudgedTogether) {
    using enum RuleField;
    using enum RuleMode;
    // Has a process but no title, and keeps the default of standing for the application.
    const JudgedWindow client{.process_name = "x11_window"};
    const JudgedWindow top{.process_name = "vault", .window_title = "Secret Vault"};
    // A window that does not stand for the application: a DENY rule can refuse by it, but an ALLOW
    // rule that matches nothing else stays unmet.
    const JudgedWindow asked{
        .process_name = "x11_window", .window_title = "Ledger", .stands_for_application = false};
    // The expected results are positions in this list: 0 for `client`, 1 for `top`, 2 for `asked`.
    const std::vector<JudgedWindow> tree = {client, top, asked};
    // Empty on purpose: no window refuses, so the capture goes ahead.
    const std::optional<std::size_t> captured;
    // Two cases to trace: denying "x11" matches windows 0 and 2, and 2 is named because only it
    // has a title. Allowing "ledger" matches window 2 alone, which does not count, so the refusal
    // falls on 0, the first that stands for the application. With `asked` alone in the list
    // nothing stands for it, and the answer is still a refusal, at 0. A default JudgedWindow plays
    // a display, having neither process nor title.
    const struct {
        const char* what;
        std::vector<CaptureRule> rules;
        std::vector<JudgedWindow> windows;
        std::optional<std::size_t> refused_by;
    } cases[] = {
        {"no rules", {}, tree, captured},
        {"a deny rule on the top-level title", {{WindowTitle, Deny, "secret vault"}}, tree, 1},
        {"a deny rule on the top-level process", {{ProcessName, Deny, "vault"}}, tree, 1},
        {"a deny rule on the asked window", {{WindowTitle, Deny, "ledger"}}, tree, 2},
        {"a denied window with a title is named before one without",
         {{ProcessName, Deny, "x11"}},
         tree,
         2},
        {"the first denied window with a title is named", {{WindowTitle, Deny, "e"}}, tree, 1},
        {"without a title, the first denied is named",
         {{ProcessName, Deny, "x11"}},
         {client, {.process_name = "x11_helper"}},
         0},
        {"an allow rule met by the top-level window",
         {{WindowTitle, Allow, "vault"}},
         tree,
         captured},
        {"an allow rule met by the asked window only", {{WindowTitle, Allow, "ledger"}}, tree, 0},
        {"an allow rule met, a deny rule too",
         {{WindowTitle, Allow, "vault"}, {WindowTitle, Deny, "ledger"}},
         tree,
         2},
        {"an allow rule and nothing standing for the application",
         {{WindowTitle, Allow, "ledger"}},
         {asked},
         0},
        {"a display under an allow rule", {{ProcessName, Allow, "code"}}, {JudgedWindow{}}, 0},
        {"a display under deny rules only",
         {{ProcessName, Deny, "code"}},
         {JudgedWindow{}},
         captured},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusing_window(c.rules, c.windows), c.refused_by) << c.what;
}

TEST_F(CaptureRulesTest, RulesAndTargetsAreReadStrictly) {
    // The common start of each refusal: it names the argument and the command, and the rest says
    // what was wrong inside.
    const std::string rule_error =
        "rejected invalid args `rule` for command `env_capture_rule_add`: ";
    const std::string target_error =
        "rejected invalid args `target` for command `env_capture_target_set`: ";
    struct Case {
        const char* command;
        const char* args;
        std::string answer;
    };
    // Words must match in case, a required field may not be missing and a known one may not appear
    // twice, while an unknown field is ignored, as the last case shows. The two display numbers
    // lie one step outside the 32-bit range, which ends at 2147483647 and -2147483648.
    const Case cases[] = {
        {"env_capture_rule_add", R"({"rule":{"field":"PROCESS_NAME","mode":"deny","pattern":"x"}})",
         rule_error + "unknown variant `deny`, expected `ALLOW` or `DENY`"},
        {"env_capture_rule_add", R"({"rule":{"field":"TITLE","mode":"DENY","pattern":"x"}})",
         rule_error + "unknown variant `TITLE`, expected `PROCESS_NAME` or `WINDOW_TITLE`"},
        {"env_capture_rule_add", R"({"rule":{"field":"PROCESS_NAME","mode":"DENY"}})",
         rule_error + "missing field `pattern`"},
        {"env_capture_rule_add", R"({"rule":"x"})",
         rule_error + "invalid type: string \"x\", expected struct CaptureRule"},
        {"env_capture_rule_add",
         R"({"rule":{"field":"PROCESS_NAME","mode":"DENY","pattern":"x","pattern":"y"}})",
         rule_error + "duplicate field `pattern`"},
        {"env_capture_target_set", R"({"target":{"kind":"screen","display":0}})",
         target_error + "unknown variant `screen`, expected `SCREEN` or `WINDOW`"},
        {"env_capture_target_set", R"({"target":{"kind":"SCREEN"}})",
         target_error + "missing field `display`"},
        {"env_capture_target_set", R"({"target":{"kind":"SCREEN","display":2147483648}})",
         target_error + "invalid value: integer `2147483648`, expected i32"},
        {"env_capture_target_set", R"({"target":{"kind":"SCREEN","display":-2147483649}})",
         target_error + "invalid value: integer `-2147483649`, expected i32"},
        {"env_capture_target_set", R"({"target":{"kind":"WINDOW","hwnd":1,"kind":"SCREEN"}})",
         target_error + "duplicate field `kind`"},
        {"env_capture_target_set", R"({"target":{"kind":"SCREEN","display":0,"extra":1}})",
         "resolved null"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_text(c.command, c.args), c.answer) << c.args;
    // Nothing refused was written.
    EXPECT_EQ(call("env_capture_rules").find("\"pattern\":\"x\""), std::string::npos);
}

TEST_F(CaptureRulesTest, TheSelectionIsOneStoredTarget) {
    // Before any choice the answer is null, not an error.
    EXPECT_EQ(call("env_capture_target_get"), "resolved null");
    const json window = {{"kind", "WINDOW"}, {"hwnd", 123456}};
    // A negative display number is accepted and comes back unchanged; the range is the only check
    // on it.
    EXPECT_EQ(call("env_capture_target_set", {{"target", {{"kind", "SCREEN"}, {"display", -1}}}}),
              "resolved null");
    EXPECT_EQ(call("env_capture_target_get"), R"(resolved {"kind":"SCREEN","display":-1})");
    EXPECT_EQ(call("env_capture_target_set", {{"target", window}}), "resolved null");
    EXPECT_EQ(call("env_capture_target_get"), R"(resolved {"kind":"WINDOW","hwnd":123456})");

    // Opened directly on the same database, to see the stored row that the commands work from.
    auto conn = db::Connection::open(db_.path());
    ASSERT_TRUE(conn) << conn.error();
    // The choice of a window replaced the earlier screen: one row is left, with its display back
    // to NULL (1 for IS NULL) and the new hwnd.
    const auto row =
        conn->query_one("SELECT display IS NULL, hwnd FROM capture_selected_target",
                        [](const db::Row& r) { return std::pair(r.int64(0), r.int64(1)); });
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(*row, (std::pair<std::int64_t, std::int64_t>(1, 123456)));

    EXPECT_EQ(call("env_capture_target_clear"), "resolved null");
    // Clearing when nothing is selected gives the same answer, so a caller need not look first.
    EXPECT_EQ(call("env_capture_target_clear"), "resolved null");
    EXPECT_EQ(call("env_capture_target_get"), "resolved null");

    // What another tool wrote and this system cannot read is no selection.
    for (const char* stored : {"('SCREEN', NULL, 5)", "('WINDOW', 5, NULL)", "('TAB', 1, 1)"}) {
        ASSERT_TRUE(conn->exec_batch(
            std::string(
                "DELETE FROM capture_selected_target;"
                "INSERT INTO capture_selected_target (id, kind, display, hwnd) VALUES (1, ") +
            (stored + 1)));
        EXPECT_EQ(selected_target(*conn), std::nullopt) << stored;
    }
    // A connection without the table reads none too.
    testing::SchemaDb empty;
    auto bare = db::Connection::open(empty.path());
    ASSERT_TRUE(bare) << bare.error();
    // The query fails for want of the table, and that failure too is answered with no selection.
    EXPECT_EQ(selected_target(*bare), std::nullopt);
}

}  // namespace
}  // namespace kyv::environment::capture_store
