// Starting the program anew in place of this process.
#pragma once

#include <filesystem>

namespace kyv::shell {

// Runs the executable at `program` in place of this process, with this
// process's arguments; only descriptors 0 to 2 pass to it. Does not return:
// an exec that fails ends the process with a panic record.
// AppHandle::restart is restart_program("/proc/self/exe"); after an update
// replaced the program's file, its path names the new one.
[[noreturn]] void restart_program(const std::filesystem::path& program);

}  // namespace kyv::shell
