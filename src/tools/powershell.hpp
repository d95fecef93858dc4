// The PowerShell tool: runs one command text through the program
// "powershell" found on the absolute PATH folders, as
//   powershell -NoProfile -Command <text>
// with the text as one argument (never through a shell), through the child
// runner (platform/child.hpp): no input, both streams drained, 16 MiB kept of
// each, stopped after 120 s. Exit 0 answers standard output; any other exit
// fails with standard error; both decoded as UTF-8 with U+FFFD for bad bytes,
// nothing trimmed. Its errors are plain texts, not tool error texts.
#pragma once

#include <chrono>
#include <string>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::tools {

inline constexpr std::chrono::milliseconds kPowershellDeadline{120'000};

Result<std::string> run_powershell(std::string command);

// run_powershell with PATH read through `env` and another deadline.
Result<std::string> run_powershell_with(const std::string& command, const platform::EnvReader& env,
                                        std::chrono::milliseconds deadline);

}  // namespace kyv::tools
