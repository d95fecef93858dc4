// A snapshot of the running processes, read from /proc.
#pragma once

#include <sys/types.h>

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

// Every process visible in /proc at one moment, in /proc's order. Processes
// that end while the snapshot is taken are left out; an unreadable /proc gives
// an empty list.
std::vector<ProcessEntry> list_processes();

}  // namespace kyv::platform
