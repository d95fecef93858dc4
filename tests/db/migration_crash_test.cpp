// Crash safety of the migration runner: helper processes run the migrations
// on new files and are killed with SIGKILL at random moments. Whatever the
// moment, each file must open at one whole version (its schema exactly that
// of a clean run up to that version) and pass PRAGMA integrity_check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "db/migrations.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"

namespace kyv::db::migrations {
namespace {

using kyv::testing::TempDb;
using Clock = std::chrono::steady_clock;

constexpr int TRIALS = 52;
constexpr int IN_FLIGHT = 4;  // helpers running side by side, each on its own file

// Schema text after a clean run of the first `version` migrations.
std::vector<std::string> schema_per_version() {
    std::vector<std::string> out;
    for (std::size_t v = 0; v <= MIGRATIONS.size(); ++v) {
        TempDb tmp;
        auto conn = tmp.connect();
        EXPECT_TRUE(conn.exec_batch("PRAGMA synchronous=OFF"));  // as the helper does
        EXPECT_TRUE(run(conn, tmp.path(), {MIGRATIONS.first(v), {}}));
        out.push_back(kyv::testing::schema_of(conn));
    }
    return out;
}

// A helper migrating one file: it starts when a byte is written to `in`
// and reports on `out`.
struct Helper {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    Clock::time_point kill_at;
};

Helper spawn_helper(const std::filesystem::path& db_path) {
    Helper h;
    int to_helper[2];
    int from_helper[2];
    if (pipe2(to_helper, O_CLOEXEC) != 0) return h;
    if (pipe2(from_helper, O_CLOEXEC) != 0) return h;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_helper[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_helper[1], STDOUT_FILENO);
    const std::string program = std::string(KYV_FAKE_BIN_DIR) + "/migrate_db";
    const std::string arg = db_path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    if (posix_spawn(&h.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) h.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_helper[0]);
    close(from_helper[1]);
    h.in = to_helper[1];
    h.out = from_helper[0];
    return h;
}

// Waits until `fd` has bytes to read or has ended; throws past the
// fixtures' wait limit.
void await_readable(int fd, std::string_view what) {
    pollfd readable{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&readable, 1, static_cast<int>(kyv::testing::kWaitLimit.count()))) < 0 &&
           errno == EINTR) {
    }
    if (ready == 0) kyv::testing::throw_timed_out(what, kyv::testing::kWaitLimit);
}

// Waits until the helper has its file open.
bool wait_ready(const Helper& h) {
    if (h.pid <= 0) return false;
    await_readable(h.out, "the migration helper to open its file");
    char byte = 0;
    return read(h.out, &byte, 1) == 1 && byte == 'r';
}

void go(Helper& h) {
    (void)!write(h.in, "g", 1);
    close(h.in);
}

// Everything the helper wrote until it ended.
std::string drain(int fd) {
    std::string all;
    char buf[64];
    for (;;) {
        await_readable(fd, "the migration helper's report");
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return all;
}

// Waits for the helper to end; true when it was killed or succeeded.
bool reaped_fine(pid_t pid) {
    const int status = kyv::testing::wait_for_exit(pid, "the migration helper to end");
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MigrationCrash, KilledAtRandomMomentsLeavesOneWholeVersion) {
    const auto expected = schema_per_version();

    // How long one run takes with IN_FLIGHT of them side by side; the kills
    // are spread over that span from each helper's start.
    Clock::rep longest = 1;
    {
        std::vector<TempDb> files(IN_FLIGHT);
        std::vector<Helper> helpers;
        for (auto& f : files) helpers.push_back(spawn_helper(f.path()));
        for (auto& h : helpers) ASSERT_TRUE(wait_ready(h));
        for (auto& h : helpers) go(h);
        for (auto& h : helpers) {
            const std::string said = drain(h.out);
            ASSERT_TRUE(reaped_fine(h.pid));
            const auto us = std::chrono::microseconds(std::stoll(said));
            longest = std::max(longest, std::chrono::duration_cast<Clock::duration>(us).count());
        }
    }

    std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<Clock::rep> spread(0, longest);
    std::map<int, int> seen;  // version -> trials that ended there

    for (int done = 0; done < TRIALS; done += IN_FLIGHT) {
        std::vector<TempDb> files(IN_FLIGHT);
        std::vector<Helper> helpers;
        for (auto& f : files) helpers.push_back(spawn_helper(f.path()));
        for (auto& h : helpers) ASSERT_TRUE(wait_ready(h));
        for (auto& h : helpers) {
            go(h);
            h.kill_at = Clock::now() + Clock::duration(spread(rng));
        }
        std::vector<Helper*> by_time;
        for (auto& h : helpers) by_time.push_back(&h);
        std::sort(by_time.begin(), by_time.end(),
                  [](auto* a, auto* b) { return a->kill_at < b->kill_at; });
        for (const Helper* h : by_time) {
            std::this_thread::sleep_until(h->kill_at);
            kill(h->pid, SIGKILL);
        }
        for (auto& h : helpers) {
            drain(h.out);
            ASSERT_TRUE(reaped_fine(h.pid));
        }

        for (const auto& f : files) {
            auto conn = f.connect();
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const Row& r) { return r.text(0); })
                    .value(),
                "ok");
            const std::int32_t version = conn.user_version().value();
            ASSERT_GE(version, 0);
            ASSERT_LE(version, LATEST_VERSION);
            EXPECT_EQ(kyv::testing::schema_of(conn), expected[static_cast<std::size_t>(version)])
                << "version " << version;
            if (version > 0) {
                EXPECT_EQ(conn.query_one("SELECT count(*) || ':' || max(id) FROM schema_migrations",
                                         [](const Row& r) { return r.text(0); })
                              .value(),
                          fmt::format("{}:{}", version, version));
            }
            ++seen[version];
        }
    }
    std::string spread_text;
    for (const auto& [version, count] : seen) spread_text += fmt::format("v{}:{} ", version, count);
    RecordProperty("versions_seen", spread_text);
    std::printf("versions seen after kills: %s(longest run %lld us)\n", spread_text.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration(longest))
                        .count()));
}

}  // namespace
}  // namespace kyv::db::migrations
