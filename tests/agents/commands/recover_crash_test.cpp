// Crash safety of the recovery sweep: a helper process runs agents_recover's
// sweep over 200 stale tasks and a chain of work behind the abandoned ones,
// and is killed with SIGKILL at random moments. Whatever the moment, every
// task is either as it was or wholly recovered (requeued with no holder and
// no start, or failed with its text and a completion time), a dependant
// fails only after what it waits for, and a rerun completes the sweep.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/commands/relations.hpp"
#include "agents/store.hpp"
#include "agents/tasks.hpp"
#include "fixtures/crash_helper.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::agents::commands {
namespace {

using Clock = std::chrono::steady_clock;
using kyv::testing::CrashHelper;
using kyv::testing::SchemaDb;

constexpr int kTrials = 20;
constexpr int kStale = 200;
constexpr int kChain = 20;  // d0 waits on an abandoned task, d{k} on d{k-1}
constexpr std::string_view kAbandoned = "abandoned by its worker too many times";

// Stale task i was claimed i % 7 times (5 and 6: abandoned by the sweep).
// The file is closed afterwards, whole: copies of it start each trial.
void seed(const SchemaDb& file) {
    auto conn = file.connect();
    // Each creation is its own transaction; no crash to survive while seeding.
    ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF"));
    for (int i = 0; i < kStale; ++i) {
        auto task = kyv::agents::NewTask::make("operator", "work");
        task.task_id = fmt::format("s{:03}", i);
        ASSERT_TRUE(kyv::agents::tasks::create(conn, task));
    }
    ASSERT_TRUE(conn.exec_batch(
        "UPDATE agent_tasks SET state = 'IN_PROGRESS', assignee = 'w', started_at = 1, "
        "attempts = (seq - 1) % 7"));
    for (int k = 0; k < kChain; ++k) {
        auto task = kyv::agents::NewTask::make("operator", "later");
        task.task_id = fmt::format("d{:02}", k);
        task.depends_on = {k == 0 ? std::string("s005") : fmt::format("d{:02}", k - 1)};
        ASSERT_TRUE(kyv::agents::tasks::create(conn, task));
    }
    conn.close();
}

struct Outcome {
    bool partial = false;  // some rows changed, others not yet
    bool complete = false;
};

// Checks every row; says whether the sweep was cut off half-way.
Outcome check(const kyv::testing::TempDb& file) {
    auto conn = file.connect();
    EXPECT_EQ(conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); })
                  .value(),
              "ok");
    int changed = 0;
    int failed_chain = 0;
    bool chain_in_order = true;
    const std::vector<kyv::agents::Task> stored = kyv::agents::tasks::all(conn).value();
    for (const kyv::agents::Task& t : stored) {
        SCOPED_TRACE(t.task_id);
        if (t.task_id.starts_with("s")) {
            const std::int64_t claims = std::stoi(t.task_id.substr(1)) % 7;
            EXPECT_EQ(t.attempts, claims);
            switch (t.state) {
                case kyv::agents::TaskState::InProgress:
                    EXPECT_EQ(t.assignee, "w");
                    EXPECT_EQ(t.started_at, 1);
                    break;
                case kyv::agents::TaskState::Pending:
                    ++changed;
                    EXPECT_LT(claims, kAttemptsLimit);
                    EXPECT_EQ(t.assignee, std::nullopt);
                    EXPECT_EQ(t.started_at, std::nullopt);
                    break;
                case kyv::agents::TaskState::Failed:
                    ++changed;
                    EXPECT_GE(claims, kAttemptsLimit);
                    EXPECT_EQ(t.failure, kAbandoned);
                    EXPECT_TRUE(t.completed_at.has_value());
                    break;
                default:
                    ADD_FAILURE() << "unexpected state";
            }
        } else if (t.state == kyv::agents::TaskState::Failed) {
            // Failed only after what it waits for: the failed ones are a prefix.
            chain_in_order = chain_in_order && std::stoi(t.task_id.substr(1)) == failed_chain;
            ++failed_chain;
            ++changed;
            EXPECT_EQ(t.failure,
                      fmt::format("cannot run: depends on work that will never finish ({})",
                                  t.depends_on.at(0)));
        } else {
            EXPECT_EQ(t.state, kyv::agents::TaskState::Pending);
        }
    }
    EXPECT_TRUE(chain_in_order);
    const int all_changes = kStale + kChain;
    return {changed > 0 && changed < all_changes, changed == all_changes};
}

TEST(RecoverSweepCrash, KilledAtRandomMomentsLeavesEveryRowWholeAndARerunFinishes) {
    SchemaDb seeded;
    seed(seeded);
    // Kill moments are spread over twice the time one sweep of such a file takes here.
    Clock::duration span;
    {
        kyv::testing::TempDb rehearsal;
        std::filesystem::copy_file(seeded.path(), rehearsal.path());
        auto tasks = assistant::open_db(rehearsal.path()).value();
        auto messages = assistant::open_db(rehearsal.path()).value();
        const auto start = Clock::now();
        ASSERT_TRUE(recover(tasks, messages, 0));
        span = std::max<Clock::duration>(2 * (Clock::now() - start), std::chrono::milliseconds(2));
        tasks.close();
        messages.close();
        ASSERT_TRUE(check(rehearsal).complete);
    }
    std::mt19937_64 rng = kyv::testing::crash_rng();
    std::uniform_int_distribution<Clock::rep> spread(0, span.count());

    int cut_half_way = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        kyv::testing::TempDb file;
        std::filesystem::copy_file(seeded.path(), file.path());
        {
            CrashHelper helper("recover_sweep", {file.path().string()});
            ASSERT_TRUE(helper.wait_ready());
            helper.go();
            helper.kill_at = Clock::now() + Clock::duration(spread(rng));
            kyv::testing::kill_on_schedule({&helper, 1});
            helper.drain();
            const std::string how = helper.reap();
            ASSERT_TRUE(how == "signal 9" || how == "exit 0") << how;
        }
        if (check(file).partial) ++cut_half_way;

        auto tasks = assistant::open_db(file.path()).value();
        auto messages = assistant::open_db(file.path()).value();
        ASSERT_TRUE(recover(tasks, messages, 0));
        tasks.close();  // the file goes with this trial
        messages.close();
        EXPECT_TRUE(check(file).complete);
    }
    RecordProperty("cut_half_way", cut_half_way);
    std::printf("sweeps cut off half-way: %d of %d\n", cut_half_way, kTrials);
}

}  // namespace
}  // namespace kyv::agents::commands
