// The real `kyv` binary: it starts, writes its start-up log into the data
// folder of the home it is given, runs its event loop, and ends with exit
// code 0 on SIGTERM or SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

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
    std::string binary = kyv::testing::kyv_binary();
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
        // A test that fails before kyv has been reaped kills it.
        const std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&pid, [](pid_t* p) {
            if (*p > 0 && ::kill(*p, SIGKILL) == 0) ::waitpid(*p, nullptr, 0);
        });
        // The loop listens for the signal once it runs; until then the
        // signal's default action would apply.
        kyv::testing::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != 0)
                    throw std::runtime_error("kyv ended before its loop ran");
                return catches(pid, sig);
            },
            "kyv to catch the signal");
        ASSERT_EQ(::kill(pid, sig), 0);
        const int status =
            kyv::testing::wait_for_exit(std::exchange(pid, -1), "kyv to end after the signal");
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string log =
            kyv::testing::read_file(home / ".local/share/com.vemar.kyv-agent/startup.log");
        EXPECT_NE(log.find("0.8.1"), std::string::npos) << log;
    }
}

// What a feature loads when it is first used (ICU for text beyond ASCII, the
// X libraries, the image codecs, QR codes, OpenSSL) is not mapped by a start;
// remote access, the first to need OpenSSL, then loads it and works.
TEST(Lifecycle, AStartMapsNoLibraryLoadedOnFirstUse) {
    kyv::testing::TempDir home;
    kyv::testing::KyvProcess kyv(home.path());
    ASSERT_TRUE(kyv.call("boot_health").starts_with("resolved "));
    kyv.wait_start_settled();
    const auto maps = [&] {
        return kyv::testing::read_file("/proc/" + std::to_string(kyv.pid()) + "/maps");
    };
    const std::string started = maps();
    EXPECT_NE(started.find("libsqlite3"), std::string::npos) << started;
    for (const char* library : {"libicuuc", "libX11", "libpng", "libjpeg", "libwebp", "libqrencode",
                                "libssl", "libcrypto"})
        EXPECT_EQ(started.find(library), std::string::npos) << library << " is mapped:\n"
                                                            << started;

    EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["running"], true);
    const std::string remote = maps();
    for (const char* library : {"libssl", "libcrypto"})
        EXPECT_NE(remote.find(library), std::string::npos) << library << " is not mapped";
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// `kyv call update_restart` hears that Kyv restarts and exits 0; Kyv stops as
// it does on exit (its gateway file goes, its journal is checkpointed) and
// the same process starts again from its program, with a new gateway that
// answers, healthy.
TEST(Lifecycle, UpdateRestartAnswersThenKyvStartsAgain) {
    kyv::testing::TempDir home;
    kyv::testing::KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto restarted = kyv::testing::run_kyv(home.path(), {"call", "update_restart"});
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(restarted.out,
              "\"Kyv is restarting: it stops now and starts again from " +
                  std::filesystem::canonical(kyv::testing::kyv_binary()).string() + ".\"\n");
    kyv::testing::wait_until(
        [&] {
            const auto info = kyv::shell::read_gateway_file(kyv.data_dir());
            return info && info->pid == kyv.pid() && info->token != kyv.gateway().token;
        },
        "the restarted Kyv's gateway file");
    const auto health = kyv::testing::run_kyv(home.path(), {"call", "boot_health"});
    ASSERT_EQ(health.exit_code, 0) << health.err;
    EXPECT_EQ(nlohmann::json::parse(health.out)["healthy"], true) << health.out;
    const auto stopped = kyv.stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_NE(stopped.err.find("INFO stopping: restarting as " +
                               std::filesystem::canonical(kyv::testing::kyv_binary()).string()),
              std::string::npos)
        << stopped.err;
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = stopped.err.find(" starting (", at)) != std::string::npos; ++at)
        ++starts;
    EXPECT_EQ(starts, 2u) << stopped.err;
}

}  // namespace
