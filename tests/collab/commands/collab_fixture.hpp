// The team, task, message and delegation commands as the front end calls
// them: through the dispatcher of a headless application whose DbPath names a
// database file in a temp folder, with helpers that seed agents and read back
// what the commands stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::testing {

class CollabCommands : public ::testing::Test {
  protected:
    CollabCommands() { harness.handle().manage(command::DbPath{db.path()}); }

    // "resolved {json}" or "rejected {text}".
    std::string call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return show(harness.call(command, std::move(args)));
    }
    // The resolved value; fails the test (and gives null) on a rejection.
    nlohmann::ordered_json value(const std::string& command,
                                 nlohmann::json args = nlohmann::json::object()) {
        const auto answer = harness.call(command, std::move(args));
        EXPECT_TRUE(answer) << command << ": " << show(answer);
        return answer ? nlohmann::ordered_json::parse(answer->dump()) : nullptr;
    }

    // Calls `command` through a harness of its own whose database file does
    // not exist, and checks that it is still missing afterwards: for the
    // bodies that refuse before they open the database.
    std::string call_without_database(const std::string& command, nlohmann::json args) {
        TempDir dir;
        CommandHarness bare;
        bare.handle().manage(command::DbPath{dir / "kyv.db"});
        std::string answer = show(bare.call(command, std::move(args)));
        EXPECT_FALSE(std::filesystem::exists(dir / "kyv.db")) << command << " opened the database";
        return answer;
    }

    // A connection on the database.
    db::Connection connect() {
        auto conn = db.connect();
        return conn;
    }
    // Stores a new agent and returns its id.
    std::string add_agent(const std::string& name, const std::string& role = "Helper") {
        auto conn = connect();
        auto stored = agents::store::insert(conn, agents::store::new_record(name, role));
        EXPECT_TRUE(stored) << stored.error();
        return stored ? stored->id : std::string();
    }
    void archive_agent(const std::string& id) {
        auto conn = connect();
        const auto done = agents::store::set_archived(conn, id, true);
        EXPECT_TRUE(done && *done);
    }
    // The one integer `sql` selects.
    std::int64_t count(const std::string& sql, db::Params params = {}) {
        auto conn = connect();
        const auto n = conn.query_one(sql, params, [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(n) << sql << ": " << n.error();
        return n ? *n : -1;
    }

    SchemaDb db;
    CommandHarness harness;
};

// The keys of a JSON object, in their order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

}  // namespace kyv::testing
