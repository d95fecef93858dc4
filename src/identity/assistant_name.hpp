// The assistant's name as its stored identity gives it, for the first-run
// setup, which needs nothing else of the identity.
//
// The name is the row's `assistant_name` trimmed and cut to its first 40
// characters; a blank one, or no row, leaves the profile's name, which for the
// default profile is "Kyv". Rows are written by the identity store with the
// same name in the column and in the settings document, so the column is
// read alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::identity {

// The assistant's own agent id, under which its identity row is kept.
inline constexpr std::string_view kAssistantAgentId = "kyv";
// The default profile's assistant name.
inline constexpr std::string_view kDefaultAssistantName = "Kyv";
// The longest assistant name, in characters.
inline constexpr std::size_t kAssistantNameLimit = 40;

// The stored name of `agent_id`; nothing without a row or with a blank name.
// The table must exist (db::schema::AGENT_IDENTITY_TABLE).
// The error is the database's text.
Result<std::optional<std::string>> stored_assistant_name(db::Connection& conn,
                                                         std::string_view agent_id);

}  // namespace kyv::identity
