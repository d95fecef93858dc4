// The boot commands through the dispatcher, with and without a start-up log.
// A log path is fixed for the life of a process, so the case with a log runs
// in a child.
#include <gtest/gtest.h>

#include "boot/startup_log.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::app {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::show;
using nlohmann::json;

// Neither test starts a log in the test process itself, so here health is good with a null path,
// and of the well-formed calls only the tail is refused.
TEST(BootCommands, WithoutALog) {
    CommandHarness harness;
    EXPECT_EQ(show(harness.call("boot_health")),
              R"(resolved {"healthy":true,"failures":[],"logPath":null})");
    EXPECT_EQ(show(harness.call("boot_log_path")), "resolved null");
    EXPECT_EQ(show(harness.call("boot_log_tail")), "rejected no startup log on this machine");
    // There is still no log here, yet the refusal is about `lines`: arguments are read before the
    // command looks for a log.
    EXPECT_EQ(show(harness.call("boot_log_tail", json{{"lines", "3"}})),
              "rejected invalid args `lines` for command `boot_log_tail`: invalid type: string "
              "\"3\", expected u64");
}

TEST(BootCommands, WithALog) {
    kyv::testing::TempDir tmp;
    // The body reports through its return value and stderr: 1 for no log, 2 for a wrong answer, 3
    // for a wrong tail, 0 for success.
    const auto outcome = kyv::testing::run_in_child([&] {
        const std::string appdata = tmp.path().string();
        // Only APPDATA resolves, to the temporary directory; any other name looks unset.
        auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "APPDATA") return appdata;
            return std::nullopt;
        };
        const auto log = boot::init_startup_log("0.8.1", env);
        if (!log) return 1;
        boot::record_failure("db.migration", "The database was not brought up to date", "locked");
        CommandHarness harness;
        // Dumping the path as JSON escapes it, backslashes included, just as the answers show it.
        const std::string quoted = json(log->string()).dump();
        const std::vector<std::pair<std::string, std::string>> calls{
            {show(harness.call("boot_health")),
             R"(resolved {"healthy":false,"failures":[{"kind":"db.migration","summary":)"
             R"("The database was not brought up to date","technical":"locked"}],"logPath":)" +
                 quoted + "}"},
            {show(harness.call("boot_log_path")), "resolved " + quoted},
            {show(harness.call("boot_log_tail", json{{"lines", 0}})), "resolved []"},
        };
        for (const auto& [got, expected] : calls) {
            if (got != expected) {
                std::fprintf(stderr, "got %s\nexpected %s\n", got.c_str(), expected.c_str());
                return 2;
            }
        }
        const auto tail = harness.call("boot_log_tail", json{{"lines", 1}});
        // The size is checked before the first entry is read, and only the end of that line is
        // compared, so whatever comes before the kind may vary.
        if (!tail || tail->size() != 1 ||
            !(*tail)[0].get<std::string>().ends_with(
                "[db.migration] The database was not brought up to date: locked")) {
            std::fprintf(stderr, "tail %s\n", show(tail).c_str());
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

}  // namespace
}  // namespace kyv::app
