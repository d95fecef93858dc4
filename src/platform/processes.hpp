// What /proc tells of the running processes: a snapshot of them all,
// whether one of them serves a loopback port, and which hold locks on a
// file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

struct ProcessEntry {
    pid_t pid = 0;
    std::string comm;      // the kernel's short name (/proc/<pid>/comm), at most 15 bytes
    std::string exe_name;  // file name of /proc/<pid>/exe; "" when it cannot be read
};

// The process `pid` as /proc shows it now; none when it does not exist (any
// more).
std::optional<ProcessEntry> read_process(pid_t pid);

// Whether the process `pid` exists and runs: false when it has ended, is a
// zombie, or is stopped (by a signal or a tracer).
bool process_runs(pid_t pid);

// Every process visible in /proc at one moment, in /proc's order. Processes
// that end while the snapshot is taken are left out; an unreadable /proc gives
// an empty list.
std::vector<ProcessEntry> list_processes();

// Whether process `pid` holds the socket that listens on 127.0.0.1:`port`
// and that socket belongs to this user: the socket's inode, read from
// /proc/net/tcp, is among the process's open descriptors. False for a process
// that has ended or whose descriptors this user may not read.
bool listens_on_loopback(pid_t pid, std::uint16_t port);

// The processes holding a POSIX lock (shared or not) on any of the `count`
// bytes at `start` of the file at `path`, each once, as the kernel's list of
// locks (/proc/locks) shows them: the file is never opened, so no lock of
// this process's on it is touched. None when the list cannot be read.
std::optional<std::vector<pid_t>> lock_holders(const std::string& path, off_t start,
                                               off_t count);

}  // namespace kyv::platform
