// The PowerShell tool against a fake `powershell` (tests/fixtures/bin) found
// through a PATH of our choosing: the exact argument list, which stream
// answers, lossy decoding, the start failure and the deadline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/command_harness.hpp"
#include "fixtures/env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "tools/powershell.hpp"

namespace kyv::tools {
namespace {

using namespace std::chrono_literals;

Result<std::string> powershell(const std::string& command,
                               std::chrono::milliseconds deadline = testing::kWaitLimit) {
    // A relative entry that would hold it too must not count.
    return run_powershell_with(
        command, testing::env_from({{"PATH", std::string("relative:") + KYV_FAKE_BIN_DIR}}),
        deadline);
}

TEST(RunPowershell, CommandIsOneArgumentAfterNoProfileAndCommand) {
    const std::string command = "Write-Output \"a b\" 'c';\n$x = `\"d\"` | % { $_ } # é";
    EXPECT_EQ(powershell(command).value(),
              nlohmann::json::array({"-NoProfile", "-Command", command}).dump() + "\n");
}

TEST(RunPowershell, ExitCodeChoosesTheStream) {
    const struct {
        const char* command;
        bool ok;
        const char* text;
    } cases[] = {
        {"noisy", true, "out\n"},                          // exit 0: standard error dropped
        {"fail 3", false, ""},                             // exit 3, nothing on stderr: empty error
        {"fail 1 Boom: bad\r\n", false, "Boom: bad\r\n"},  // untrimmed, output dropped
        {"bytes", true, "ok \xEF\xBF\xBD\xEF\xBF\xBD!"},   // bad bytes as U+FFFD
    };
    for (const auto& c : cases) {
        const auto ran = powershell(c.command);
        EXPECT_EQ(ran.has_value(), c.ok) << c.command;
        EXPECT_EQ(ran ? *ran : ran.error(), c.text) << c.command;
    }
}

TEST(RunPowershell, MissingProgramAndDeadline) {
    testing::TempDir empty;
    EXPECT_EQ(
        run_powershell_with("x", testing::env_from({{"PATH", empty.path().string()}}), 1s).error(),
        "program not found");
    EXPECT_EQ(run_powershell_with("x", testing::env_from({}), 1s).error(), "program not found");
    EXPECT_EQ(powershell("hang", 1s).error(),
              "PowerShell did not finish within 1 s; it was stopped");
}

TEST(RunPowershell, RejectsThroughTheDispatcherAsPlainText) {
    // Kyv's own PATH holds no powershell on this system.
    testing::CommandHarness harness;
    EXPECT_EQ(testing::show(harness.call("run_powershell", nlohmann::json{{"command", "1"}})),
              "rejected program not found");
    const std::string mistyped =
        testing::show(harness.call("run_powershell", nlohmann::json{{"command", 1}}));
    EXPECT_TRUE(
        mistyped.starts_with("rejected invalid args `command` for command `run_powershell`: "))
        << mistyped;
}

}  // namespace
}  // namespace kyv::tools
