// Process descriptors (pidfds): a descriptor that names one process for as
// long as it is open, so that a pid reused by another process is never hit,
// and that turns readable when the process has ended. Called through
// syscall(2): glibc's <sys/pidfd.h> declarations do not link from C++ here.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace kyv::platform {

// A close-on-exec pidfd for `pid`; empty (errno set) when it cannot be had.
inline UniqueFd open_pidfd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

// Sends `sig` to the process the pidfd names; false (errno set) on failure.
inline bool pidfd_signal(const UniqueFd& pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0U) == 0;
}

}  // namespace kyv::platform
