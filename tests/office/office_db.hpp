// A database in a temp folder with the office tables and, unless asked
// otherwise, the agents table, for the office tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/store.hpp"
#include "fixtures/temp_db.hpp"
#include "office/store.hpp"

namespace kyv::office::testing {

// Adds an agents row (archived when asked); the agents tables must exist.
inline void add_agent(db::Connection& conn, const std::string& id, const std::string& name,
                      bool archived = false) {
    const auto added = conn.execute(
        "INSERT INTO agents (agent_id, name, role, created_at, updated_at, archived_at) "
        "VALUES (?1, ?2, '', 0, 0, ?3)",
        {id, name, archived ? db::Value(std::int64_t{1}) : db::Value(nullptr)});
    ASSERT_TRUE(added) << added.error();
}

class OfficeDb {
  public:
    explicit OfficeDb(bool with_agents = true) : conn_(db_.connect()) {
        if (!with_agents) {
            EXPECT_TRUE(conn_.exec_batch("DROP TABLE agents"));
        }
    }

    db::Connection& conn() { return conn_; }
    const std::filesystem::path& path() const { return db_.path(); }

    void add_agent(const std::string& id, const std::string& name, bool archived = false) {
        testing::add_agent(conn_, id, name, archived);
    }
    std::int64_t count(std::string_view sql) {
        const auto n = conn_.query_one(sql, [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }

  private:
    kyv::testing::SchemaDb db_;
    db::Connection conn_;
};

}  // namespace kyv::office::testing
