// The command line as a newcomer meets it, through the real binary: the
// listing and the help come from the command table, and every exit code
// means one thing (0 done, 1 rejected, 2 usage, 69 no running Kyv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "app/command_help.hpp"
#include "app/command_table.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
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
          "  1   Kyv rejected", "  2   bad usage", "  69  no running Kyv"})
        EXPECT_NE(usage.out.find(part), std::string::npos) << part << " in " << usage.out;
    EXPECT_EQ(run_kyv(home.path(), {"help"}).out, usage.out);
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

// The model server's address on this machine with a port no client can dial
// (or a ":" with none after it), or with user information before its host, is
// refused for that part, not for its host; nothing is stored.
TEST(CommandLine, AnEndpointWithAPortNoClientCanDialOrAUserPartIsRefused) {
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string port = "the endpoint has no usable port after its host: ";
    const std::string host = "The reasoning runtime must be on this machine.";
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:0", port + "`:0`"},
        {"http://127.0.0.1:65536", port + "`:65536`"},
        {"http://localhost:99999/api", port + "`:99999`"},
        {"https://[::1]:0", port + "`:0`"},
        {"http://127.0.0.1:port", port + "`:port`"},
        {"http://127.0.0.1:", port + "`:`"},
        {"http://evil@127.0.0.1:80",
         "the endpoint has user information before its host, which Kyv never sends: write it "
         "without the part up to the `@`"},
        {"http://192.0.2.1:0", host},
    };
    for (const auto& [endpoint, refusal] : cases) {
        SCOPED_TRACE(endpoint);
        const auto run = run_kyv(
            home.path(), {"call", "settings_set",
                          nlohmann::json{{"key", "runtime.endpoint"}, {"value", endpoint}}.dump()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.err.starts_with(refusal)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const auto runtime = kyv.call_resolved("settings_runtime", nlohmann::json::object());
    EXPECT_EQ(runtime["endpoint"], "http://127.0.0.1:11434");
    EXPECT_EQ(runtime["endpointIsDefault"], true);
    EXPECT_EQ(kyv.call_resolved("settings_set", {{"key", "runtime.endpoint"},
                                                 {"value", "http://127.0.0.1:65535"}})["endpoint"],
              "http://127.0.0.1:65535");
}

// Rejection texts quote what they were given; on the terminal a control
// character (a NUL, an escape that would colour or move the cursor) is
// written as \u{hex}, the line break and the tab as they are.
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
        {{"call", "settings_set", R"({"key":"tab\tand\nline","value":"x"})"},
         "`tab\tand\nline" + unknown_key},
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

}  // namespace
}  // namespace kyv
