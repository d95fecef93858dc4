// The one runner of child processes whose output Kyv reads (PowerShell, the
// speech recogniser, ...). A child is started by fork and exec (never through
// a shell): standard input from /dev/null, standard output and error on pipes,
// no descriptor of Kyv's above 2, default signal handling and an empty signal
// mask, the descriptor soft limit Kyv started with (descriptor_limit.hpp), in
// a process group of its own, in the working folder asked for (or Kyv's). Both pipes are drained in
// the calling thread (no reader threads), each up to a byte cap. The child is always reaped before
// the call returns.
//
// The call ends when
//  - the child has exited and both pipes are at end of file, or a short grace
//    after its exit has passed (a descendant left holding a pipe does not
//    hold the call, and is left alone);
//  - the deadline has passed: the whole process group is killed (SIGKILL);
//  - a stream went over its cap: the group is killed likewise;
//  - the child could no longer be watched (poll failed): killed likewise.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "util/result.hpp"

namespace kyv::platform {

struct ChildSpec {
    std::string program;            // an absolute path; not looked up on PATH
    std::vector<std::string> args;  // after argv[0] = program
    std::chrono::milliseconds deadline{120'000};
    std::size_t stream_cap = std::size_t{16} << 20;  // bytes kept per stream
    std::string working_dir;                         // the folder it starts in; empty: Kyv's own
    // When set, the file this descriptor holds is run (become_program.hpp);
    // `program` is then its argv[0] and the name it goes by.
    int program_fd = -1;
};

enum class ChildEnd : unsigned char {
    Exited,      // ended on its own
    TimedOut,    // stopped at the deadline
    Overflowed,  // stopped for printing more than the cap on a stream
    LostTrack,   // stopped because it could no longer be watched
};

struct ChildOutcome {
    ChildEnd end = ChildEnd::Exited;
    int exit_code = 0;  // its exit status; 128 + N when signal N ended it
    std::string out;    // what it printed on standard output (at most the cap)
    std::string err;    // and on standard error
    std::string lost;   // LostTrack: the system's text for what failed
};

// Runs the child to its end as described above. Fails only when it cannot be
// started: refused by check_child_strings (spawn.hpp) before anything
// starts, or the program is missing, not executable, the working folder
// cannot be entered, ...
Result<ChildOutcome, StartFailure> run_child(const ChildSpec& spec);

}  // namespace kyv::platform
