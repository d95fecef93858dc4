// Crash safety of identity_set: a child process sets identities in a loop
// and is killed with SIGKILL at a random moment, twenty times over on one
// file. After each kill the file passes PRAGMA integrity_check and every row
// loads as one whole profile the child set, with its columns agreeing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "fixtures/temp_db.hpp"
#include "identity/commands.hpp"
#include "identity/store.hpp"

namespace kyv::identity {
namespace {

using nlohmann::json;

constexpr int kKills = 20;
constexpr int kStartDeadlineMs = 30000;
const char* const kAgents[] = {"kyv", "a", "b"};

// Documents that name a preset and every text, so that each gives the same
// profile whatever the row held before; long texts spread a row over pages.
std::vector<json> documents() {
    std::vector<json> out;
    const char* presets[] = {"coach", "developer", "friend"};
    for (int i = 0; i < 3; ++i) {
        out.push_back({
            {"profileId", presets[i]},
            {"assistantName", "Name " + std::to_string(i)},
            {"description", std::string(900, static_cast<char>('a' + i))},
            {"role", "Role " + std::to_string(i)},
            {"language", "l" + std::to_string(i)},
            {"customInstructions", std::string(2000, static_cast<char>('x' + i))},
            {"rules", json::array({std::string(200, static_cast<char>('0' + i))})},
            {"neverDo", json::array({"n" + std::to_string(i)})},
        });
    }
    return out;
}

// Forks a child that sets identities until it is killed; returns its pid
// once it has completed one set.
pid_t start_writer(const std::filesystem::path& db_path, unsigned seed) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const auto docs = documents();
        std::mt19937 rng(seed);
        const ipc::IdentityDbPath db{db_path};
        for (bool first = true;; first = false) {
            const auto set = commands::identity_set(db, kAgents[rng() % 3], docs[rng() % 3]);
            if (!set) _exit(3);
            if (first && write(ready[1], "r", 1) != 1) _exit(4);
        }
    }
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        return -1;
    }
    // The first set takes milliseconds; a child that has not reported within
    // the deadline is stopped and counts as not started.
    pollfd wait_for{.fd = ready[0], .events = POLLIN, .revents = 0};
    char byte = 0;
    const bool started = poll(&wait_for, 1, kStartDeadlineMs) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(IdentityCrash, KilledWhileSettingLeavesWholeProfiles) {
    testing::TempDb db;
    std::vector<profile::IdentityProfile> possible;
    for (const json& d : documents()) {
        possible.push_back(profile::parse_settings(d, profile::default_profile()));
    }
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20000);

    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        const pid_t pid = start_writer(db.path(), static_cast<unsigned>(rng()));
        ASSERT_GT(pid, 0) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;

        auto conn = db.connect();
        EXPECT_EQ(
            *conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); }),
            "ok");
        const auto rows = conn.query_all(
            "SELECT agent_id, profile_id, assistant_name, settings FROM agent_identity",
            [](const db::Row& r) {
                return std::vector<std::string>{r.text(0), r.text(1), r.text(2), r.text(3)};
            });
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_FALSE(rows->empty());
        for (const auto& row : *rows) {
            const auto loaded = store::load(conn, row[0]);
            ASSERT_TRUE(loaded && loaded->has_value()) << row[0];
            const profile::IdentityProfile& p = **loaded;
            EXPECT_NE(std::find(possible.begin(), possible.end(), p), possible.end()) << row[3];
            EXPECT_EQ(row[1], profile::to_string(p.profile_id));
            EXPECT_EQ(row[2], p.assistant_name);
            EXPECT_EQ(row[3], profile::to_settings_text(p));
        }
    }
}

}  // namespace
}  // namespace kyv::identity
