// The process tools and the application launcher. Each call reads a fresh
// snapshot of the processes from /proc and keeps nothing. A process's name is
// its executable's file name (the kernel's short name when the executable
// cannot be read), with bytes that are not UTF-8 as U+FFFD.
//
// Never, whatever the name asked: process 1 and Kyv itself are not killed
// (nor counted). A killed process is held through a pidfd, its name checked
// again, then sent SIGKILL, and waited for at most 2 s. A launched program is
// started detached (its own session, standard streams on /dev/null, no
// descriptor of Kyv's, never a zombie of ours).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::tools {

// The name of every process, one per process, in /proc's order.
std::vector<std::string> process_list();

// Whether any process's name matches (tools::system::process_name_matches).
bool process_find_by_name(std::string name);

// Kills every matching process and answers how many matched.
std::uint32_t process_kill_by_name(std::string name);

// Starts the application that `app_path_or_name` names (a path, a program on
// PATH, or a friendly name the finder knows) and answers its process id.
// Fails with "<CODE>: failed to launch '<program>' (resolved from '<input>'):
// <why>".
Result<std::int64_t> process_launch(std::string app_path_or_name);

// process_launch with the environment read through `env`.
Result<std::int64_t> launch_application(const std::string& app_path_or_name,
                                        const platform::EnvReader& env);

}  // namespace kyv::tools
