// The hotkey commands: set, list and clear the stored bindings, and the
// outcomes of the last registration pass (`hotkeys_status` is
// registrar::last_outcomes).
//
// `hotkeys_set` reads every combo first (the first bad one fails the call
// with the combo as sent in double quotes, ": " and the reason), then stores
// the list (its checks and storage errors are the reply) and runs a pass;
// a combo the facility refuses shows in `hotkeys_status`, not in the reply.
// `hotkeys_clear` stores the empty list, which keeps the default from coming
// back at the next start. A failed call changes neither the stored list nor
// the registrations.
#pragma once

#include <vector>

#include "command/managed_state.hpp"
#include "hotkeys/store.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::hotkeys::commands {

Result<std::vector<Binding>> hotkeys_set(shell::AppHandle app, const command::DbPath& db,
                                         std::vector<HotkeyBindingInput> bindings);
// Neither seeds nor registers: with nothing stored it replies [].
Result<std::vector<Binding>> hotkeys_list(const command::DbPath& db);
Result<void> hotkeys_clear(shell::AppHandle app, const command::DbPath& db);

}  // namespace kyv::hotkeys::commands
