// The store connections the orchestrator and the next-step thought share for
// the length of one command: agents (agent rows, status, the model lease),
// tasks and messages. The command frame opens them together
// (assistant::open_runtime); whoever holds the struct owns them.
#pragma once

#include "db/connection.hpp"

namespace kyv::agents {

struct AgentStores {
    db::Connection agents;
    db::Connection tasks;
    db::Connection messages;
};

}  // namespace kyv::agents
