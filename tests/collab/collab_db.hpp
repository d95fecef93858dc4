// A database for the collaboration stores' tests: the agents schema in
// place, a clock the test sets, and agent rows made by id; and the cases of
// the queue order that tasks and messages share.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/store.hpp"
#include "collab/tasks.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace kyv::collab::testing {

struct CollabDb {
    CollabDb() = default;
    CollabDb(const CollabDb&) = delete;
    CollabDb& operator=(const CollabDb&) = delete;

    // An agent row with this id (named after it), archived when asked.
    void add_agent(const std::string& id, bool archived = false) {
        agents::Agent record = agents::store::new_record(id, "tester");
        record.id = id;
        ASSERT_TRUE(agents::store::insert(conn, record));
        if (archived) {
            ASSERT_TRUE(agents::store::set_archived(conn, id, true));
        }
    }

    // Test SQL: sets columns of the task or message with this id.
    void set_task(std::string_view task_id, std::string_view assignments) {
        set_row("agent_tasks", "task_id", task_id, assignments);
    }
    void set_message(std::string_view message_id, std::string_view assignments) {
        set_row("agent_messages", "message_id", message_id, assignments);
    }

    // The single integer a query yields.
    std::int64_t number(std::string_view sql) {
        return conn.query_one(sql, [](const db::Row& r) { return r.int64(0); }).value();
    }

    void set_row(std::string_view table, std::string_view key, std::string_view id,
                 std::string_view assignments) {
        ASSERT_TRUE(conn.execute(
            fmt::format("UPDATE {} SET {} WHERE {} = ?1", table, assignments, key), {id}));
    }

    kyv::testing::SchemaDb db;
    db::Connection conn = db.connect();
    std::int64_t now = 1'000'000;
    util::Clock clock = [this] { return now; };
};

// Work items (id, priority, created at) and the order in which a queue
// offers them at `now`: rank + one step per whole 30000 ms waited, highest
// first, then older, then inserted first.
struct QueueOrderCase {
    const char* name;
    std::vector<std::tuple<std::string, Priority, std::int64_t>> items;
    std::int64_t now;
    std::vector<std::string> order;
};

inline const QueueOrderCase kQueueOrderCases[] = {
    {"high is first while both are young",
     {{"normal", Priority::Normal, 0}, {"high", Priority::High, 20'000}},
     20'000,
     {"high", "normal"}},
    {"30 s of waiting ties them: the older first",
     {{"normal", Priority::Normal, 0}, {"high", Priority::High, 20'000}},
     30'000,
     {"normal", "high"}},
    {"the high one catches up",
     {{"normal", Priority::Normal, 0}, {"high", Priority::High, 20'000}},
     50'000,
     {"high", "normal"}},
    {"59999 ms is one step, not two",
     {{"low", Priority::Low, 0}, {"high", Priority::High, 59'999}},
     59'999,
     {"high", "low"}},
    {"60000 ms is two steps",
     {{"low", Priority::Low, 0}, {"high", Priority::High, 60'000}},
     60'000,
     {"low", "high"}},
    {"a low one 95 s old before a fresh urgent one",
     {{"urgent", Priority::Urgent, 95'000}, {"low", Priority::Low, 0}},
     95'000,
     {"low", "urgent"}},
    {"equal scores and times: insertion order",
     {{"second", Priority::Normal, 7}, {"first", Priority::Normal, 7}},
     7,
     {"second", "first"}},
    // The waiting time overflows 64 bits: SQLite goes on in floating point.
    {"extreme times neither wrap nor fail",
     {{"newest", Priority::Urgent, INT64_MAX}, {"oldest", Priority::Low, INT64_MIN}},
     INT64_MAX,
     {"oldest", "newest"}},
};

}  // namespace kyv::collab::testing
