// Starting the program anew in place of this process.
#pragma once

#include <filesystem>

namespace kyv::shell {

// Runs the executable at `program` in place of this process, with this
// process's arguments; only descriptors 0 to 2 pass to it. Does not return:
// an exec that fails ends the process with a panic record.
// AppHandle::restart asks for it, for the application's run to call once
// it has stopped (App::restart_target).
[[noreturn]] void restart_program(const std::filesystem::path& program);

}  // namespace kyv::shell
