// The frame every agent, team, task, message and assistant command body
// follows: it opens its own connections on the application database (schema
// ensured, 5-second busy wait), builds its reasoning client from the stored
// runtime settings, and makes sure of the assistant's own agent row, which the
// start-up hook also creates. Nothing here outlives one command. Also the
// conventions these bodies share: how a text the operator gives is cleaned,
// and the operator's own name on the work it hands out.
//
// Below the frame, the agent management commands: listing, creating, editing
// (the shared edit step `apply_edit` and its `AgentEdit` argument), archiving
// and deleting agents. The assistant's row is an agent like any other here;
// after its deletion the next command that needs it creates it again. The
// steps of one command are separate statements: what an earlier step stored
// stays when a later one fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/stores.hpp"
#include "db/connection.hpp"
#include "ipc/managed_state.hpp"
#include "reasoning/ollama.hpp"
#include "util/result.hpp"

namespace kyv::commands::agents {

// A connection on the database at `path` (whose tables the start made);
// SQLite's error text when the file cannot be opened.
Result<db::Connection> open_db(const std::filesystem::path& path);

// open_db, then the 5-second busy wait set once more (a failure of that
// setting is ignored): the opener of the team, task and message bodies and of
// every connection they use for the collaboration stores.
Result<db::Connection> open_collaboration(const std::filesystem::path& path);

// A reasoning client on the stored endpoint (defaults when the settings cannot
// be read) for `model` when it is present and not blank, used exactly as
// given, else for the stored reasoning model. Never fails.
reasoning::ollama::ReasoningClient make_reasoner(const std::filesystem::path& path,
                                                 const std::optional<std::string>& model,
                                                 std::chrono::seconds timeout);

// The agents, tasks and messages connections, opened in that order with
// open_db; the first failing open's text, the others closed.
Result<kyv::agents::AgentStores> open_runtime(const std::filesystem::path& path);

// A text the operator gives (a title, description, note, message, request),
// cleaned: without leading and trailing White_Space, cut to its first
// kCleanTextChars characters (Unicode scalar values, never a split one).
// Identifiers are never cleaned.
inline constexpr std::size_t kCleanTextChars = 4000;
std::string clean_text(std::string_view text);

// The operator's name: the creator of the work it hands out without naming
// one, and the actor of every close it makes.
inline constexpr std::string_view OPERATOR = "operator";

// The assistant's own agent id and the defaults its row is created with.
inline constexpr std::string_view ASSISTANT_ID = "kyv";
inline constexpr std::string_view ASSISTANT_NAME = "Kyv";
inline constexpr std::string_view ASSISTANT_ROLE = "Primary assistant";
inline constexpr std::string_view ASSISTANT_DESCRIPTION =
    "Talks to the operator and coordinates the team.";
inline constexpr std::string_view ASSISTANT_INSTRUCTIONS =
    "Answer the operator directly and in their register. Ask a question only when the answer "
    "genuinely depends "
    "on it. Never claim you verified something you did not, and say plainly when you do not know.";

// The record the assistant's row is created with (not stored).
kyv::agents::Agent assistant_defaults();

// Makes sure the row with id "kyv" exists on `conn` (which has the agents
// schema) and returns it as stored. An existing row is returned unchanged, so
// the operator's edits survive; a missing one is created with
// assistant_defaults(). When the insert fails because another caller created
// the row meanwhile, that row is returned; otherwise the insert's error.
// Fails with the store's error.
Result<kyv::agents::Agent> ensure_assistant(db::Connection& conn);

// How a body opens its connections: open_db, or a module's own opener.
using Opener = Result<db::Connection> (*)(const std::filesystem::path&);

// The frame of every assistant turn command: the assistant's row made sure of
// on a connection of `open` (closed again), then the reasoning client for
// `model` (make_reasoner). The runtime then gets a connection of `open` of its
// own. Fails with the opener's or the store's text.
Result<reasoning::ollama::ReasoningClient> assistant_frame(const std::filesystem::path& path,
                                                           const std::optional<std::string>& model,
                                                           std::chrono::seconds timeout,
                                                           Opener open = open_db);

// ---- agent management ----

inline constexpr std::string_view NO_SUCH_AGENT = "no such agent";
inline constexpr std::string_view AGENT_NEEDS_NAME = "an agent needs a name";
inline constexpr std::string_view AGENT_VANISHED = "agent vanished";
// An edit keeps the first 32 goals that are not blank, and takes at most the
// first 64 personality entries (in name order) into account.
inline constexpr std::size_t kMaxGoals = 32;
inline constexpr std::size_t kMaxTraits = 64;

// Trait name -> value as a caller gave them; apply_edit normalises them.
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

// A JSON object of trait name -> number; the reader's text otherwise
// ("invalid type: string \"high\", expected f64").
Result<TraitValues> read_traits(const nlohmann::json& value);

// Loads the agent ("no such agent"), applies the edit and writes the profile
// back with the status as loaded (so a status set meanwhile by another
// connection is overwritten), then returns the row as read again ("agent
// vanished" when it went). A name that is blank after cleaning fails with "an
// agent needs a name" before anything is written. Role, description and
// instructions are cleaned and may end up empty; goals are cleaned, blank
// ones dropped, the first 32 kept; a personality replaces the old one whole
// (an empty object clears it): its first 64 entries by name, less those with
// a value that is not finite or a blank name, through store::put_trait.
Result<kyv::agents::Agent> apply_edit(db::Connection& conn, std::string_view agent_id,
                                      const AgentEdit& edit);

// Active agents, oldest first.
Result<std::vector<kyv::agents::Agent>> agents_list(const ipc::DbPath& db);
// Every agent, archived ones included, oldest first.
Result<std::vector<kyv::agents::Agent>> agents_list_all(const ipc::DbPath& db);

// Creates an agent on three connections (agents, memories, teams): the record
// from the cleaned name (cut to 60 characters; blank: a generated name and
// personality) and role (cut to 120); then an edit of description,
// instructions, goals and personality; then, when `initial_memory` is not
// blank, one SEMANTIC HIGH memory of the operator's; then, when `team_id` is
// not blank, a membership with `team_role` (empty when absent). Returns the
// agent as the edit stored it. A later step's failure is the command's error
// but leaves what the earlier steps stored ("no such team": the agent stays).
// A personality value that is not a number is the argument error.
Result<kyv::agents::Agent> agents_create(const ipc::DbPath& db, std::string name, std::string role,
                                         std::optional<std::string> description,
                                         std::optional<std::string> instructions,
                                         std::optional<std::vector<std::string>> goals,
                                         std::optional<nlohmann::json> personality,
                                         std::optional<std::string> initial_memory,
                                         std::optional<std::string> team_id,
                                         std::optional<std::string> team_role);

// apply_edit on the agent `agent_id` (used as given).
Result<kyv::agents::Agent> agents_update(const ipc::DbPath& db, std::string agent_id,
                                         AgentEdit edit);

// Archives or restores; false when no agent has the id (archiving an archived
// agent moves its archive time and answers true).
Result<bool> agents_archive(const ipc::DbPath& db, std::string agent_id, bool archived);

// Deletes the agent's row only; false when no agent has the id.
Result<bool> agents_delete(const ipc::DbPath& db, std::string agent_id);

}  // namespace kyv::commands::agents
