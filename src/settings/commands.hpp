// Bodies of the front-end commands `settings_set`, `settings_clear` and
// `settings_runtime`. Each opens its own connection on the database path
// (settings::open, which ensures the table), works, and closes it before
// replying with the runtime settings read on that connection. A refused write
// replies with the SettingError's display text; an open failure with the
// database's text.
#pragma once

#include <string>

#include "command/managed_state.hpp"
#include "settings/model_server.hpp"
#include "util/result.hpp"

namespace kyv::settings {

// Stores any known key, stamped with the wall clock (util::now_ms).
Result<RuntimeSettings> settings_set(const command::DbPath& db, std::string key, std::string value);
Result<RuntimeSettings> settings_clear(const command::DbPath& db, std::string key);
Result<RuntimeSettings> settings_runtime(const command::DbPath& db);

}  // namespace kyv::settings
