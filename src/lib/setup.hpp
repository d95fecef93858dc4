// The setup hook: runs once inside the shell, after the windows exist and
// before the first event or command, and registers everything the commands
// need. It always reports success to the shell.
#pragma once

#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::lib {

Result<void> setup(const shell::AppHandle& app);

}  // namespace kyv::lib
