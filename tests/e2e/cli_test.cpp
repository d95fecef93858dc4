// The command line as a newcomer meets it, through the real binary: the
// listing and the help come from the command table, and every exit code
// means one thing (0 done, 1 rejected, 2 usage, 69 no running Kyv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include <nlohmann/json.hpp>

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
    const auto lines = cli_lines(listed.out);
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
        {{"call", "no_such_command"}, {}, 1, "", "Command no_such_command not found\n"},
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

}  // namespace
}  // namespace kyv
