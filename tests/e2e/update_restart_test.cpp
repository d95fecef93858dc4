// update_restart in the real binary, run from a copy of its own in the home
// folder of the test, whose file the test replaces as an install would (a
// rename over it): a program that is no Kyv that starts is refused with the
// reason while Kyv goes on, a good one restarts it; a second restart while
// one is under way is told so; a program that cannot start after all leaves
// Kyv running as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "shell/gateway.hpp"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using testing::KyvProcess;
using testing::TempDir;

// Kyv's program as the test runs it: a copy in `home`.
fs::path restart_program_copy(const TempDir& home) {
    const fs::path program = home / "bin" / "kyv";
    fs::create_directories(program.parent_path());
    fs::copy_file(testing::kyv_binary(), program);
    return program;
}

// The launcher that starts that copy in place of the build's binary, after
// the variables `env` (NAME=value) are set.
std::vector<std::string> restart_launcher(const fs::path& program,
                                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> launcher{"/usr/bin/env"};
    launcher.insert(launcher.end(), env.begin(), env.end());
    launcher.insert(launcher.end(), {"/bin/sh", "-c", R"(exec "$1")", "sh", program.string()});
    return launcher;
}

// Puts what `make` writes at `next` in place of `program`, as an install
// does: one rename over it.
void replace_program(const fs::path& program, const std::function<void(const fs::path&)>& make) {
    const fs::path next = program.parent_path() / "next";
    fs::remove_all(next);
    make(next);
    // A rename puts no folder in place of a file, nor a file in place of one.
    if (fs::is_directory(program) != fs::is_directory(next)) fs::remove(program);
    fs::rename(next, program);
}

void restart_copy_of(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
}

std::string restart_fake(std::string_view name) {
    return std::string(testing::fake_bin_dir()) + "/" + std::string(name);
}

// The target of /proc/{pid}/exe.
std::string restart_running_image(pid_t pid) {
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
}

// Waits for the gateway of the Kyv that `kyv`'s process runs after a
// restart: a token other than the one it started with.
void wait_restarted(const KyvProcess& kyv) {
    testing::wait_until(
        [&] {
            const auto read = shell::read_gateway_file(kyv.data_dir());
            return read && read->pid == kyv.pid() && read->token != kyv.gateway().token;
        },
        "the restarted Kyv's gateway file");
}

struct RestartBadProgram {
    std::string name;
    std::function<void(const fs::path& next)> make;
    std::string reason;  // after "Kyv did not restart: {program} "; empty: any
};

// Each is refused with its reason while Kyv goes on answering on the same
// gateway; then a good program, a fresh copy of Kyv, restarts it in the same
// process, which then runs the new file.
TEST(UpdateRestart, RefusesWhatIsNoKyvThatStartsThenRestartsIntoAGoodOne) {
    TempDir home;
    const fs::path program = restart_program_copy(home);
    KyvProcess kyv(home.path(), restart_launcher(program));
    kyv.wait_start_settled();
    const std::vector<RestartBadProgram> bad{
        {"a text file with its run bits",
         [](const fs::path& next) {
             testing::write_file(next, "hello\n");
             fs::permissions(next, fs::perms(0755));
         },
         "cannot be run (Exec format error)."},
        {"a folder", [](const fs::path& next) { fs::create_directory(next); },
         "cannot be run (Permission denied)."},
        // A download cut short: the program's first KiB, its headers whole.
        {"a cut program",
         [](const fs::path& next) {
             std::string bytes = testing::read_file(testing::kyv_binary());
             bytes.resize(1024);
             testing::write_file(next, bytes);
             fs::permissions(next, fs::perms(0755));
         },
         ""},
        {"a foreign program", [](const fs::path& next) { restart_copy_of("/bin/echo", next); },
         "is not Kyv (asked for its version, it answered \"echo (GNU coreutils) 9.1\")."},
        {"a program that fails", [](const fs::path& next) { restart_copy_of("/bin/false", next); },
         "ended with exit code 1 when asked for its version."},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        replace_program(program, b.make);
        const std::string refused = kyv.call("update_restart");
        const std::string prefix = "rejected Kyv did not restart: " + program.string() + " ";
        EXPECT_TRUE(refused.starts_with(prefix)) << refused;
        if (!b.reason.empty()) {
            EXPECT_EQ(refused, prefix + b.reason);
        }
        // Nothing stopped: the same gateway answers.
        EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved ")) << b.name;
    }
    EXPECT_EQ(shell::read_gateway_file(kyv.data_dir())->token, kyv.gateway().token);

    replace_program(program,
                    [](const fs::path& next) { restart_copy_of(testing::kyv_binary(), next); });
    EXPECT_EQ(kyv.call("update_restart"),
              "resolved \"Kyv is restarting: it stops now and starts again from " +
                  program.string() + ".\"");
    wait_restarted(kyv);
    EXPECT_EQ(restart_running_image(kyv.pid()), program.string());
    EXPECT_EQ(testing::run_kyv(home.path(), {"call", "boot_health"}).exit_code, 0);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// While the first restart waits for a program that does not tell its
// version, a second is told that Kyv is already restarting; the first is
// refused at its deadline, and then a restart may be asked again.
TEST(UpdateRestart, ASecondRestartWhileOneIsUnderWayIsToldSo) {
    TempDir home;
    const fs::path program = restart_program_copy(home);
    KyvProcess kyv(home.path(), restart_launcher(program));
    kyv.wait_start_settled();
    replace_program(program,
                    [](const fs::path& next) { restart_copy_of(restart_fake("sleeper"), next); });
    const auto asked = std::chrono::steady_clock::now();
    testing::KyvClient first(home.path(), {"call", "update_restart"}, "first");
    // The program under trial runs as a child of Kyv's.
    testing::wait_until(
        [&] {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const pid_t pid = std::stoi(name);
                std::error_code ec;
                if (testing::parent_pid(pid) == kyv.pid() &&
                    fs::read_symlink(entry.path() / "exe", ec) == program)
                    return true;
            }
            return false;
        },
        "the program under trial to run");
    EXPECT_EQ(kyv.call("update_restart"),
              "rejected Kyv is already restarting. Nothing more was started.");
    const auto refused = first.wait();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Kyv did not restart: " + program.string() +
                               " did not tell its version within 5 s."),
              std::string::npos)
        << refused.err;
    EXPECT_GE(took, std::chrono::seconds(5));
    // The claim was given back: the next restart is judged on its own.
    replace_program(program, [](const fs::path& next) { restart_copy_of("/bin/false", next); });
    EXPECT_EQ(kyv.call("update_restart"),
              "rejected Kyv did not restart: " + program.string() +
                  " ended with exit code 1 when asked for its version.");
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// A program that answered as Kyv but cannot be started once Kyv has stopped
// (its run bits went meanwhile): Kyv says so in its logs and starts again from
// its own image, the file it was started from, though replaced since.
TEST(UpdateRestart, AProgramThatCannotStartAfterAllLeavesKyvRunningAsItWas) {
    TempDir home;
    const fs::path program = restart_program_copy(home);
    KyvProcess kyv(home.path(), restart_launcher(program, {"KYV_FAKE_KYV_ONCE=1"}));
    kyv.wait_start_settled();
    replace_program(program,
                    [](const fs::path& next) { restart_copy_of(restart_fake("fake_kyv"), next); });
    EXPECT_EQ(kyv.call("update_restart"),
              "resolved \"Kyv is restarting: it stops now and starts again from " +
                  program.string() + ".\"");
    wait_restarted(kyv);
    EXPECT_EQ(restart_running_image(kyv.pid()), program.string() + " (deleted)");
    const auto health = testing::run_kyv(home.path(), {"call", "boot_health"});
    ASSERT_EQ(health.exit_code, 0) << health.err;
    EXPECT_EQ(nlohmann::json::parse(health.out)["healthy"], true) << health.out;
    const std::string said = "Kyv could not start " + program.string() +
                             " (Permission denied), so it starts again as it was";
    EXPECT_NE(testing::read_file(kyv.data_dir() / "startup.log").find("[update] " + said),
              std::string::npos);
    const auto stopped = kyv.stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_NE(stopped.err.find("ERROR could not start " + program.string() +
                               " (Permission denied); starting again as it was"),
              std::string::npos)
        << stopped.err;
}

}  // namespace
}  // namespace kyv
