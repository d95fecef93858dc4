// The process tools and the launcher with real processes: a fixture sleeper
// (tests/fixtures/bin/sleeper) copied under names no other process on the
// machine has, so that killing by name can only reach our own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/build_paths.hpp"
#include "fixtures/env.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "platform/processes.hpp"
#include "text/text.hpp"
#include "tools/processes.hpp"
#include "tools/system.hpp"

extern char** environ;

namespace kyv::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kSleeper = fs::path(kyv::testing::fake_bin_dir()) / "sleeper";

// A name for this test process's sleepers that nothing else runs under.
std::string unique_name(std::string_view stem) {
    return std::string(stem) + std::to_string(::getpid()) + ".exe";
}

// Places a copy of `program` at `path`, as a hard link where the file system
// allows it.
void place_copy(const fs::path& program, const fs::path& path) {
    std::error_code ec;
    fs::create_hard_link(program, path, ec);
    if (ec) fs::copy_file(program, path);
}

// The sleeper under `name`, started as a child of this test.
class Sleeper {
  public:
    Sleeper(const TempDir& dir, const std::string& name) {
        const fs::path path = dir / name;
        if (!fs::exists(path)) place_copy(kSleeper, path);
        std::string program = path.string(), seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the sleeper");
        testing::wait_until(
            [&] {
                const auto p = platform::read_process(pid_);
                return p && p->exe_name == name;
            },
            "the sleeper to run under its name");
    }
    ~Sleeper() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            (void)testing::wait_for_exit(pid_, "the sleeper to end");
        }
    }
    pid_t pid() const { return pid_; }
    // The wait status once it has ended.
    int reap() {
        reaped_ = true;
        return testing::wait_for_exit(pid_, "the sleeper to end");
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(ProcessNameMatches, QueryTable) {
    const struct {
        const char* process;
        const char* query;
        bool matches;
    } cases[] = {
        {"notepad.exe", "Notepad", true},
        {"notepad.exe", "NOTEPAD.EXE", true},
        {"notepad.exe", "note", false},
        {"notepad.exe", " notepad", false},
        {"cmd.exe", "cmd", true},
        {"setup.com", "setup", true},
        {"setup.bat", "setup", true},
        {"setup.sh", "setup", false},
        {"kyv", "KYV", true},
        {"ÉCRAN.EXE", "écran", true},
        {"notepad.exe.exe", "notepad", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system::process_name_matches(c.process, c.query), c.matches)
            << c.process << " / " << c.query;
}

TEST(ProcessTools, ListFindAndKillByName) {
    TempDir dir;
    const std::string name = unique_name("kn");
    const std::string stem = name.substr(0, name.size() - 4);
    Sleeper first(dir, name), second(dir, name);

    const auto names = process_list();
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 2);
    for (const std::string& query : {stem, name, text::to_ascii_upper(stem)})
        EXPECT_TRUE(process_find_by_name(query)) << query;
    EXPECT_FALSE(process_find_by_name(stem.substr(0, stem.size() - 1)));
    EXPECT_EQ(process_kill_by_name(stem + "x"), 0U);

    EXPECT_EQ(process_kill_by_name(text::to_ascii_upper(stem)), 2U);
    for (Sleeper* s : {&first, &second}) {
        const int status = s->reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_FALSE(process_find_by_name(name));
}

// Run in a copy of this test binary, under a name of its own: it asks to
// kill every process of that name, which includes itself.
TEST(ProcessTools, SelfKillProbe) {
    const char* name = std::getenv("KYV_SELF_KILL_PROBE");
    if (name == nullptr) GTEST_SKIP() << "runs only inside KillNeverReachesKyvItself";
    std::printf("killed %u\n", process_kill_by_name(name));
}

TEST(ProcessTools, KillNeverReachesKyvItself) {
    TempDir dir;
    const std::string name = unique_name("ks");
    place_copy(fs::read_symlink("/proc/self/exe"), dir / name);
    const auto ran =
        testing::run_program({"env", "KYV_SELF_KILL_PROBE=" + name, (dir / name).string(),
                              "--gtest_filter=ProcessTools.SelfKillProbe"});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find("killed 0\n"), std::string::npos) << ran.out;
}

TEST(ProcessLaunch, FailureTexts) {
    TempDir dir;
    const auto env = testing::env_from({{"PATH", dir.path().string()}});
    const struct {
        std::string input;
        std::string text;
    } cases[] = {
        {"", "TOOL_FAILURE: failed to launch '' (resolved from ''): program path has no file name"},
        {"   ", "NOT_FOUND: failed to launch '   ' (resolved from '   '): program not found"},
        {"my tool",
         "NOT_FOUND: failed to launch 'my tool' (resolved from 'my tool'): program not found"},
        {"/nope/x",
         "NOT_FOUND: failed to launch '/nope/x' (resolved from '/nope/x'): No such file "
         "or directory (os error 2)"},
        {dir.path().string() + "/", "TOOL_FAILURE: failed to launch '" + dir.path().string() +
                                        "/' (resolved from '" + dir.path().string() +
                                        "/'): program path has no file name"},
        {dir.path().string(), "PERMISSION_DENIED: failed to launch '" + dir.path().string() +
                                  "' (resolved from '" + dir.path().string() +
                                  "'): Permission denied (os error 13)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launch_application(c.input, env).error(), c.text) << c.input;
}

TEST(ProcessLaunch, StartsDetachedHoldingNothingOfOurs) {
    TempDir dir;
    fs::create_directories(dir / "local" / "Spotify");
    place_copy(kSleeper, dir / "local" / "Spotify" / "Spotify.exe");
    const auto env = testing::env_from({{"LOCALAPPDATA", (dir / "local").string()}});

    const int marker = ::open((dir / "local").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(marker, 3);
    const auto pid = launch_application("  Spotify ", env);
    ::close(marker);
    ASSERT_TRUE(pid) << pid.error();
    const pid_t started = static_cast<pid_t>(*pid);
    testing::wait_until(
        [&] {
            const auto p = platform::read_process(started);
            return p && p->exe_name == "Spotify.exe";
        },
        "the launched program to run");
    // The program's own start-up (the sanitizer's) may hold a file for a
    // moment; a descriptor handed down by us would stay.
    const std::vector<std::string> only_null = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> fds;
    testing::wait_until(
        [&] {
            fds.clear();
            std::error_code ec;
            for (fs::directory_iterator it("/proc/" + std::to_string(started) + "/fd", ec), end;
                 !ec && it != end; it.increment(ec))
                fds.push_back(it->path().filename().string() + " " +
                              fs::read_symlink(it->path(), ec).string());
            std::sort(fds.begin(), fds.end());
            return fds == only_null;
        },
        "the launched program to hold only /dev/null on 0, 1 and 2");
    // Not our child: nothing of it can be left for us to reap.
    EXPECT_NE(testing::parent_pid(started), ::getpid());
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(started, SIGKILL);
}

TEST(ProcessLaunch, BareNamesComeFromAbsolutePathFolders) {
    TempDir dir;
    const std::string name = unique_name("kl");
    place_copy(kSleeper, dir / name);
    // Found through the absolute folder, not the relative one that also holds it.
    // The working folder is put back however the test ends.
    const fs::path was = fs::current_path();
    struct Back {
        const fs::path& to;
        ~Back() {
            std::error_code ignored;
            fs::current_path(to, ignored);
        }
    } const back{was};
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const auto relative_only = testing::env_from({{"PATH", "."}});
    EXPECT_EQ(launch_application(name, relative_only).error(), "NOT_FOUND: failed to launch '" +
                                                                   name + "' (resolved from '" +
                                                                   name + "'): program not found");
    const auto pid =
        launch_application(name, testing::env_from({{"PATH", ".:" + dir.path().string()}}));
    ASSERT_TRUE(pid) << pid.error();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST(ApplicationFinder, TablesAndInstallFolders) {
    TempDir dir;
    auto install = [&](const fs::path& relative) {
        fs::create_directories((dir / "root" / relative).parent_path());
        testing::write_file(dir / "root" / relative, "");
        return (dir / "root" / relative).string();
    };
    const std::string root = (dir / "root").string();
    const std::string code = install("Programs/Microsoft VS Code/Code.exe");
    const std::string chrome = install("Google/Chrome/Application/chrome.exe");
    install("slack/app-4.10.0/slack.exe");
    const std::string slack = install("slack/app-4.9.0/slack.exe");
    fs::create_directory_symlink(dir / "root" / "slack" / "app-4.9.0",
                                 dir / "root" / "slack" / "app-9");

    const auto env = testing::env_from(
        {{"LOCALAPPDATA", root}, {"ProgramFiles", "relative/root"}, {"ProgramFiles(x86)", root}});
    const struct {
        const char* input;
        std::optional<std::string> found;
    } cases[] = {
        {"Visual Studio Code", code},
        {"  vscode\t", code},
        {"Code.exe", std::nullopt},   // the install table is matched with its case
        {" Google Chrome ", chrome},  // ProgramFiles is relative: skipped, then x86
        {"slack", slack},             // app-4.9.0 sorts after app-4.10.0; links do not count
        {"spotify", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system::find_application(c.input, env), c.found) << c.input;
    // Without an entry in the friendly table, the name becomes mytool.exe,
    // which only the install table could place.
    EXPECT_EQ(system::find_application("my tool", env), std::nullopt);
    EXPECT_EQ(system::known_executable("visual studio"), "devenv.exe");
    EXPECT_EQ(system::known_executable("Visual Studio"), std::nullopt);
}

}  // namespace
}  // namespace kyv::tools
