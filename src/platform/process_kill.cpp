#include "platform/process_kill.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>

#include "platform/pidfd.hpp"

namespace kyv::platform {

bool kill_process(pid_t pid, const std::function<bool(const ProcessEntry&)>& still_wanted,
                  std::chrono::milliseconds wait) {
    const UniqueFd held = open_pidfd(pid);
    if (!held) return false;
    // Read after the process is held: if the id changed hands in between, what
    // is read is the newcomer's, and the signal below goes to the held
    // process, which has ended, and so is lost.
    const auto now = read_process(pid);
    if (!now || !still_wanted(*now)) return false;
    if (!pidfd_signal(held, SIGKILL)) return false;
    // A pidfd turns readable when its process has ended.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{held.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
    return true;
}

}  // namespace kyv::platform
