/*
 * Starts a fake server program through spawn_detached and examines the running process from
 * outside: its descriptors, parent, session, state and signal settings. Each test that starts the
 * program hands the pid to the fixture with adopt once the start has succeeded. The checks with
 * waitpid(-1) cover the whole test process, so they hold only while no other child of it exists.
 * The last test covers starts that fail and the reason they report.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "fixtures/child_process.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeOllama;

// Every descriptor of `pid` with what it points at.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        // With an error code, read_symlink gives an empty path instead of throwing when a
        // descriptor is closed between listing and reading.
        out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
    }
    return out;
}

TEST(SpawnDetached, StartedProgramHoldsNoDescriptorOfOursAndNullStandardStreams) {
    FakeOllama fake(0);
    // Descriptors a careless start would hand down: a file and a pipe, both
    // without close-on-exec.
    const int marker = ::open((fake.folder() / "ollama.conf").c_str(), O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(marker, 0);

    const auto pid = spawn_detached(fake.program(), {"serve"});
    ASSERT_TRUE(pid) << pid.error();
    fake.adopt(*pid);
    // Taken while the marker and the pipe are still open, otherwise their targets would be missing
    // from the comparison.
    const auto ours = descriptors_of(::getpid());

    const auto theirs = descriptors_of(*pid);
    // at() throws when a standard stream is closed, so a missing one fails the test as well.
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(theirs.at(fd), "/dev/null") << fd;
    for (const auto& [fd, target] : theirs) {
        if (fd <= 2) continue;
        for (const auto& [our_fd, our_target] : ours) {
            if (our_fd <= 2) continue;
            // Targets are compared, not numbers: a pipe reads as pipe:[inode], which gives an
            // inherited end away even under another descriptor number.
            EXPECT_NE(target, our_target) << "inherited descriptor " << fd;
        }
    }
    ::close(marker);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(SpawnDetached, LeavesNoChildOfOursAndRunsInItsOwnSession) {
    FakeOllama fake(0);
    const auto pid = spawn_detached(fake.program(), {"serve"});
    ASSERT_TRUE(pid) << pid.error();
    fake.adopt(*pid);

    // The middle process was reaped and the program is not our child: there
    // is nothing for us to wait for, so no zombie can be left with us.
    errno = 0;
    // WNOHANG returns 0 for a child that still runs and its pid for one that has ended, so -1 with
    // ECHILD means that there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(testing::parent_pid(*pid), ::getpid());
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    EXPECT_NE(testing::process_state(*pid), 'Z');
}

TEST(SpawnDetached, ProgramStartsWithDefaultSignalsWhateverKyvIgnoresOrBlocks) {
    FakeOllama fake(0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // Ignored signals and the blocked mask survive exec, so the start has to reset both. The
    // test's own settings are put back before the assertion, which could otherwise leave the
    // function with them changed.
    const auto pid = spawn_detached(fake.program(), {"serve"});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(pid) << pid.error();
    fake.adopt(*pid);

    // Each mask has bit n - 1 set for signal n. An inherited SIGPIPE (13) would show as 1000 at
    // the end of SigIgn.
    EXPECT_EQ(fake.signal_state(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnDetached, OutlivesTheProcessThatStartedIt) {
    FakeOllama fake(0);
    const auto pid_file = fake.folder() / "pid";
    // A forked copy of this process stands in for Kyv: it starts the program
    // and exits at once.
    const auto child = testing::run_in_child([&] {
        const auto pid = spawn_detached(fake.program(), {"serve"});
        // The child works on its own copy of memory, so the pid has to come back through a file;
        // an empty file stands for a failed start.
        testing::write_file(pid_file, pid ? std::to_string(*pid) : "");
        return pid ? 0 : 1;
    });
    ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
    const std::string text = testing::read_file(pid_file);
    ASSERT_FALSE(text.empty());
    const pid_t pid = std::stoi(text);
    fake.adopt(pid);
    const char state = testing::process_state(pid);
    // A zombie still has a pid, so its state must be ruled out too before the program counts as
    // running.
    EXPECT_TRUE(state != '\0' && state != 'Z') << state;
}

TEST(SpawnDetached, ReportsTheOperatingSystemsReasonWhenTheProgramCannotStart) {
    testing::TempDir dir;
    const auto not_executable = dir / "ollama";
    testing::write_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string program;
        std::string error;
    };
    // Executing a directory fails with the same error as a file without execute permission.
    const Case cases[] = {
        {(dir / "missing").string(), "No such file or directory"},
        {not_executable.string(), "Permission denied"},
        {dir.path().string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        const auto pid = spawn_detached(c.program, {"serve"});
        ASSERT_FALSE(pid) << c.program;
        EXPECT_EQ(pid.error(), c.error) << c.program;
    }
    errno = 0;
    // A failed start must not leave a child behind either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kyv::platform
