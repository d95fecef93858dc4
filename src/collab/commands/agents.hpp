// The agent management commands: listing, creating, editing (the shared edit
// step `apply_edit` and its `AgentEdit` argument), archiving and deleting
// agents. Each opens its own connections through the assistant's frame
// (agents/assistant.hpp). The assistant's row is an agent like any other here;
// after its deletion the next command that needs it creates it again. The
// steps of one command are separate statements: what an earlier step stored
// stays when a later one fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::collab::commands {

inline constexpr std::string_view kNoSuchAgent = "no such agent";
inline constexpr std::string_view kAgentNeedsName = "an agent needs a name";
inline constexpr std::string_view kAgentVanished = "agent vanished";
// An edit keeps the first 32 goals that are not blank, and takes at most the
// first 64 personality entries (in name order) into account.
inline constexpr std::size_t kMaxGoals = 32;
inline constexpr std::size_t kMaxTraits = 64;

// Trait name -> value as a caller gave them (command::NumberMap, the
// argument type "map of f64"); apply_edit normalises them.
using TraitValues = std::map<std::string, double>;

// A change to an agent's profile: an absent field is left as it is.
struct AgentEdit {
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> description;
    std::optional<std::string> instructions;
    std::optional<std::vector<std::string>> goals;
    std::optional<TraitValues> personality;
};

// The "edit" argument: an object whose keys "name", "role", "description",
// "instructions" (strings), "goals" (array of strings) and "personality"
// (object of numbers) may each be missing or null; other keys are ignored.
// A present value of another type fails with the argument reader's text.
Result<AgentEdit> parse_arg(std::type_identity<AgentEdit>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<AgentEdit>);

// Loads the agent ("no such agent"), applies the edit and writes the profile
// back with the status as loaded (so a status set meanwhile by another
// connection is overwritten), then returns the row as read again ("agent
// vanished" when it went). A name that is blank after cleaning fails with "an
// agent needs a name" before anything is written. Role, description and
// instructions are cleaned and may end up empty; goals are cleaned, blank
// ones dropped, the first 32 kept; a personality replaces the old one whole
// (an empty object clears it): its first 64 entries by name, less those with
// a value that is not finite or a blank name, through store::put_trait.
Result<agents::Agent> apply_edit(db::Connection& conn, std::string_view agent_id,
                                 const AgentEdit& edit);

// Active agents, oldest first.
Result<std::vector<agents::Agent>> agents_list(const command::DbPath& db);
// Every agent, archived ones included, oldest first.
Result<std::vector<agents::Agent>> agents_list_all(const command::DbPath& db);

// Creates an agent on three connections (agents, memories, teams): the record
// from the cleaned name (cut to 60 characters; blank: a generated name and
// personality) and role (cut to 120); then an edit of description,
// instructions, goals and personality; then, when `initial_memory` is not
// blank, one SEMANTIC HIGH memory of the operator's; then, when `team_id` is
// not blank, a membership with `team_role` (empty when absent). Returns the
// agent as the edit stored it. A later step's failure is the command's error
// but leaves what the earlier steps stored ("no such team": the agent stays).
Result<agents::Agent> agents_create(const command::DbPath& db, std::string name, std::string role,
                                    std::optional<std::string> description,
                                    std::optional<std::string> instructions,
                                    std::optional<std::vector<std::string>> goals,
                                    std::optional<TraitValues> personality,
                                    std::optional<std::string> initial_memory,
                                    std::optional<std::string> team_id,
                                    std::optional<std::string> team_role);

// apply_edit on the agent `agent_id` (used as given).
Result<agents::Agent> agents_update(const command::DbPath& db, std::string agent_id,
                                    AgentEdit edit);

// Archives or restores; false when no agent has the id (archiving an archived
// agent moves its archive time and answers true).
Result<bool> agents_archive(const command::DbPath& db, std::string agent_id, bool archived);

// Deletes the agent's row only; false when no agent has the id.
Result<bool> agents_delete(const command::DbPath& db, std::string agent_id);

}  // namespace kyv::collab::commands
