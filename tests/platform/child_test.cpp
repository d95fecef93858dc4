// The child runner with real programs: what the child gets (its arguments
// untouched, no input, no descriptor of ours, a group of its own, the working
// folder asked for), both
// streams read whole, exit codes, and each way a run is cut short: the
// deadline (which kills the whole group), the byte cap, a descendant left
// holding a pipe; and the descriptor limit every started program gets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/build_paths.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "platform/child.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"

namespace kyv::platform {
namespace {

using namespace std::chrono_literals;

const std::string kFakePowershell = std::string(kyv::testing::fake_bin_dir()) + "/powershell";

ChildOutcome run(std::string program, std::vector<std::string> args,
                 std::chrono::milliseconds deadline = testing::kWaitLimit,
                 std::size_t cap = std::size_t{16} << 20) {
    auto ran = run_child({std::move(program), std::move(args), deadline, cap});
    if (!ran) throw std::runtime_error("could not start: " + ran.error().text);
    return std::move(*ran);
}

TEST(RunChild, PassesArgumentsUntouchedAndReadsBothStreams) {
    const std::string odd = "a \"quoted\" 'text'; $(echo no) | * \\ \n second line";
    const auto ran = run(kFakePowershell, {"-NoProfile", "-Command", odd});
    EXPECT_EQ(ran.end, ChildEnd::Exited);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out, nlohmann::json::array({"-NoProfile", "-Command", odd}).dump() + "\n");
    EXPECT_EQ(ran.err, "");

    const auto failed = run(kFakePowershell, {"fail 3 went wrong"});
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.out, "partial");
    EXPECT_EQ(failed.err, "went wrong");
}

TEST(RunChild, ChildHasNoInputNoDescriptorOfOursAndItsOwnGroup) {
    // Descriptors a careless start would hand down.
    const int marker = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(marker, 3);
    const auto ran = run("/bin/sh", {"-c",
                                     "cat; echo read-done; ls /proc/$$/fd; "
                                     "test $(cut -d' ' -f5 /proc/$$/stat) = $$ && echo own-group"});
    ::close(marker);
    EXPECT_EQ(ran.out, "read-done\n0\n1\n2\nown-group\n");
    EXPECT_EQ(ran.err, "");
}

TEST(RunChild, StartsInTheWorkingFolderAskedFor) {
    testing::TempDir dir;
    auto ran = run_child(
        {.program = "/bin/sh", .args = {"-c", "pwd -P"}, .working_dir = dir.path().string()});
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(ran->out, std::filesystem::canonical(dir.path()).string() + "\n");

    // A folder that cannot be entered is a start failure, like a missing program.
    auto missing = run_child(
        {.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = (dir / "missing").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(RunChild, SignalEndsReportAsOneHundredTwentyEightPlusTheSignal) {
    EXPECT_EQ(run("/bin/sh", {"-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
    EXPECT_EQ(run("/bin/sh", {"-c", "exit 7"}).exit_code, 7);
}

TEST(RunChild, DeadlineKillsTheWholeGroupAndKeepsWhatCame) {
    const auto ran = run("/bin/sh", {"-c", "sleep 60 & echo $!; wait"}, 3s);
    EXPECT_EQ(ran.end, ChildEnd::TimedOut);
    EXPECT_EQ(ran.exit_code, 128 + SIGKILL);
    ASSERT_FALSE(ran.out.empty());
    const pid_t grandchild = std::stoi(ran.out);
    testing::wait_until(
        [&] {
            const char state = testing::process_state(grandchild);
            return state == '\0' || state == 'Z';
        },
        "the grandchild to be killed with its group");
}

TEST(RunChild, StreamOverItsCapStopsTheChild) {
    const auto ran = run(kFakePowershell, {"flood 1000000"}, testing::kWaitLimit, 1000);
    EXPECT_EQ(ran.end, ChildEnd::Overflowed);
    EXPECT_EQ(ran.out, std::string(1000, 'x'));
    // Exactly at the cap is still a whole run.
    const auto whole = run(kFakePowershell, {"flood 1000"}, testing::kWaitLimit, 1000);
    EXPECT_EQ(whole.end, ChildEnd::Exited);
    EXPECT_EQ(whole.out.size(), 1000U);
}

TEST(RunChild, DescendantHoldingThePipesDoesNotHoldTheCall) {
    testing::TempDir dir;
    const auto pid_file = dir / "grandchild";
    const auto ran = run(kFakePowershell, {"linger " + pid_file.string()});
    EXPECT_EQ(ran.end, ChildEnd::Exited);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out, "parent\n");
    // The call came back while the descendant still runs (it sleeps 30 s).
    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    const char state = testing::process_state(grandchild);
    EXPECT_TRUE(state != '\0' && state != 'Z') << state;
    ::kill(grandchild, SIGKILL);
}

TEST(StartedPrograms, GetTheDescriptorSoftLimitKyvStartedWith) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr rlim_t kStartedWith = 256;
    if (limit.rlim_max <= kStartedWith) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    const std::string hard =
        limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    testing::TempDir dir;
    const auto detached_said = dir / "detached";
    // The limit changes for good: in a forked copy of this process, which
    // starts like Kyv (raising its own soft limit) and then both ways.
    const auto child = testing::run_in_child([&] {
        rlimit lowered = limit;
        lowered.rlim_cur = kStartedWith;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
        raise_descriptor_limit();
        if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0 || lowered.rlim_cur != limit.rlim_max)
            return 3;
        const std::string said = "ulimit -Sn; ulimit -Hn";
        auto ran = run_child({"/bin/sh", {"-c", said}});
        if (!ran) return 4;
        std::fputs(ran->out.c_str(), stderr);
        auto started = spawn_detached(
            "/bin/sh", {"-c", "(" + said + ") > \"$0.part\" && mv \"$0.part\" \"$0\"",
                        detached_said.string()});
        return started ? 0 : 5;
    });
    ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
    const std::string expected = std::to_string(kStartedWith) + "\n" + hard + "\n";
    EXPECT_EQ(child.stderr_text, expected);
    testing::wait_until([&] { return std::filesystem::exists(detached_said); },
                        "the detached program to write its limits");
    EXPECT_EQ(testing::read_file(detached_said), expected);
}

TEST(RunChild, StartFailuresCarryTheSystemsError) {
    testing::TempDir dir;
    testing::write_file(dir / "not-executable", "#!/bin/sh\n");
    const struct {
        std::string program;
        int os_error;
    } cases[] = {{(dir / "missing").string(), ENOENT},
                 {(dir / "not-executable").string(), EACCES},
                 {dir.path().string(), EACCES}};
    for (const auto& c : cases) {
        auto ran = run_child({c.program, {}, 1s});
        ASSERT_FALSE(ran) << c.program;
        EXPECT_EQ(ran.error().os_error, c.os_error) << c.program;
    }
}

// The system would read each of these strings only up to its NUL: the shell
// would run, and touch the marker. Both ways of starting a program refuse
// them before anything starts.
TEST(StartedPrograms, AreRefusedAStringWithANulBeforeAnythingStarts) {
    using namespace std::string_literals;
    testing::TempDir dir;
    const auto marker = dir / "started";
    const std::string touch = "touch '" + marker.string() + "'";
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string working_dir;
        std::string_view refusal;
    } cases[] = {
        {"program", "/bin/sh\0/x"s, {"-c", touch}, "", kNulInPath},
        {"argument", "/bin/sh", {"-c", touch + "\0 && false"s}, "", kArgHasNul},
        {"later argument", "/bin/sh", {"-c", touch, "x\0y"s}, "", kArgHasNul},
        {"working folder", "/bin/sh", {"-c", touch}, dir.path().string() + "\0/gone"s, kNulInPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_child({c.program, c.args, 10s, std::size_t{1} << 20, c.working_dir});
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().os_error, 0);
        EXPECT_EQ(ran.error().text, c.refusal);
        if (c.working_dir.empty()) {
            auto detached = start_detached(c.program, c.args);
            ASSERT_FALSE(detached);
            EXPECT_EQ(detached.error().text, c.refusal);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Without the NUL the same program starts, and the marker shows it.
    ASSERT_TRUE(run_child({"/bin/sh", {"-c", touch}, 10s}));
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kyv::platform
