// The PowerShell tool against a fake `powershell` (tests/fixtures/bin) found
// through a PATH of our choosing: the exact argument list, which stream
// answers, lossy decoding, the start failure and the deadline; and through
// the dispatcher, that a run does not hold up other commands.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/build_paths.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/env.hpp"
#include "fixtures/hung_process.hpp"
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
        command, testing::env_from({{"PATH", std::string("relative:") + kyv::testing::fake_bin_dir()}}),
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

// Kyv's own PATH for the length of a test (each test runs in a process of
// its own; set before any thread that reads it starts, put back after).
class OwnPath {
  public:
    explicit OwnPath(const char* path) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path, 1);
    }
    ~OwnPath() { ::setenv("PATH", old_.c_str(), 1); }
    OwnPath(const OwnPath&) = delete;
    OwnPath& operator=(const OwnPath&) = delete;

  private:
    std::string old_;
};

TEST(RunPowershell, OtherCommandsAnswerWhileItRuns) {
    const OwnPath path(kyv::testing::fake_bin_dir());
    testing::TempDir dir;
    const auto pid_file = dir / "powershell.pid";
    testing::CommandHarness harness;
    auto running =
        harness.start("run_powershell", nlohmann::json{{"command", "hang " + pid_file.string()}});
    harness.run_until([&] { return std::filesystem::exists(pid_file); },
                      "PowerShell to be running");
    // Signalled through a pidfd: the pid may be reaped and reused once the
    // call has ended. A failing check below must not leave the call waiting
    // for its 120 s.
    const testing::HungProcess powershell(pid_file);
    ASSERT_TRUE(powershell);

    // One command on the blocking pool, one on the event loop.
    EXPECT_EQ(testing::show(harness.call("fs_exists", nlohmann::json{{"path", pid_file.string()}})),
              "resolved true");
    EXPECT_TRUE(testing::show(harness.call("boot_health")).starts_with("resolved {"));
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Ended from outside: exit 137 with nothing on standard error.
    ASSERT_TRUE(powershell.kill());
    EXPECT_EQ(testing::show(harness.await(running, "the end of the PowerShell call")), "rejected ");
}

}  // namespace
}  // namespace kyv::tools
