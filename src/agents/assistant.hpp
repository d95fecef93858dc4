// The frame every agent, team, task, message and assistant command body
// follows: it opens its own connections on the application database (schema
// ensured, 5-second busy wait), builds its reasoning client from the stored
// runtime settings, and makes sure of the assistant's own agent row, which the
// start-up hook also creates. Nothing here outlives one command. Also the
// conventions these bodies share: how a text the operator gives is cleaned,
// the operator's own name on the work it hands out, and how long the
// assistant's turn may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.hpp"
#include "db/connection.hpp"
#include "reasoning/ollama.hpp"
#include "util/result.hpp"

namespace kyv::agents::assistant {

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

// A text the operator gives (a title, description, note, message, request),
// cleaned: without leading and trailing White_Space, cut to its first
// kCleanTextChars characters (Unicode scalar values, never a split one).
// Identifiers are never cleaned.
inline constexpr std::size_t kCleanTextChars = 4000;
std::string clean_text(std::string_view text);

// The operator's name: the creator of the work it hands out without naming
// one, and the actor of every close it makes.
inline constexpr std::string_view kOperator = "operator";

// The assistant's own agent id and the defaults its row is created with.
inline constexpr std::string_view kAssistantId = "kyv";
inline constexpr std::string_view kAssistantName = "Kyv";
inline constexpr std::string_view kAssistantRole = "Primary assistant";
inline constexpr std::string_view kAssistantDescription =
    "Talks to the operator and coordinates the team.";
inline constexpr std::string_view kAssistantInstructions =
    "Answer the operator directly and in their register. Ask a question only when the answer "
    "genuinely depends "
    "on it. Never claim you verified something you did not, and say plainly when you do not know.";

// The reasoning client's time-out for one turn of the assistant.
inline constexpr std::chrono::seconds kTurnTimeout{300};

// The record the assistant's row is created with (not stored).
Agent assistant_defaults();

// Makes sure the row with id "kyv" exists on `conn` (which has the agents
// schema) and returns it as stored. An existing row is returned unchanged, so
// the operator's edits survive; a missing one is created with
// assistant_defaults(). When the insert fails because another caller created
// the row meanwhile, that row is returned; otherwise the insert's error.
// Fails with the store's error.
Result<Agent> ensure_assistant(db::Connection& conn);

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

}  // namespace kyv::agents::assistant
