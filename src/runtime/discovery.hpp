// Finding the model server's executable and its running processes.
//
// The executable is looked for in the server's usual install folders
// (/usr/local/bin, then /usr/bin) and then in the absolute PATH directories;
// processes are matched by their kernel name or their executable's file name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "runtime/records.hpp"

namespace kyv::runtime {

// The folders searched before PATH, in order.
std::vector<std::filesystem::path> candidate_folders();

// Looks for the executable in `folders`, then in the absolute directories of
// `path_value` (nothing when PATH is unset).
RuntimeBinary find_runtime_in(const std::vector<std::filesystem::path>& folders,
                              std::optional<std::string_view> path_value);

// find_runtime_in with the candidate folders and this process's PATH.
RuntimeBinary find_runtime();

// The process names looked for.
std::vector<std::string> process_names();

// The server's processes among `snapshot` (ASCII case ignored).
RuntimeProcesses match_processes(const std::vector<platform::ProcessEntry>& snapshot);

// match_processes of a fresh snapshot of this machine.
RuntimeProcesses running_processes();

// Where the executable search and the process scan look: this machine, unless
// a test narrows them (say, to one fake's folder and an empty scan).
struct DiscoverySources {
    std::function<RuntimeBinary()> find_runtime = [] { return runtime::find_runtime(); };
    std::function<RuntimeProcesses()> running_processes = runtime::running_processes;
};

}  // namespace kyv::runtime
