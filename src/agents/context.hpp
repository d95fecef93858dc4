// The context store: each agent's conversation session, the turns appended
// to it, its newest checkpoint, and `load`, which gathers what one turn
// knows of its agent (the record, at most 24 memories, the checkpoint).
//
// Every operation runs on the caller's connection (agents schema in place)
// and keeps nothing between calls; `load` reads the agent and the memories
// on that connection too (the same file). Turns are written, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.hpp"
#include "agents/memory.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::agents {

// One conversation thread of an agent; handed out by `open_session` and
// passed back to `append_turn`.
struct ContextSession {
    std::string session_id;
    std::string agent_id;
};

// One turn: role "user" for the operator's words, "agent" for the reply.
struct ContextTurn {
    std::string role;
    std::string content;
};

// Where an agent stood in a piece of work. The system only reads these.
struct Checkpoint {
    std::string checkpoint_id;
    std::string agent_id;
    std::string objective;
    std::string current_state;
    std::vector<std::string> completed;
    std::vector<std::string> pending;
    std::vector<std::string> blockers;
    std::vector<std::string> decisions;
    std::string next_action;
    std::optional<std::string> task_id;
    std::int64_t created_at = 0;
};

// What one turn knows of its agent.
struct AgentContext {
    Agent agent;
    std::vector<Memory> memories;  // critical ones first, then relevant ones; at most 24
    std::optional<Checkpoint> checkpoint;
};

namespace context {

// The most memories a context holds.
inline constexpr std::size_t kMaxContextMemories = 24;

// The agent's newest session, or a new one when it has none. One step for
// every connection: the look and the insert run in one immediate
// transaction, so turns that start together all get the same session
// (else each could make its own, and the appends to all but the newest
// would fail). Must not be called inside a transaction of `conn`.
Result<ContextSession> open_session(db::Connection& conn, std::string_view agent_id);

// The id of the agent's newest session, if any.
Result<std::optional<std::string>> latest_session(db::Connection& conn, std::string_view agent_id);

// Succeeds only when `session` is the newest session of its agent;
// otherwise "Query returned no rows".
Result<void> check_current_session(db::Connection& conn, const ContextSession& session);

// Appends one turn to `session`, which must still be its agent's newest
// session; otherwise fails with "Query returned no rows" and stores nothing.
Result<void> append_turn(db::Connection& conn, const ContextSession& session,
                         const ContextTurn& turn);

// The agent's newest checkpoint (by created_at, then insertion order).
// Malformed list columns read as empty lists.
Result<std::optional<Checkpoint>> latest_checkpoint(db::Connection& conn,
                                                    std::string_view agent_id);

// The file of the connection's main database.
Result<std::string> database_path(db::Connection& conn);

// The turn's context: the agent (archived ones too; a missing one is
// "Query returned no rows"), its newest checkpoint, and its memories: every
// CRITICAL one among the first 200 listed, then the relevant non-EPHEMERAL
// ones for `operator_text` when it is not blank; at most 24 in all. Both
// listings are ranked at `now_ms` and read in one pass over the memories.
Result<AgentContext> load(db::Connection& conn, std::string_view agent_id,
                          std::string_view operator_text, std::int64_t now_ms = util::now_ms());

}  // namespace context
}  // namespace kyv::agents
