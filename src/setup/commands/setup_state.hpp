// Bodies of the front-end commands `setup_state` and `setup_complete`: whether
// the first-run setup was finished (and when), the runtime settings in force
// and the assistant's name.
//
// The completion time is the only thing stored: the settings row
// "setup.completed_at" holding milliseconds since the epoch as decimal text.
// A value that is missing, blank or not a signed 64-bit decimal reads as not
// completed. `setup_complete` writes the back end's clock without checking
// anything first (a later call replaces the time), then reports as
// `setup_state` does. Each call holds its connections for that call only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "settings/model_server.hpp"
#include "util/result.hpp"

namespace kyv::setup::commands {

// The reply of both commands.
struct SetupState {
    std::optional<std::int64_t> completed_at;  // completed exactly when present
    settings::RuntimeSummary runtime;
    std::string assistant_name;
};
// {"completed", "completedAt", "completionPersistable" (always true),
//  "runtime", "assistantName", "kyvAgentId" (always "kyv")}.
void to_json(nlohmann::ordered_json& out, const SetupState& state);

// The stored completion time, trimmed and read as an optional "+" or "-"
// followed by decimal digits in the signed 64-bit range; nothing otherwise,
// and nothing on a database error.
std::optional<std::int64_t> read_completed_at(db::Connection& settings_conn);

// Stores `now_ms` as the completion time (value and updated_at). The error is
// the settings store's text.
Result<void> record_completion(db::Connection& settings_conn, std::int64_t now_ms);

Result<SetupState> setup_state(const command::DbPath& db);
Result<SetupState> setup_complete(const command::DbPath& db);

}  // namespace kyv::setup::commands
