// The real `kyv` binary: it starts, writes its start-up log into the data
// folder of the home it is given, runs its event loop, and ends with exit
// code 0 on SIGTERM or SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace {

// True once process `pid` catches `sig` (its handler is installed).
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1u;
    }
    return false;
}

// Starts kyv with only HOME and TMPDIR set, both inside `home`.
pid_t start_kyv(const std::filesystem::path& home) {
    std::string home_var = "HOME=" + home.string();
    std::string tmp_var = "TMPDIR=" + home.string();
    std::vector<char*> envp{home_var.data(), tmp_var.data(), nullptr};
    std::string binary = KYV_BINARY;
    std::vector<char*> argv{binary.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
}

TEST(Lifecycle, TerminationSignalEndsTheLoopWithExitCodeZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        kyv::testing::TempDir home;
        pid_t pid = start_kyv(home.path());
        ASSERT_GT(pid, 0);
        // The loop listens for the signal once it runs; until then the
        // signal's default action would apply.
        while (!catches(pid, sig)) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "kyv ended before its loop ran";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string log =
            kyv::testing::read_file(home / ".local/share/com.vemar.kyv-agent/startup.log");
        EXPECT_NE(log.find("0.8.1"), std::string::npos) << log;
    }
}

}  // namespace
