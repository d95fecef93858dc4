// The start command against real parts: called through the dispatcher with a
// settings database in a temp folder, the in-process fake model server, and
// the fake "ollama" executable started for real (detached) with the real
// clock, sleep and quick status.
#include "setup/commands/start_runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"

namespace kyv::setup::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeOllama;

// Looks only in the fake's folder, and takes a scan that saw no server: other
// tests' fakes may run at the same time.
StartRuntimeSetup narrowed_to(const FakeOllama& fake, std::uint64_t deadline_ms) {
    StartRuntimeSetup s;
    s.deadline_ms = deadline_ms;
    s.interval_ms = 50;
    s.find_runtime = [folder = fake.folder().string()] {
        return runtime::find_runtime_in({}, folder);
    };
    s.running_processes = [] {
        return runtime::RuntimeProcesses{{}, runtime::process_names(), true, false};
    };
    return s;
}

// Processes whose first argument is `program`.
std::vector<pid_t> processes_started_as(const std::string& program) {
    std::vector<pid_t> out;
    for (const auto& p : platform::list_processes()) {
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::string argv0;
        if (std::getline(in, argv0, '\0') && argv0 == program) out.push_back(p.pid);
    }
    return out;
}

// The command as the front end calls it, with `db` as the managed DbPath.
std::string call_start(const fs::path& db) {
    testing::CommandHarness harness;
    EXPECT_TRUE(harness.handle().manage(command::DbPath{db}));
    return testing::show(harness.call("setup_start_runtime"));
}

TEST(SetupStartRuntime, AnsweringServerNeedsNoProbeAndNoStart) {
    const testing::SchemaDb file;  // as the start leaves it
    const testing::FakeModelServer server;
    const auto db = file.path();
    ASSERT_TRUE(settings::settings_set(command::DbPath{db}, "runtime.endpoint", server.endpoint()));

    EXPECT_EQ(
        call_start(db),
        R"(resolved {"outcome":{"outcome":"ALREADY_ANSWERING","endpoint":")" + server.endpoint() +
            R"("},"endpoint":")" + server.endpoint() +
            R"(","detail":"Ollama is already running and answering. Nothing needed starting.",)"
            R"("technical":null,"remedy":null,"verified":false,"stopsWithKyv":false})");
    // One connection: the quick status. The probe was skipped.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.requests().at(0).target, "/api/tags");
}

TEST(SetupStartRuntime, RejectsWithTheOpenErrorWhenTheDatabaseCannotBeOpened) {
    testing::TempDir dir;
    const auto db = dir / "missing-folder" / "kyv.db";
    const auto expected = settings::open(db);
    ASSERT_FALSE(expected);
    EXPECT_EQ(call_start(db), "rejected " + expected.error());
}

TEST(SetupStartRuntime, StoredEndpointOffThisMachineStartsNothing) {
    const testing::SchemaDb file;  // as the start leaves it
    FakeOllama fake(testing::free_loopback_port());
    const auto db = file.path();
    {
        auto conn = settings::open(db);
        ASSERT_TRUE(conn) << conn.error();
        // Written around the store, which would refuse it.
        ASSERT_TRUE(
            conn->exec_batch("INSERT INTO app_settings VALUES ('runtime.endpoint', "
                             "'http://192.168.1.5:11434', 0);"));
    }
    // The command itself reads the real machine; the narrowed start sees the
    // fake installed and still refuses.
    EXPECT_TRUE(call_start(db).starts_with(R"(resolved {"outcome":{"outcome":"NOT_LOCAL",)"));
    const auto narrowed =
        start_runtime_for("http://192.168.1.5:11434", "qwen3:14b", narrowed_to(fake, 1000));
    EXPECT_EQ(runtime::outcome_tag(narrowed.outcome), "NOT_LOCAL");
    EXPECT_EQ(narrowed.detail,
              "http://192.168.1.5:11434 is not this computer, so there is nothing here for Kyv to "
              "start.");
    EXPECT_TRUE(processes_started_as(fake.program()).empty());
}

TEST(SetupStartRuntime, StartsTheInstalledServerWaitsForItsAnswerAndLeavesItDetached) {
    FakeOllama fake(testing::free_loopback_port(), 300);
    const auto r =
        start_runtime_for(fake.endpoint(), "qwen3:14b", narrowed_to(fake, kStartDeadlineMs));

    ASSERT_EQ(runtime::outcome_tag(r.outcome), "ANSWERING")
        << r.detail << " " << r.technical.value_or("");
    EXPECT_TRUE(r.verified);
    EXPECT_FALSE(r.stops_with_kyv);
    const auto& answering = std::get<runtime::Answering>(r.outcome);
    ASSERT_TRUE(answering.pid);
    const pid_t pid = static_cast<pid_t>(*answering.pid);
    fake.adopt(pid);
    EXPECT_EQ(answering.program, fake.program());
    EXPECT_GE(answering.attempts, 1u);
    EXPECT_EQ(processes_started_as(fake.program()), std::vector<pid_t>{pid});

    const auto record = runtime::started_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program, fake.program());
    EXPECT_EQ(record->pid, answering.pid);
    EXPECT_EQ(record->window_ms, 45000u);

    // The real scan sees it; it holds no descriptor of ours, only null
    // standard streams and what it opened itself; it is not our child.
    EXPECT_TRUE(runtime::running_processes().running);
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        const std::string target = fs::read_symlink(e.path()).string();
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << fd;
        } else {
            EXPECT_TRUE(target.starts_with("socket:") || target.starts_with("anon_inode:"))
                << fd << " -> " << target;
        }
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(testing::parent_pid(pid), ::getpid());
}

TEST(SetupStartRuntime, AServerThatNeverAnswersEndsSilentAtTheDeadline) {
    FakeOllama fake(0);  // started, but never listens
    // A port kept bound, so that no other program can answer on it.
    const testing::RefusingPort quiet;
    const auto r = start_runtime_for(quiet.endpoint(), "qwen3:14b", narrowed_to(fake, 200));

    ASSERT_EQ(runtime::outcome_tag(r.outcome), "SILENT") << r.detail;
    const auto& silent = std::get<runtime::Silent>(r.outcome);
    ASSERT_TRUE(silent.pid);
    fake.adopt(static_cast<pid_t>(*silent.pid));
    EXPECT_GE(silent.waited_ms, 200u);
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(
        r.remedy->summary,
        "Wait a moment and press Re-check. If it stays quiet, open the Ollama app yourself and see "
        "what it says.");
}

}  // namespace
}  // namespace kyv::setup::commands
