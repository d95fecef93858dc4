// Crash safety of task creation: helper processes create tasks with
// dependencies on files of their own and are killed with SIGKILL at random
// moments. Whatever the moment, after reopening every task has all the
// dependency rows it was created with (each lists them in its description)
// or does not exist, no dependency row is left without its task, and the
// file passes PRAGMA integrity_check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "agents/tasks.hpp"
#include "fixtures/crash_helper.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::agents::tasks {
namespace {

using kyv::testing::TempDb;

constexpr int kTrials = 30;
constexpr int kInFlight = 3;  // helpers running side by side, each on its own file
// Kill moments are spread evenly over this span after each helper's start.
constexpr auto kSpan = std::chrono::milliseconds(200);

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(',', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

TEST(TaskCreationCrash, KilledAtRandomMomentsLeavesEveryTaskWhole) {
    std::mt19937_64 rng = kyv::testing::crash_rng();
    std::int64_t tasks_seen = 0;

    for (int done = 0; done < kTrials;) {
        const int batch = std::min(kInFlight, kTrials - done);
        done += batch;
        const std::vector<TempDb> files(static_cast<std::size_t>(batch));
        ASSERT_TRUE(kyv::testing::kill_at_random_moments("create_tasks", files, kSpan, rng));

        for (const TempDb& f : files) {
            auto conn = f.connect();
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); })
                    .value(),
                "ok");
            const std::vector<Task> stored = all(conn).value();
            for (const Task& task : stored)
                EXPECT_EQ(task.depends_on, split_commas(task.description)) << task.task_id;
            EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM agent_task_deps d WHERE NOT EXISTS "
                                     "(SELECT 1 FROM agent_tasks t WHERE t.task_id = d.task_id)",
                                     [](const db::Row& r) { return r.int64(0); })
                          .value(),
                      0);
            tasks_seen += conn.query_one("SELECT COUNT(*) FROM agent_tasks",
                                         [](const db::Row& r) { return r.int64(0); })
                              .value();
        }
    }
    EXPECT_GT(tasks_seen, 0) << "the helpers were killed before they created anything";
    RecordProperty("tasks_seen", static_cast<int>(tasks_seen));
    std::printf("tasks found after %d kills: %lld\n", kTrials, static_cast<long long>(tasks_seen));
}

}  // namespace
}  // namespace kyv::agents::tasks
