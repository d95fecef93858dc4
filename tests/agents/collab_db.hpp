// A database for the collaboration stores' tests: the agents schema in
// place, a clock the test sets, and agent rows made by id.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace kyv::agents::testing {

struct CollabDb {
    CollabDb() {
        if (!store::ensure_schema(conn)) throw std::runtime_error("agents schema");
    }
    CollabDb(const CollabDb&) = delete;
    CollabDb& operator=(const CollabDb&) = delete;

    // An agent row with this id (named after it), archived when asked.
    void add_agent(const std::string& id, bool archived = false) {
        Agent record = store::new_record(id, "tester");
        record.id = id;
        ASSERT_TRUE(store::insert(conn, record));
        if (archived) {
            ASSERT_TRUE(store::set_archived(conn, id, true));
        }
    }

    // The single integer a query yields.
    std::int64_t number(std::string_view sql) {
        return conn.query_one(sql, [](const db::Row& r) { return r.int64(0); }).value();
    }

    kyv::testing::TempDb db;
    db::Connection conn = db.connect();
    std::int64_t now = 1'000'000;
    util::Clock clock = [this] { return now; };
};

}  // namespace kyv::agents::testing
