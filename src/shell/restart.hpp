// Starting the program anew in place of this process.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace kyv::shell {

// What a restart runs, held open from the moment it is asked for: the
// program (the very file found at `program` then, whatever that path names
// later), and this process's own image, to start again from should the
// program not start (the file this process was started from, even once an
// install has put another in its place).
struct RestartImage {
    std::filesystem::path program;
    platform::UniqueFd program_file;  // O_PATH
    platform::UniqueFd own_file;      // O_PATH, of /proc/self/exe
};

// Opens the file at `path` as a RestartImage's program or own image is held
// (O_PATH, close-on-exec, links followed); the error is the system's text.
Result<platform::UniqueFd> hold_program_file(const std::filesystem::path& path);

// Runs image.program_file in place of this process, with this process's
// arguments; only descriptors 0 to 2 pass to it. Does not return. When it
// cannot be started, `started_again` hears why (the system's text), the
// runtime log says so, and the own image starts in its place, with the same
// arguments; an exec of that which fails too ends the process with a panic
// record. AppHandle::restart asks for it, for the application's run to call
// once it has stopped (App::restart_target).
[[noreturn]] void restart_program(const RestartImage& image,
                                  const std::function<void(std::string_view why)>& started_again);

}  // namespace kyv::shell
