// agents_profile: the agent's dossier (collab/profile.hpp) in the agent
// command frame (agents/assistant.hpp): null when no agent has the id, the
// opening's or the store's error text on failure.
#pragma once

#include <optional>
#include <string>

#include "collab/profile.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::collab::commands {

Result<std::optional<kyv::collab::AgentDossier>> agents_profile(const command::DbPath& db,
                                                                std::string agent_id);

}  // namespace kyv::collab::commands
