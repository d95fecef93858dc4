// Starting programs that outlive Kyv. A detached program is started through a
// double fork in a session of its own, with standard input, output and error on
// /dev/null, no descriptor of ours above 2, default signal handling, an
// empty signal mask and the descriptor limit Kyv started with (see
// descriptor_limit.hpp). The middle process is reaped before the call returns and
// the program itself is adopted by the system's reaper, so no zombie of it is
// ever left with us. Nothing is kept: the program is not waited for, watched or
// stopped.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/os_error.hpp"
#include "util/result.hpp"

namespace kyv::platform {

// Why a program could not be started.
struct StartFailure {
    int os_error = 0;  // the errno of the step that failed; 0 when there is none
    std::string text;  // the operating system's text for it, or our own

    static StartFailure from_errno(int error) { return {error, util::os_error_text(error)}; }
};

// What a child is refused before anything starts: a program path or a
// working folder holding a NUL character (platform::kNulInPath), or an
// argument holding one (kArgHasNul). The system reads each only up to that
// character, so the child would get something other than what was asked. A
// child gets no environment entries of ours beyond the process's own.
inline constexpr std::string_view kArgHasNul = "an argument contains a NUL character";

// Nothing, or the refusal (with no os_error) of a child with these strings.
Result<void, StartFailure> check_child_strings(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::string_view working_dir = {});

// Starts the file at `program` (an absolute path, not looked up on PATH) with
// `args` after argv[0] = `program`, in Kyv's environment. Returns the
// program's process id once the program image has replaced the child, or why
// it was refused (check_child_strings), or why the fork or the exec failed.
Result<pid_t, StartFailure> start_detached(const std::string& program,
                                           const std::vector<std::string>& args);

// start_detached with the failure's text alone ("No such file or directory",
// "Permission denied", ...).
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kyv::platform
