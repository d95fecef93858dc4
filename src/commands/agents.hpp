// The frame of the agent commands. For now: the assistant's own agent row,
// which the start-up hook and the assistant's commands make sure of.
#pragma once

#include <string_view>

#include "agents/agent.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::commands::agents {

// The assistant's own agent id and the defaults its row is created with.
inline constexpr std::string_view ASSISTANT_ID = "kyv";
inline constexpr std::string_view ASSISTANT_NAME = "Kyv";
inline constexpr std::string_view ASSISTANT_ROLE = "Primary assistant";
inline constexpr std::string_view ASSISTANT_DESCRIPTION = "Talks to the operator and coordinates the team.";
inline constexpr std::string_view ASSISTANT_INSTRUCTIONS =
    "Answer the operator directly and in their register. Ask a question only when the answer genuinely depends "
    "on it. Never claim you verified something you did not, and say plainly when you do not know.";

// The record the assistant's row is created with (not stored).
kyv::agents::Agent assistant_defaults();

// Makes sure the row with id "kyv" exists on `conn` (which has the agents
// schema) and returns it as stored. An existing row is returned unchanged, so
// the operator's edits survive; a missing one is created with
// assistant_defaults(). When the insert fails because another caller created
// the row meanwhile, that row is returned. Fails with the store's error.
Result<kyv::agents::Agent> ensure_assistant(db::Connection& conn);

}  // namespace kyv::commands::agents
