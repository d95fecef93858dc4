// The command line as a newcomer meets it, through the real binary: the
// listing and the help come from the command table, and every exit code
// means one thing (0 done, 1 rejected, 2 usage, 4 events fell behind, 69 no
// running Kyv, 75 Kyv busy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/command_help.hpp"
#include "app/command_table.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/sockets.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "shell/gateway_client.hpp"
#include "util/product.hpp"

namespace kyv {
namespace {

using testing::KyvClient;
using testing::KyvProcess;
using testing::run_kyv;
using testing::TempDir;

std::vector<std::string> cli_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The listing and its JSON form hold every row of the table, in order, with
// its mode and its arguments; no Kyv needs to run.
TEST(CommandLine, ListsEveryCommandOfTheTable) {
    TempDir home;
    const auto rows = app::command_rows();
    const auto listed = run_kyv(home.path(), {"commands"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // A row's line, or an alias's line right after its command's.
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> alias_lines;  // (line, the line before)
    for (const auto& line : cli_lines(listed.out)) {
        if (line.find(std::string("  ") + std::string(app::kAliasMark)) != std::string::npos)
            alias_lines.emplace_back(line, lines.empty() ? "" : lines.back());
        else
            lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), rows.size());

    const auto as_json = run_kyv(home.path(), {"commands", "--json"});
    ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
    const auto all = nlohmann::json::parse(as_json.out);
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const command::CommandRow& row = rows[i];
        const std::string mode = row.kind == command::CommandKind::Async ? "async" : "sync";
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(lines[i].starts_with(std::string(row.name) + " ")) << lines[i];
        EXPECT_NE(lines[i].find(" " + mode), std::string::npos) << lines[i];
        const auto& entry = all[i];
        EXPECT_EQ(entry["name"], row.name);
        EXPECT_EQ(entry["mode"], mode);
        ASSERT_EQ(entry["arguments"].size(), row.arg_count);
        for (std::size_t a = 0; a < row.arg_count; ++a) {
            EXPECT_EQ(entry["arguments"][a]["name"], row.args[a].key);
            EXPECT_EQ(entry["arguments"][a]["required"], !command::is_optional(row.args[a].type));
            EXPECT_NE(lines[i].find(std::string(row.args[a].key) + ": "), std::string::npos);
        }
    }

    // Rows of each shape, as a reader sees them.
    const auto line_of = [&](std::string_view name) {
        for (const auto& line : lines)
            if (line.starts_with(std::string(name) + " ")) return line;
        return std::string();
    };
    EXPECT_THAT(line_of("settings_set"),
                ::testing::MatchesRegex("settings_set +sync +key: text, value: text"));
    EXPECT_THAT(line_of("boot_log_tail"),
                ::testing::MatchesRegex("boot_log_tail +sync +lines: u64\\?"));
    EXPECT_THAT(line_of("setup_readiness"), ::testing::MatchesRegex("setup_readiness +async"));
    EXPECT_THAT(line_of("overlay_set_mode"),
                ::testing::MatchesRegex("overlay_set_mode +sync +mode: OverlayMode, "
                                        "operatorInitiated: bool"));
    EXPECT_EQ(line_of("commerce_inventory_list"), "");  // an alias, not a row
    ASSERT_EQ(alias_lines.size(), app::command_aliases().size());
    EXPECT_THAT(
        alias_lines[0].first,
        ::testing::MatchesRegex("commerce_inventory_list +sync +alias of commerce_products_list"));
    EXPECT_TRUE(alias_lines[0].second.starts_with("commerce_products_list "))
        << alias_lines[0].second;
    for (const auto& entry : all) {
        const auto aliases = entry["name"] == "commerce_products_list"
                                 ? nlohmann::json::array({"commerce_inventory_list"})
                                 : nlohmann::json::array();
        EXPECT_EQ(entry["aliases"], aliases) << entry["name"];
    }
}

TEST(CommandLine, HelpExplainsACommandsArguments) {
    TempDir home;
    const auto settings = run_kyv(home.path(), {"help", "settings_set"});
    EXPECT_EQ(settings.exit_code, 0) << settings.err;
    EXPECT_EQ(settings.out,
              "settings_set (synchronous)\n"
              "\n"
              "Its arguments, as one JSON object:\n"
              "  key    text  required\n"
              "  value  text  required\n"
              "\n"
              "key is one of these texts:\n"
              "  \"runtime.endpoint\", \"runtime.reasoning_model\", \"runtime.vision_model\",\n"
              "  \"runtime.cognition_mode\", \"setup.completed_at\", \"update.channel\",\n"
              "  \"update.auto_check\", \"update.last_checked_ms\", \"hotkeys.bindings\",\n"
              "  \"overlay.position\"\n"
              "\n"
              "  kyv call settings_set '{\"key\":…,\"value\":…}'\n");

    const auto tail = run_kyv(home.path(), {"help", "boot_log_tail"});
    EXPECT_NE(tail.out.find("  lines  u64  optional\n"), std::string::npos) << tail.out;
    EXPECT_NE(tail.out.find("kyv call boot_log_tail '{}'\n"), std::string::npos) << tail.out;

    const auto health = run_kyv(home.path(), {"help", "setup_readiness"});
    EXPECT_EQ(health.out,
              "setup_readiness (asynchronous: it runs as a task of its own)\n"
              "\n"
              "It takes no arguments:\n"
              "  kyv call setup_readiness\n");

    const auto alias = run_kyv(home.path(), {"help", "commerce_inventory_list"});
    EXPECT_TRUE(alias.out.starts_with(
        "commerce_inventory_list is another name for commerce_products_list.\n"))
        << alias.out;

    const auto usage = run_kyv(home.path(), {"--help"});
    EXPECT_EQ(usage.exit_code, 0);
    for (const char* part :
         {"commands", "help", "call", "events", "page", "-V,--version", "  0   done",
          "  1   Kyv rejected", "  2   bad usage", "  4   `kyv events` fell behind",
          "  69  no running Kyv", "  75  Kyv was busy"})
        EXPECT_NE(usage.out.find(part), std::string::npos) << part << " in " << usage.out;
    EXPECT_EQ(run_kyv(home.path(), {"help"}).out, usage.out);
}

// The help explains each record and enumeration an argument names, the
// nested ones too, and a text argument's fixed words; the JSON listing
// carries the same.
TEST(CommandLine, HelpExplainsRecordsAndFixedWords) {
    TempDir home;
    const auto rule = run_kyv(home.path(), {"help", "env_capture_rule_add"});
    EXPECT_EQ(rule.exit_code, 0) << rule.err;
    EXPECT_EQ(rule.out,
              "env_capture_rule_add (synchronous)\n"
              "\n"
              "Its arguments, as one JSON object:\n"
              "  rule  CaptureRule  required\n"
              "\n"
              "CaptureRule is an object with these members:\n"
              "  field    RuleField  required\n"
              "  mode     RuleMode   required\n"
              "  pattern  text       required\n"
              "\n"
              "RuleField is one of these texts:\n"
              "  \"PROCESS_NAME\", \"WINDOW_TITLE\"\n"
              "\n"
              "RuleMode is one of these texts:\n"
              "  \"ALLOW\", \"DENY\"\n"
              "\n"
              "  kyv call env_capture_rule_add '{\"rule\":…}'\n");

    const std::pair<std::string, std::vector<std::string>> parts[] = {
        {"overlay_set_mode",
         {"OverlayMode is one of these texts:\n  \"normal\", \"overlay\", \"interactive\", "
          "\"clickThrough\", \"gameMode\",\n  \"transparentScreen\"\n"}},
        {"env_capture_target_set",
         {"CaptureTarget is an object whose \"kind\" says which of these it is:\n"
          "  \"kind\": \"SCREEN\"\n    display  i32  required\n"
          "  \"kind\": \"WINDOW\"\n    hwnd  i64  required\n"}},
        {"env_grant",
         {"capability is one of these texts:\n  \"OBSERVE_SCREEN\", \"INSPECT_WINDOWS\", "
          "\"READ_FILES\", \"RUN_COMMAND\",\n  \"CONTROL_INPUT\"\n"}},
        {"workflows_create",
         {"  steps  list of StepInput  required\n",
          "StepInput is an object with these members:\n  kind       StepKind  required\n"
          "  timeoutMs  u64       required\n",
          "StepKind is an object whose \"kind\" says which of these it is:\n"
          "  \"kind\": \"note\"\n    message  text  required\n"}},
        {"agents_update", {"  personality   map of f64    optional\n"}},
        {"tasks_close", {"CloseOutcome is one of these texts:\n  \"DONE\", \"FAILED\"\n"}},
        {"hotkeys_set", {"  action   HotkeyAction  required\n", "HotkeyAction is one of"}},
    };
    for (const auto& [name, expected] : parts) {
        const auto help = run_kyv(home.path(), {"help", name});
        EXPECT_EQ(help.exit_code, 0) << name;
        for (const std::string& part : expected)
            EXPECT_NE(help.out.find(part), std::string::npos) << part << "\nin " << help.out;
    }

    // Every record or enumeration an argument names is described in the
    // command's "types", and every type it describes is named.
    const auto listed = run_kyv(home.path(), {"commands", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto all = nlohmann::json::parse(listed.out);
    const std::set<std::string> plain = {"text", "bool",         "u32",        "u64",   "i64",
                                         "f64",  "list of text", "map of f64", "object"};
    for (const auto& entry : all) {
        std::set<std::string> named;
        for (const auto& arg : entry["arguments"]) {
            std::string type = arg["type"];
            if (type.starts_with("list of ") && !plain.contains(type)) type = type.substr(8);
            if (!plain.contains(type)) named.insert(type);
        }
        for (const auto& [type, shape] : entry["types"].items()) {
            for (const auto& member :
                 shape.contains("members") ? shape["members"] : nlohmann::json::array())
                if (entry["types"].contains(member["type"])) named.insert(member["type"]);
            for (const auto& variant :
                 shape.contains("variants") ? shape["variants"] : nlohmann::json::array())
                for (const auto& member : variant["members"])
                    if (entry["types"].contains(member["type"])) named.insert(member["type"]);
        }
        std::set<std::string> described;
        for (const auto& [type, shape] : entry["types"].items()) described.insert(type);
        EXPECT_EQ(named, described) << entry["name"];
    }
    const auto command = [&](std::string_view name) {
        for (const auto& entry : all)
            if (entry["name"] == name) return entry;
        return nlohmann::json();
    };
    EXPECT_EQ(command("env_capture_target_set")["types"]["CaptureTarget"],
              nlohmann::json::parse(R"({"tag":"kind","variants":[
                  {"tag":"SCREEN","members":[{"name":"display","type":"i32","required":true}]},
                  {"tag":"WINDOW","members":[{"name":"hwnd","type":"i64","required":true}]}]})"));
    EXPECT_EQ(command("env_capture_rule_add")["types"]["RuleMode"],
              nlohmann::json::parse(R"({"words":["ALLOW","DENY"]})"));
    EXPECT_EQ(command("env_grant")["arguments"][1],
              nlohmann::json::parse(R"({"name":"capability","type":"text","required":true,
                  "words":["OBSERVE_SCREEN","INSPECT_WINDOWS","READ_FILES","RUN_COMMAND",
                  "CONTROL_INPUT"]})"));
    EXPECT_EQ(command("settings_set")["types"], nlohmann::json::object());
}

// Options of the command line: a command's help through `kyv call`, an
// unknown option or subcommand as bad usage, each subcommand's help with the
// exit codes it can give and no other.
TEST(CommandLine, OptionsAndSubcommandsSayWhatTheyAre) {
    TempDir home;
    const auto help = run_kyv(home.path(), {"help", "settings_set"});
    for (const char* option : {"--help", "-h"}) {
        const auto asked = run_kyv(home.path(), {"call", "settings_set", option});
        EXPECT_EQ(asked.exit_code, 0) << option;
        EXPECT_EQ(asked.out, help.out) << option;
    }
    struct Usage {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string unknown_option =
        " is no option of `kyv call`; `kyv call --help` lists its options (put -- before "
        "arguments that begin with -)\n";
    const Usage usages[] = {
        {{"call", "boot_health", "-x"}, "-x" + unknown_option},
        // After the arguments as right after the name.
        {{"call", "boot_health", "{}", "-x"}, "-x" + unknown_option},
        {{"call", "boot_health", "{", "}", "--json"}, "--json" + unknown_option},
        {{"call", "boot_health", "--json", "{}"}, "--json" + unknown_option},
        {{"call", "boot_health", "-1"}, "-1" + unknown_option},
        {{"bogus"}, "kyv has no subcommand named bogus; `kyv --help` lists them\n"},
        {{"boot_health"}, "kyv has no subcommand named boot_health; `kyv --help` lists them\n"},
        {{"bo\u202egus"}, "kyv has no subcommand named bo\\u{202e}gus; `kyv --help` lists them\n"},
    };
    for (const Usage& u : usages) {
        SCOPED_TRACE(u.args.back());
        const auto run = run_kyv(home.path(), u.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.err, u.err);
        EXPECT_EQ(run.out, "");
    }

    const std::map<std::string, std::vector<std::string>> codes = {
        {"call", {"0", "1", "2", "69", "75"}},
        {"commands", {"0", "2"}},
        {"help", {"0", "2"}},
        {"events", {"0", "2", "4", "69"}},
        {"page", {"0", "2", "69"}},
        {"recover", {"0", "1", "2", "3"}},
    };
    for (const auto& [sub, gives] : codes) {
        SCOPED_TRACE(sub);
        const auto run = run_kyv(home.path(), {sub, "--help"});
        EXPECT_EQ(run.exit_code, 0);
        for (const char* code : {"0", "1", "2", "3", "4", "69", "75"}) {
            const bool listed = run.out.find(fmt::format("\n  {:<4}", code)) != std::string::npos;
            EXPECT_EQ(listed, std::ranges::find(gives, code) != gives.end()) << code;
        }
    }
    const auto call_help = run_kyv(home.path(), {"help", "call"});
    EXPECT_EQ(call_help.out, run_kyv(home.path(), {"call", "--help"}).out);
    EXPECT_NE(call_help.out.find("Usage: kyv call"), std::string::npos) << call_help.out;
}

// A body that is not a JSON object is refused as such, whatever the command
// takes: none of them reads arguments out of an array, null, a number or a
// text.
TEST(CommandLine, ArgumentsThatAreNoObjectAreRefused) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string not_object = "the request body is not a JSON object";
    for (const char* body : {"[]", "null", "1", "\"x\"", " [{\"key\":\"k\"}] ", "true"}) {
        for (const char* command : {"boot_health", "set_context"}) {
            SCOPED_TRACE(std::string(command) + " " + body);
            EXPECT_EQ(kyv.call(command, body), "rejected " + not_object);
        }
    }
    // The command line hands the text on as it is ("[1,2]" too).
    for (const char* body : {"[]", "[1,2]", "null"}) {
        SCOPED_TRACE(body);
        const auto run = run_kyv(home.path(), {"call", "boot_health", body});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, not_object + "\n");
    }
    // An object, blanks around it, goes through.
    EXPECT_EQ(kyv.call("set_context", " \n{\"key\":\"k\",\"value\":\"v\"} "), "resolved null");
    EXPECT_TRUE(kyv.call("boot_health", "\t{}").starts_with("resolved"));
}

// Each exit code through the real binary, with Kyv running and after it has
// stopped.
TEST(CommandLine, ExitCodesSayWhatHappened) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int code;
        std::string out;  // a part of stdout
        std::string err;  // a part of stderr
    };
    KyvProcess kyv(home.path());
    const Case running[] = {
        {{"call", "boot_health"}, {}, 0, R"({"healthy":true)", ""},
        {{"call", "settings_set", "-"},
         R"({"key":"runtime.endpoint","value":"http://127.0.0.1:11435"})",
         0,
         R"({"endpoint":"http://127.0.0.1:11435")",
         ""},
        {{"call", "no_such_command"},
         {},
         2,
         "",
         "Kyv has no command named no_such_command; `kyv commands` lists them\n"},
        {{"call", "settings_set", "-"}, "{\"key\":\"x\"", 1, "", "the request body is not JSON\n"},
        {{"call"}, {}, 2, "", "command is required"},
        {{"--no-such-option"}, {}, 2, "", "--no-such-option"},
        {{"help", "no_such_command"}, {}, 2, "", "Kyv has no command named no_such_command"},
        {{"-V"}, {}, 0, std::string(util::kVersion) + "\n", ""},
        {{"page"}, {}, 0, kyv.gateway().page_url() + "\n", ""},
    };
    for (const Case& c : running) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto run = run_kyv(home.path(), c.args, c.input);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }

    // `kyv events` follows until Kyv goes away, then says so. A blank say
    // answers with one event at once, which shows the subscription stands.
    KyvClient events(home.path(), {"events"}, "events");
    testing::wait_until(
        [&] {
            EXPECT_EQ(run_kyv(home.path(),
                              {"call", "kyv_say_streaming", R"({"text":" ","streamId":"probe"})"})
                          .exit_code,
                      0);
            return events.out().find("\"probe\"") != std::string::npos;
        },
        "kyv events to print the probe");
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    const auto ended = events.wait();
    EXPECT_EQ(ended.exit_code, 69);
    EXPECT_EQ(ended.err, "the running Kyv stopped: no more events will come\n");

    const std::string none = "no running Kyv was found";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"call", "boot_health"}, {"events"}, {"page"}}) {
        const auto run = run_kyv(home.path(), args);
        EXPECT_EQ(run.exit_code, 69) << args[0];
        EXPECT_TRUE(run.err.starts_with(none)) << run.err;
    }
}

// A name the command table does not know is bad usage, found before stdin is
// read or a running Kyv is looked for; a known name (an alias too) goes on.
TEST(CommandLine, AnUnknownCommandNameIsBadUsageBeforeAnythingElse) {
    TempDir home;
    const std::string lists = "; `kyv commands` lists them\n";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int code;
        std::string err;
    };
    const Case without_kyv[] = {
        {{"call", "nosuch", "{}"}, {}, 2, "Kyv has no command named nosuch" + lists},
        {{"call", "nosuch", "-"}, "not even JSON", 2, "Kyv has no command named nosuch" + lists},
        {{"call", "Boot_Health"}, {}, 2, "Kyv has no command named Boot_Health" + lists},
        {{"call", "boot_health/x"}, {}, 2, "Kyv has no command named boot_health/x" + lists},
        // Known names go on to look for the running Kyv.
        {{"call", "boot_health"}, {}, 69, "no running Kyv was found"},
        {{"call", "commerce_inventory_list"}, {}, 69, "no running Kyv was found"},
    };
    for (const Case& c : without_kyv) {
        SCOPED_TRACE(c.args[1]);
        const auto run = run_kyv(home.path(), c.args, c.input);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    KyvProcess kyv(home.path());
    const auto unknown = run_kyv(home.path(), {"call", "nosuch", "{}"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err, "Kyv has no command named nosuch" + lists);
    // The alias reaches its command, whose own answer comes back.
    const auto alias = run_kyv(home.path(), {"call", "commerce_inventory_list"});
    EXPECT_EQ(alias.exit_code, 1) << alias.err;
    EXPECT_EQ(alias.err, kyv.call("commerce_products_list").substr(9) + "\n");
}

// Arguments that are only blanks are no arguments, on the command line and
// on stdin.
TEST(CommandLine, BlankArgumentsAreNoArguments) {
    TempDir home;
    KyvProcess kyv(home.path());
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
    } cases[] = {
        {{"call", "boot_health", " "}, {}},   {{"call", "boot_health", " ", "\t"}, {}},
        {{"call", "boot_health", "\n"}, {}},  {{"call", "boot_health", "--", " "}, {}},
        {{"call", "boot_health", "-"}, "\n"}, {{"call", "boot_health", "-"}, " \r\n\t"},
        {{"call", "boot_health", "-"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.input));
        const auto run = run_kyv(home.path(), c.args, c.input);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.starts_with(R"({"healthy":true)")) << run.out;
    }
    // A command that needs an argument still says which.
    const auto needs = run_kyv(home.path(), {"call", "settings_set", " "});
    EXPECT_EQ(needs.exit_code, 1);
    EXPECT_NE(needs.err.find("key"), std::string::npos) << needs.err;
}

// A body is read to its length: a NUL byte, and whatever follows it, makes it
// no JSON, from stdin and on the gateway alike; the refused call changes
// nothing.
TEST(CommandLine, ANulByteInTheArgumentsIsNoJson) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string not_json = "the request body is not JSON";
    using namespace std::string_literals;
    const std::string bodies[] = {
        "{\"path\":\"/tmp\"}\0junk"s, "{\"path\":\"/tmp\"}\0{\"path\":\"/nonexistent\"}"s,
        "{\"path\":\"/tmp\"}\0"s,     "\0{\"path\":\"/tmp\"}"s,
        "{\"path\":\"/tmp\"} \0"s,
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(::testing::PrintToString(body));
        const auto run = run_kyv(home.path(), {"call", "fs_exists", "-"}, body);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, not_json + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(kyv.call("fs_exists", body), "rejected " + not_json);
    }
    EXPECT_EQ(kyv.call("fs_exists", R"({"path":"/tmp"})"), "resolved true");

    const std::string write = "{\"key\":\"runtime.reasoning_model\",\"value\":\"other\"}\0{}"s;
    EXPECT_EQ(run_kyv(home.path(), {"call", "settings_set", "-"}, write).exit_code, 1);
    EXPECT_EQ(kyv.call("settings_set", write), "rejected " + not_json);
    EXPECT_EQ(kyv.call_resolved("settings_runtime", nlohmann::json::object())["reasoningModel"],
              "qwen3:14b");
}

// The model server's address on this machine is refused for the part Kyv
// cannot build its requests' addresses from (a port no client can dial or a
// ":" with none after it, a port written with a leading zero, user
// information, capitals in the scheme or host, a query, a fragment, a path
// holding what a request's path cannot carry), not for its host; nothing is
// stored. A path of its own is kept: requests go below it.
TEST(CommandLine, AnEndpointKyvCannotBuildAddressesFromIsRefused) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string port = "the endpoint has no usable port after its host: ";
    const std::string host = "The reasoning runtime must be on this machine.";
    const std::string capitals =
        "the endpoint has capitals in its scheme or host, which not every reader of it takes: "
        "write them in lower case";
    const std::string query =
        "the endpoint has a query, which would stand before the path of every request Kyv "
        "sends: write it without the part from the `?`";
    const std::string fragment =
        "the endpoint has a fragment, which no request carries: write it without the part from "
        "the `#`";
    const std::string path = "the endpoint's path holds ";
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:0", port + "`:0`"},
        {"http://127.0.0.1:65536", port + "`:65536`"},
        {"http://localhost:99999/api", port + "`:99999`"},
        {"https://[::1]:0", port + "`:0`"},
        {"http://127.0.0.1:port", port + "`:port`"},
        {"http://127.0.0.1:", port + "`:`"},
        {"http://127.0.0.1:080",
         "the endpoint's port `:080` begins with a zero: write it as `:80`"},
        {"http://[::1]:00011434",
         "the endpoint's port `:00011434` begins with a zero: write it "
         "as `:11434`"},
        {"http://evil@127.0.0.1:80",
         "the endpoint has user information before its host, which Kyv never sends: write it "
         "without the part up to the `@`"},
        {"HTTP://127.0.0.1:11434", capitals},
        {"http://LocalHost:11434", capitals},
        {"http://127.0.0.1:11434/path?x=1#f", query},
        {"http://127.0.0.1:11434?", query},
        {"http://127.0.0.1:11434#f", fragment},
        {"http://127.0.0.1:11434/api#", fragment},
        {"http://127.0.0.1:11434/a b", path + "` `, which a request's path cannot carry: write "
                                              "it percent-encoded"},
        {"http://127.0.0.1:11434/a%zz", path + "`%`, which a request's path cannot carry: write "
                                               "it percent-encoded"},
        {"http://127.0.0.1:11434/é", path + "`é`, which a request's path cannot "
                                            "carry: write it percent-encoded"},
        {"http://192.0.2.1:0", host},
    };
    const auto set_endpoint = [](const std::string& endpoint) {
        return nlohmann::json{{"key", "runtime.endpoint"}, {"value", endpoint}}.dump();
    };
    for (const auto& [endpoint, refusal] : cases) {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(
            kyv.call("settings_set", set_endpoint(endpoint)).starts_with("rejected " + refusal));
    }
    // The command line shows the same.
    for (const std::string endpoint :
         {"HTTP://127.0.0.1:11434/path?x=1#f", "http://127.0.0.1:080"}) {
        const auto run = run_kyv(home.path(), {"call", "settings_set", set_endpoint(endpoint)});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, kyv.call("settings_set", set_endpoint(endpoint)).substr(9) + "\n");
        EXPECT_EQ(run.out, "");
    }
    const auto runtime = kyv.call_resolved("settings_runtime", nlohmann::json::object());
    EXPECT_EQ(runtime["endpoint"], "http://127.0.0.1:11434");
    EXPECT_EQ(runtime["endpointIsDefault"], true);
    for (const char* endpoint :
         {"http://127.0.0.1:65535", "https://localhost", "http://[::1]:80/ollama/",
          "http://127.0.0.1:11434/a-b_c.d~e/%41!$&'()*+,;=:@/"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(kyv.call_resolved("settings_set",
                                    {{"key", "runtime.endpoint"}, {"value", endpoint}})["endpoint"],
                  endpoint);
    }
}

// Rejection texts quote what they were given; on the terminal a control
// character (a NUL, an escape that would colour or move the cursor, a line
// break or a tab that would make it look like two texts) and a control that
// reorders the text around it are written as \u{hex}.
TEST(CommandLine, ControlCharactersOfARejectionArePrintedEscaped) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string unknown_key = "` is not a setting this build knows\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // A NUL never gets that far: the argument is refused at the door.
        {{"call", "settings_set", R"({"key":"a\u0000b","value":"x"})"},
         "invalid args `key` for command `settings_set`: text contains a NUL character\n"},
        {{"call", "settings_set", R"({"key":"\u001b[31mred\u001b[0m","value":"x"})"},
         "`\\u{1b}[31mred\\u{1b}[0m" + unknown_key},
        {{"call", "settings_set", R"({"key":"a\rb\u0007\u007f","value":"x"})"},
         "`a\\u{d}b\\u{7}\\u{7f}" + unknown_key},
        {{"call", "settings_set", R"({"key":"c1\u009b2J","value":"x"})"},
         "`c1\\u{9b}2J" + unknown_key},
        {{"call", "settings_set", R"({"key":"tab\tand\nline\r\n","value":"x"})"},
         "`tab\\u{9}and\\u{a}line\\u{d}\\u{a}" + unknown_key},
        // The controls that reorder text: an override, an embedding, an isolate.
        {{"call", "settings_set", R"({"key":"a\u202eb\u202ac\u2066d\u2069","value":"x"})"},
         "`a\\u{202e}b\\u{202a}c\\u{2066}d\\u{2069}" + unknown_key},
        // Their neighbours are text.
        {{"call", "settings_set", R"({"key":"\u2029\u202f\u2065\u206a","value":"x"})"},
         "`\u2029\u202f\u2065\u206a" + unknown_key},
        {{"call", "settings_set", R"({"key":"caf\u00e9 \u2014 ok","value":"x"})"},
         "`caf\u00e9 \u2014 ok" + unknown_key},
        {{"call", "no\x1bsuch"},
         "Kyv has no command named no\\u{1b}such; `kyv commands` lists them\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto run = run_kyv(home.path(), c.args);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_EQ(run.err, c.err);
    }
}

// A tool's text ends in the line break its program printed last: the
// rejection is shown without it (one line break closes every message), while
// the breaks and tabs inside it stay escaped.
TEST(CommandLine, ARejectionShowsNoTrailingLineBreakEscaped) {
    TempDir home;
    const auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(testing::fake_bin_dir()) + "/powershell",
                                    bin / "powershell");
    KyvProcess kyv(home.path(), {"/usr/bin/env", "PATH=" + bin.string()});
    const std::pair<std::string, std::string> cases[] = {
        {"ERR: boom\n", "ERR: boom\n"}, {"ERR: boom\r\n", "ERR: boom\n"},
        {"boom\n\n\r\n", "boom\n"},     {"a\r\nb\n", "a\\u{d}\\u{a}b\n"},
        {"tab\t\n", "tab\\u{9}\n"},     {"\n", "\n"},
    };
    for (const auto& [printed, shown] : cases) {
        SCOPED_TRACE(::testing::PrintToString(printed));
        const auto run = run_kyv(
            home.path(),
            {"call", "run_powershell", nlohmann::json{{"command", "fail 1 " + printed}}.dump()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, shown);
        EXPECT_EQ(run.out, "");
    }
}

// What Kyv answers reaches the terminal with the controls a rejection shows
// escaped escaped too: every bidirectional control, DEL and the C1 controls,
// written as JSON escapes, so a reply and an event line stay the JSON they
// were and read back as the same texts.
TEST(CommandLine, RepliesAndEventsShowBidirectionalControlsEscaped) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string name = "Eve\u202eLIVE\u202c \u2066x\u2069\u2067y\u2068z";
    EXPECT_EQ(kyv.call_resolved("agents_create", {{"name", name}, {"role", "r"}})["name"], name);
    const auto listed = run_kyv(home.path(), {"call", "agents_list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(R"("Eve\u202eLIVE\u202c \u2066x\u2069\u2067y\u2068z")"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(nlohmann::json::parse(listed.out).back()["name"], name);

    // Every Bidi_Control character, DEL and C1; their neighbours stay text.
    const std::string value =
        "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
        "\x7f\u0080\u009b\u009f|\u061b\u200d\u2010\u202f\u2065\u206a\u00a0";
    ASSERT_EQ(kyv.call("set_context", nlohmann::json{{"key", "k"}, {"value", value}}.dump()),
              "resolved null");
    const auto context = run_kyv(home.path(), {"call", "get_context", R"({"key":"k"})"});
    ASSERT_EQ(context.exit_code, 0) << context.err;
    EXPECT_EQ(context.out,
              "\"\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068"
              "\\u2069\\u007f\\u0080\\u009b\\u009f|\u061b\u200d\u2010\u202f\u2065\u206a\u00a0\"\n");
    EXPECT_EQ(nlohmann::json::parse(context.out), value);
    // The same in a rejection.
    const auto refused =
        run_kyv(home.path(),
                {"call", "settings_set", nlohmann::json{{"key", value}, {"value", "x"}}.dump()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with(
        "`\\u{61c}\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}"
        "\\u{2067}\\u{2068}\\u{2069}\\u{7f}\\u{80}\\u{9b}\\u{9f}|\u061b\u200d\u2010\u202f\u2065"
        "\u206a\u00a0` is not a setting"))
        << refused.err;

    // An event line: a blank say answers with its done event at once.
    KyvClient events(home.path(), {"events"}, "events");
    const std::string stream = "s\u202e1";
    testing::wait_until(
        [&] {
            EXPECT_EQ(kyv.call("kyv_say_streaming",
                               nlohmann::json{{"text", " "}, {"streamId", stream}}.dump())
                          .substr(0, 8),
                      "resolved");
            return events.out().find(R"("s\u202e1")") != std::string::npos;
        },
        "kyv events to print the stream id escaped");
    EXPECT_EQ(events.out().find("\u202e"), std::string::npos);
}

// The help explains the arguments that were a bare "object": the identity
// document member by member, the personality as a map of numbers; and a
// search's sort and its filters' words.
TEST(CommandLine, HelpExplainsIdentityPersonalityAndSearchWords) {
    TempDir home;
    const auto identity = run_kyv(home.path(), {"help", "identity_set"});
    EXPECT_EQ(identity.exit_code, 0) << identity.err;
    for (const std::string part : {
             "  identity  IdentityDocument  required\n",
             "IdentityDocument is an object with these members:\n"
             "  profileId           ProfileId           optional\n"
             "  label               text                optional\n"
             "  assistantName       text                optional\n"
             "  description         text                optional\n"
             "  role                text                optional\n"
             "  traits              IdentityTraits      optional\n"
             "  profanity           ProfanityLevel      optional\n"
             "  slang               SlangLevel          optional\n"
             "  technical           TechnicalDepth      optional\n"
             "  relationship        RelationshipStance  optional\n"
             "  notifications       NotificationStyle   optional\n"
             "  taskReporting       TaskReportingStyle  optional\n"
             "  language            text                optional\n"
             "  behaviour           IdentityBehaviour   optional\n"
             "  customInstructions  text                optional\n"
             "  rules               list of text        optional\n"
             "  neverDo             list of text        optional\n",
             "ProfileId is one of these texts:\n"
             "  \"default\", \"professional\", \"friend\", \"executive\", \"study\", "
             "\"developer\",\n  \"creative\", \"coach\", \"custom\"\n",
             "  neverDo             list of text        optional\n"
             "  Members it does not name, and values it cannot use, change nothing.\n",
             "IdentityTraits is an object with these members:\n  warmth          f64  optional\n",
             "  technicality    f64  optional\n"
             "  Only these keys, exactly as written, are read; a strength is held in 0..1.\n",
             "IdentityBehaviour is an object with these members:\n"
             "  askFollowUps              bool  optional\n",
             "  useHumor                  bool  optional\n"
             "  Only these keys are read, each when it holds a boolean.\n",
             "ProfanityLevel is one of these texts:\n  \"off\", \"light\", \"normal\", "
             "\"unrestricted\"\n",
             "TaskReportingStyle is one of these texts:\n  \"resultOnly\", \"steps\", "
             "\"narrated\"\n",
         })
        EXPECT_NE(identity.out.find(part), std::string::npos) << part << "\nin " << identity.out;
    EXPECT_EQ(identity.out.find("object  required"), std::string::npos) << identity.out;
    EXPECT_NE(run_kyv(home.path(), {"help", "identity_preview"}).out.find("IdentityDocument"),
              std::string::npos);

    const auto create = run_kyv(home.path(), {"help", "agents_create"});
    EXPECT_THAT(create.out, ::testing::HasSubstr("  personality    map of f64    optional\n"));
    EXPECT_EQ(create.out.find("object  optional"), std::string::npos) << create.out;

    const auto search = run_kyv(home.path(), {"help", "web_search"});
    EXPECT_EQ(search.exit_code, 0) << search.err;
    for (const std::string part : {
             "sort is any text. It is read but changes neither the search nor its results.\n",
             "SearchFilterArg is an object with these members:\n"
             "  dim    FilterDim  required\n"
             "  op     FilterOp   required\n"
             "  value  text       required\n",
             "FilterDim is one of these texts:\n"
             "  \"price\", \"recency\", \"location\", \"sellerType\", \"capacity\", "
             "\"condition\"\n"
             "  Any other text adds nothing to the query.\n",
             "FilterOp is one of these texts:\n  \"lt\", \"gt\"\n"
             "  Only a price filter reads it; any other text adds the bare value.\n",
         })
        EXPECT_NE(search.out.find(part), std::string::npos) << part << "\nin " << search.out;

    const auto all = nlohmann::json::parse(run_kyv(home.path(), {"commands", "--json"}).out);
    for (const auto& entry : all) {
        if (entry["name"] == "web_search") {
            EXPECT_EQ(entry["arguments"][3],
                      nlohmann::json::parse(R"({"name":"sort","type":"text","required":false,
                          "words":[],"others":"It is read but changes neither the search nor its results."})"));
            EXPECT_EQ(entry["types"].value("FilterOp", nlohmann::json()),
                      nlohmann::json::parse(R"({"words":["lt","gt"],
                          "others":"Only a price filter reads it; any other text adds the bare value."})"));
        }
        if (entry["name"] == "agents_create") {
            EXPECT_EQ(entry["arguments"][5]["type"], "map of f64");
        }
    }
}

// An identity document is read as the profile's own reader reads it, in a
// preview as when it is set: a key it does not know (at its top, in its
// traits or behaviour flags), a trait spelled in another case and a value it
// cannot use change nothing, and the rest of the document is taken. A key
// given twice is still refused, and nothing is stored then.
TEST(CommandLine, AnIdentityDocumentTakesWhatItKnowsAndIgnoresTheRest) {
    TempDir home;
    KyvProcess kyv(home.path());
    struct Case {
        std::string document;
        std::string pointer;  // where the document's effect shows in the profile
        nlohmann::json value;
    };
    const Case cases[] = {
        {R"({"assistantName":"Ava","colour":"blue"})", "/assistantName", "Ava"},
        {R"({"traits":{"Warmth":0.9,"warmth":7}})", "/traits/warmth", 1.0},
        {R"({"traits":{"HUMOR":0.1,"humor":"0.9","charm":1},"label":"Mine"})", "/traits/humor",
         0.45},
        {R"({"behaviour":{"humor":true,"useHumor":false,"askFollowUps":"no"}})",
         "/behaviour/useHumor", false},
        {R"({"profanity":"Off","slang":"off","nickname":{"a":[1]}})", "/slang", "off"},
    };
    const auto call = [&](std::string_view command, const std::string& document) {
        const auto run = run_kyv(home.path(), {"call", std::string(command),
                                               R"({"agentId":"kyv","identity":)" + document + "}"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return nlohmann::json::parse(run.out, nullptr, false);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const auto preview = call("identity_preview", c.document);
        const auto set = call("identity_set", c.document);
        EXPECT_EQ(set.value(nlohmann::json::json_pointer(c.pointer), nlohmann::json()), c.value)
            << set;
        EXPECT_EQ(preview.value("identity", nlohmann::json()), set);
        EXPECT_EQ(kyv.call_resolved("identity_get", {{"agentId", "kyv"}}), set);
    }
    const auto stored = kyv.call_resolved("identity_get", {{"agentId", "kyv"}});
    EXPECT_EQ(stored["label"], "Mine");
    EXPECT_EQ(stored["profanity"], "light");
    EXPECT_EQ(stored["behaviour"]["askFollowUps"], true);

    for (const char* command : {"identity_set", "identity_preview"}) {
        SCOPED_TRACE(command);
        const auto twice = run_kyv(
            home.path(), {"call", command,
                          R"({"agentId":"kyv","identity":{"traits":{"warmth":0,"warmth":0}}})"});
        EXPECT_EQ(twice.exit_code, 1);
        EXPECT_EQ(twice.err, "invalid args `identity` for command `" + std::string(command) +
                                 "`: duplicate field `warmth`\n");
    }
    EXPECT_EQ(kyv.call_resolved("identity_get", {{"agentId", "kyv"}}), stored);
}

// A Kyv busy with other calls is asked again after the wait its answer asks
// for, a few times; then `kyv call` says that Kyv is busy and exits 75, which
// its help lists. Large calls whose bodies are still to come hold what the
// bodies of calls under way may hold together, so a call with large
// arguments is refused busy while a small one is taken beside them; once
// they have gone, a call that was asking again is answered.
TEST(CommandLine, ABusyKyvIsSaidToBeBusy) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::string large_head = fmt::format(
        "POST /invoke/fs_exists HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Length: {}\r\n\r\n",
        gw.port, gw.token, shell::kMaxRequestBodyBytes);
    std::vector<int> held;
    for (std::size_t bytes = 0; bytes < shell::kMaxLargeBodyBytes;
         bytes += shell::kMaxRequestBodyBytes) {
        held.push_back(testing::connect_loopback(gw.port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(testing::write_all(held.back(), large_head));
    }
    const std::string large_args =
        nlohmann::json{{"path", "/" + std::string(shell::kMaxBodyReadHereBytes, 'a')}}.dump();
    const std::string asked_again = "the running Kyv is busy; asking again in 1 s\n";
    std::string each_time_asked;
    for (int i = 0; i < shell::kBusyRetries; ++i) each_time_asked += asked_again;

    // The held calls' heads are read in turn with those of the call: until
    // all of them are, the call is taken.
    testing::KyvRun refused;
    testing::wait_until(
        [&] {
            refused = run_kyv(home.path(), {"call", "fs_exists", "-"}, large_args);
            return refused.exit_code != 0;
        },
        "kyv call to find Kyv busy");
    EXPECT_EQ(refused.exit_code, 75);
    EXPECT_EQ(refused.err, each_time_asked + "Kyv is busy with other calls; try again shortly\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(run_kyv(home.path(), {"call", "--help"}).out,
                ::testing::HasSubstr("\n  75  Kyv was busy with other calls"));
    const auto small = run_kyv(home.path(), {"call", "boot_health"});
    EXPECT_EQ(small.exit_code, 0) << small.err;

    KyvClient waiting(home.path(), {"call", "fs_exists", large_args}, "waiting");
    testing::wait_until([&] { return waiting.err().starts_with(asked_again); },
                        "the call to be refused busy");
    for (const int fd : held) ::close(fd);
    const auto answered = waiting.wait();
    EXPECT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_EQ(answered.out, "false\n");
}

// What the events tests drive a Kyv with: says whose "done" events are
// long, their stream ids of a `tag` and `bytes` long.
void say_long_event(const KyvProcess& kyv, const std::string& tag, std::size_t bytes) {
    const std::string args = R"({"text":" ","streamId":")" + tag +
                             std::string(bytes - std::min(bytes, tag.size()), 'a') + R"("})";
    ASSERT_TRUE(kyv.call("kyv_say_streaming", args).starts_with("resolved ")) << tag;
}

// The tags of the events of at least `bytes` that `kyv events` printed into
// `out_file`, in order.
std::vector<std::string> long_event_tags(const std::filesystem::path& out_file, std::size_t bytes) {
    std::vector<std::string> tags;
    for (const std::string& line : cli_lines(testing::read_file(out_file))) {
        const auto at = line.find(R"("streamId":")");
        if (line.size() >= bytes)
            tags.push_back(at == std::string::npos ? "?" : line.substr(at + 12, 4));
    }
    return tags;
}

// Says short `tag`s until `client` has printed one: it is subscribed.
void wait_events_subscribed(const KyvProcess& kyv, const KyvClient& client,
                            const std::string& tag) {
    testing::wait_until(
        [&] {
            say_long_event(kyv, tag, tag.size());
            return client.out().find('"' + tag + '"') != std::string::npos;
        },
        "kyv events to print " + tag);
}

// The events of a flood that leaves a `kyv events` held up behind: more than
// the most that waits and the connection's buffers hold together, whatever
// this machine lets them grow to.
constexpr std::size_t kFloodEventBytes = 8'000'000;
int flood_events_behind() {
    return static_cast<int>(((64 << 20) + testing::most_tcp_buffers_hold()) / kFloodEventBytes) + 2;
}

// Stops the `kyv events` of `pid` and floods it ("d00-", "d01-", ...); it
// stays stopped.
void flood_stopped_reader(const KyvProcess& kyv, pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (int i = 0; i < flood_events_behind(); ++i)
        say_long_event(kyv, fmt::format("d{:02}-", i), kFloodEventBytes);
}

// The flood's events printed after `before` others: the first of them,
// whole and in order, not all; how many.
std::size_t expect_flood_begun(const std::vector<std::string>& tags, std::size_t before) {
    EXPECT_GE(tags.size(), before);
    if (tags.size() < before) return 0;
    const std::vector<std::string> flood(tags.begin() + static_cast<std::ptrdiff_t>(before),
                                         tags.end());
    EXPECT_LT(flood.size(), static_cast<std::size_t>(flood_events_behind()));
    for (std::size_t i = 0; i < flood.size(); ++i)
        EXPECT_EQ(flood[i], fmt::format("d{:02}-", i)) << "event " << i;
    return flood.size();
}

constexpr std::string_view kFellBehindText =
    "this subscription fell behind the running Kyv's events (more than 64 MiB of them waited "
    "unsent), so Kyv dropped it: the events after those printed were not printed\n";

// `kyv events` that reads slower than the events come is told so once Kyv
// drops it, more than 64 MiB of them waiting unsent for it: it prints the
// events sent before that, whole and in order, says it fell behind and exits
// 4, while Kyv runs on and a new subscription follows. The control: held up
// while a few of them wait, it prints every one and follows on. The events
// are the "done" of blank says with long stream ids.
TEST(CommandLine, AnEventsReaderThatFallsBehindIsToldSo) {
    constexpr std::size_t kLongEventBytes = 2'000'000;
    TempDir home;
    KyvProcess kyv(home.path());
    const auto out_file = home.path() / "slow.out";
    const auto printed_tags = [&] { return long_event_tags(out_file, kLongEventBytes); };

    KyvClient slow(home.path(), {"events"}, "slow");
    wait_events_subscribed(kyv, slow, "probe");

    ASSERT_EQ(::kill(slow.pid(), SIGSTOP), 0);
    for (int i = 0; i < 4; ++i) say_long_event(kyv, fmt::format("c{:02}-", i), kLongEventBytes);
    ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);
    testing::wait_until([&] { return std::filesystem::file_size(out_file) > 4 * kLongEventBytes; },
                        "kyv events to print the events it was held up for");
    testing::wait_until([&] { return printed_tags().size() == 4; },
                        "the last of them to be printed whole");
    EXPECT_EQ(printed_tags(), (std::vector<std::string>{"c00-", "c01-", "c02-", "c03-"}));

    ASSERT_NO_FATAL_FAILURE(flood_stopped_reader(kyv, slow.pid()));
    ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);
    // It prints the 64 MiB sent before the drop first: long on a loaded
    // machine.
    const auto dropped = slow.wait(std::chrono::minutes(3));
    EXPECT_EQ(dropped.exit_code, 4);
    EXPECT_EQ(dropped.err, kFellBehindText);
    EXPECT_GT(expect_flood_begun(printed_tags(), 4), 0U);

    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {"));
    KyvClient again(home.path(), {"events"}, "again");
    wait_events_subscribed(kyv, again, "again");
}

// A `kyv events` dropped for falling behind that reads nothing for longer
// than Kyv's idle time (3 s here) is closed without the close frame that
// says so; once it reads again it prints what had reached it, whole and in
// order (as much as the connection's buffers held), and is told it fell
// behind all the same (exit 4), while Kyv runs on. The control: the same
// pause, Kyv stopped meanwhile and another started in its place (the gateway
// file names a live Kyv, not the one followed); it is told that Kyv stopped
// (exit 69).
TEST(CommandLine, AnEventsReaderPausedPastTheIdleTimeIsToldItFellBehind) {
    struct Case {
        const char* name;
        bool kyv_stops;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {"Kyv runs on", false, 4, std::string(kFellBehindText)},
        {"Kyv stopped, another started", true, 69,
         "the running Kyv stopped: no more events will come\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        KyvProcess kyv(home.path(), {"/usr/bin/env", "KYV_GATEWAY_IDLE_TIMEOUT_MS=3000"});
        KyvClient slow(home.path(), {"events"}, "slow");
        wait_events_subscribed(kyv, slow, "probe");
        ASSERT_NO_FATAL_FAILURE(flood_stopped_reader(kyv, slow.pid()));
        // Kyv lets go of the connection once the reader has read nothing for
        // the idle time.
        testing::wait_until([&] { return testing::connections_held_on(kyv.gateway().port) == 0; },
                            "Kyv to close the connection of the reader");
        std::optional<KyvProcess> another;
        if (c.kyv_stops) {
            EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
            another.emplace(home.path());
        }
        ASSERT_EQ(::kill(slow.pid(), SIGCONT), 0);
        const auto ended = slow.wait(std::chrono::minutes(3));
        EXPECT_EQ(ended.exit_code, c.exit_code);
        EXPECT_EQ(ended.err, c.err);
        expect_flood_begun(long_event_tags(home.path() / "slow.out", kFloodEventBytes), 0);
        if (!c.kyv_stops) {
            EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {"));
        }
    }
}

// Each subcommand's help lists the exit codes it gives in its own words, and
// every exit of it is one of those.
TEST(CommandLine, EachExitIsOneItsSubcommandsHelpLists) {
    TempDir home;
    const auto codes_listed = [&](const std::string& sub) {
        const auto help = run_kyv(home.path(), {sub, "--help"});
        EXPECT_EQ(help.exit_code, 0) << sub;
        return help.out.substr(help.out.find("Exit codes:\n"));
    };
    std::map<std::string, std::string> listed = {{"call", codes_listed("call")},
                                                 {"recover", codes_listed("recover")}};
    EXPECT_EQ(listed["call"],
              "Exit codes:\n"
              "  0   the command answered: its reply (or the help asked for) is on stdout\n"
              "  1   Kyv rejected the call: the reason is on stderr\n"
              "  2   bad usage: an unknown option or command name, or arguments on stdin that\n"
              "      cannot be read or are longer than 8 MiB\n"
              "  69  no running Kyv could be reached, or it went away\n"
              "  75  Kyv was busy with other calls, and still was each time it was asked again:\n"
              "      try again later\n"
              "\n`kyv commands` lists every command; `kyv help NAME` explains one.\n");
    EXPECT_EQ(listed["recover"],
              "Exit codes:\n"
              "  0   the database was recovered whole, or it was healthy and is unchanged; the\n"
              "      account (or the help asked for) is on stdout\n"
              "  1   nothing was written; the database is as it was (the reason is on stderr)\n"
              "  2   bad usage: an unknown option or argument\n"
              "  3   the recovered database is in place but lacks part of the damaged one\n"
              "\n`kyv commands` lists every command; `kyv help NAME` explains one.\n");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int code;
    };
    const std::string over_limit(8 * 1024 * 1024 + 1, ' ');
    // The exits the other tests of this file do not show already, each
    // with its code and the subcommand whose help must list it.
    const Case without_kyv[] = {
        {{"call", "boot_health", "-"}, over_limit, 2},
        {{"commands", "extra"}, {}, 2},
        {{"events", "--help"}, {}, 0},
        {{"page", "extra"}, {}, 2},
        {{"recover"}, {}, 1},
        {{"recover", "--help"}, {}, 0},
        {{"recover", "--force"}, {}, 2},
    };
    for (const Case& c : without_kyv) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto run = run_kyv(home.path(), c.args, c.input);
        EXPECT_EQ(run.exit_code, c.code) << run.err;
        const std::string& sub = c.args.front();
        if (!listed.contains(sub)) listed[sub] = codes_listed(sub);
        EXPECT_NE(listed[sub].find(fmt::format("\n  {:<4}", run.exit_code)), std::string::npos)
            << listed[sub];
        // The stdin refusal names the limit.
        if (c.input) {
            EXPECT_EQ(run.err, "the arguments on stdin are longer than 8388608 bytes\n");
        }
    }
}

}  // namespace
}  // namespace kyv
