// The store connections the orchestrator and the next-step thought share for
// the length of one command: agents (agent rows, status, the model lease),
// tasks and messages. The command frame opens them together (stores::open);
// whoever holds the struct owns them.
#pragma once

#include <filesystem>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::collab {

struct AgentStores {
    db::Connection agents;
    db::Connection tasks;
    db::Connection messages;
};

namespace stores {

// The agents, tasks and messages connections, opened in that order (the
// agents one with assistant::open_db, the others with open_collaboration);
// the first failing open's text, the others closed.
Result<AgentStores> open(const std::filesystem::path& path);

}  // namespace stores
}  // namespace kyv::collab
