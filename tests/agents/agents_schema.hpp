// Interim: the lease table as the agents schema creates it.
#pragma once
#include "db/connection.hpp"
namespace kyv::testing {
inline bool ensure_agents_schema(db::Connection& conn) {
    return conn
        .exec_batch("CREATE TABLE IF NOT EXISTS agent_model_lease (id INTEGER PRIMARY KEY CHECK (id = 1), "
                    "holder TEXT, acquired_at INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL DEFAULT 0)")
        .has_value();
}
}  // namespace kyv::testing
