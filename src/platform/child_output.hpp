// Reading a started child's output: the loop run_child (child.hpp) runs once
// the child is started, on the reading ends of its standard output and
// error, with what it needs of the child itself (when it has exited, how to
// end it) handed in. Both pipes are drained in the calling thread, each up to
// a byte cap, until
//  - the child has exited and both pipes are at end of file, or a short grace
//    after its exit has passed (a descendant left holding a pipe does not
//    hold the call);
//  - the deadline has passed: the child is ended (kill_and_reap);
//  - a stream went over its cap: ended likewise;
//  - the pipes could no longer be watched (poll failed): ended likewise.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/child.hpp"
#include "platform/unique_fd.hpp"

namespace kyv::platform {

// What the reading needs of a running child.
struct RunningChild {
    // Turns readable once the child has exited; -1 when there is none, and
    // then the child is looked at every 10 ms.
    int exit_fd = -1;
    // Its wait status once it has exited (it is reaped then); none while it
    // runs. Never blocks.
    std::function<std::optional<int>()> reap_if_exited;
    // Ends the child (its whole process group) and reaps it; its wait status.
    std::function<int()> kill_and_reap;
};

// Reads `out` and `err` (the pipes' reading ends, taken) as the file head
// says; the outcome's exit code is read from the child's wait status (128 + N
// when signal N ended it).
ChildOutcome read_child_output(UniqueFd out, UniqueFd err, const RunningChild& child,
                               std::chrono::milliseconds deadline, std::size_t stream_cap);

}  // namespace kyv::platform
