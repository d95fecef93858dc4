// agents_profile: the agent's dossier (agents/profile.hpp) in the agent
// command frame (agents/assistant.hpp): null when no agent has the id, the
// opening's or the store's error text on failure.
#pragma once

#include <optional>
#include <string>

#include "agents/profile.hpp"
#include "ipc/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::agents::commands {

Result<std::optional<kyv::agents::AgentDossier>> agents_profile(const ipc::DbPath& db,
                                                                std::string agent_id);

}  // namespace kyv::agents::commands
