// Starting a real (fake) "ollama" executable through the start decision with
// the real spawn, clock and sleep: the server answers, stays silent, or is
// never started.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "fixtures/fake_ollama.hpp"
#include "setup/launch/discovery.hpp"
#include "setup/launch/endpoint.hpp"
#include "setup/launch/start.hpp"
#include "util/clock.hpp"

namespace kyv::setup::launch {
namespace {

namespace fs = std::filesystem;
using testing::FakeOllama;

// Starts a fake server executable for real and checks the three ends the start decision can reach
// here: answering, silent, and refused as not local. facts_for gathers what the decision is told,
// real_hooks supplies what it may do, and start_runtime turns both into a result whose outcome the
// tests unpack. A started server outlives that call, so the on_started hook hands its pid to the
// fake through adopt and copies the record to the test's `started`, which stays empty when nothing
// was spawned.
StartFacts facts_for(const std::string& endpoint, const FakeOllama& fake) {
    StartFacts f;
    f.endpoint = endpoint;
    f.status = reasoning::ollama::Unavailable{"Local reasoning engine unavailable: Connection refused"};
    f.executable = find_runtime_in({}, fake.folder().string());
    // Other tests' fakes may run at the same time: the scan is given, not taken.
    f.processes = {{}, process_names(), true, false};
    f.probe = probe_endpoint(endpoint);
    return f;
}

// The hooks keep a reference to the fake and the pointer `started`, so both must outlive the
// start_runtime call. The answering hook asks the fake's own endpoint, whatever endpoint the facts
// name.
StartHooks real_hooks(FakeOllama& fake, std::uint64_t deadline_ms, std::uint64_t interval_ms,
                      std::optional<SpawnedRuntime>* started) {
    StartHooks h;
    h.spawn = spawn_serve;
    h.now = util::now_ms;
    h.sleep = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.answering = [endpoint = fake.endpoint()] { return probe_endpoint(endpoint).accepted; };
    h.on_started = [&fake, started](const SpawnedRuntime& s) {
        if (s.pid) fake.adopt(static_cast<pid_t>(*s.pid));
        *started = s;
    };
    h.deadline_ms = deadline_ms;
    h.interval_ms = interval_ms;
    return h;
}

// Processes whose first argument is `program`.
std::vector<pid_t> processes_started_as(const std::string& program) {
    std::vector<pid_t> out;
    for (const auto& p : platform::list_processes()) {
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::string argv0;
        // The kernel separates arguments in cmdline with NUL bytes, so reading up to the first one
        // gives the whole program path, spaces included. A process that ended since the listing
        // has no file to read and is skipped.
        if (std::getline(in, argv0, '\0') && argv0 == program) out.push_back(p.pid);
    }
    return out;
}

TEST(StartWithFake, StartsTheInstalledServerWaitsForItAndLeavesItDetached) {
    FakeOllama fake(testing::free_loopback_port(), 300);
    std::optional<SpawnedRuntime> started;
    const auto r = start_runtime(facts_for(fake.endpoint(), fake), real_hooks(fake, 30000, 50, &started));

    ASSERT_EQ(outcome_tag(r.outcome), "ANSWERING") << r.detail << " " << r.technical.value_or("");
    EXPECT_TRUE(r.verified);
    EXPECT_FALSE(r.stops_with_kyv);
    const auto& answering = std::get<Answering>(r.outcome);
    EXPECT_EQ(answering.program, fake.program());
    ASSERT_TRUE(answering.pid);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->pid, answering.pid);
    const pid_t pid = static_cast<pid_t>(*answering.pid);
    // Comparing the whole list shows that exactly one process was started, and that the reported
    // pid is the server's own and not that of a helper in between.
    EXPECT_EQ(processes_started_as(fake.program()), std::vector<pid_t>{pid});

    // The server is found by the real process scan, holds only null standard
    // streams and its own listening socket, and is nobody's child here.
    EXPECT_TRUE(running_processes().running);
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
    // With a living child, waitpid would return 0 under WNOHANG; only a process with no children
    // at all gets -1 and ECHILD. Clearing errno first keeps an older value from passing the check.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(testing::parent_pid(pid), ::getpid());
}

TEST(StartWithFake, AServerThatNeverListensEndsSilentAtTheDeadline) {
    FakeOllama fake(testing::free_loopback_port(), 0);
    fs::remove(fake.folder() / "ollama.conf");  // no port: it never listens
    std::optional<SpawnedRuntime> started;
    const auto r = start_runtime(facts_for(fake.endpoint(), fake), real_hooks(fake, 200, 50, &started));

    ASSERT_EQ(outcome_tag(r.outcome), "SILENT") << r.detail;
    const auto& silent = std::get<Silent>(r.outcome);
    // Only lower bounds are checked, since a busy machine may overshoot the 200 ms deadline.
    EXPECT_GE(silent.waited_ms, 200u);
    EXPECT_GE(silent.attempts, 1u);
    EXPECT_FALSE(r.verified);
    EXPECT_TRUE(r.remedy);
    ASSERT_TRUE(started);
}

TEST(StartWithFake, NothingIsStartedForAnEndpointOffThisMachine) {
    FakeOllama fake(testing::free_loopback_port(), 0);
    std::optional<SpawnedRuntime> started;
    // The fake's own port is kept, so the host is what sets this endpoint apart from one that
    // could be started.
    const std::string endpoint = "http://192.168.1.5:" + std::to_string(fake.port());
    auto facts = facts_for(endpoint, fake);
    // The program is installed and found, so the refusal below cannot come from a missing
    // executable.
    ASSERT_TRUE(facts.executable.found);
    const auto r = start_runtime(facts, real_hooks(fake, 1000, 50, &started));

    EXPECT_EQ(outcome_tag(r.outcome), "NOT_LOCAL");
    EXPECT_FALSE(started);
    EXPECT_TRUE(processes_started_as(fake.program()).empty());
}

}  // namespace
}  // namespace kyv::setup::launch
