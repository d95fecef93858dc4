// The identity store: one `agent_identity` row per agent id with the chosen
// profile, the assistant's name and the whole profile as JSON text.
#pragma once

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::identity::store {

// Creates `agent_identity` when missing (the text of
// db::schema::AGENT_IDENTITY_TABLE, which migration 3 runs too).
Result<void> ensure_schema(db::Connection& conn);

}  // namespace kyv::identity::store
