// Ending another process by its id without ever hitting a stranger that
// reused the id: the process is first held through a pidfd, then looked at
// again, and only then signalled through the pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "platform/processes.hpp"

namespace kyv::platform {

// Holds the process `pid`, asks `still_wanted` about what /proc shows of it
// now, and when that answers true sends it SIGKILL and waits at most `wait`
// for it to end (it is not reaped: it need not be ours). True when the
// signal was sent.
bool kill_process(pid_t pid, const std::function<bool(const ProcessEntry&)>& still_wanted,
                  std::chrono::milliseconds wait);

}  // namespace kyv::platform
