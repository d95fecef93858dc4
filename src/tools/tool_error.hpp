// The one form in which the machine tools (files, processes, the launcher,
// images, search, the development store) report a failure: a line of text
// that begins with a code naming the failure's class, so that the front end
// or an agent can react to the class without parsing the message:
//   "<CODE>: <message>"   (the first ": " ends the code; no trailing newline)
// Operating-system errors map to codes by errno (ENOENT -> NOT_FOUND; EACCES,
// EPERM -> PERMISSION_DENIED; EEXIST -> INVALID_STATE; ETIMEDOUT -> TIMEOUT;
// everything else -> TOOL_FAILURE), with the system's message followed by
// " (os error N)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::tools {

enum class ToolErrorCode : std::uint8_t {
    NotFound,
    PermissionDenied,
    InvalidState,
    Timeout,
    ToolFailure
};

// "NOT_FOUND", "PERMISSION_DENIED", "INVALID_STATE", "TIMEOUT", "TOOL_FAILURE".
std::string_view to_string(ToolErrorCode code);

struct ToolError {
    ToolErrorCode code = ToolErrorCode::ToolFailure;
    std::string message;

    // "<CODE>: <message>", the only form a tool error has outside.
    std::string text() const;
};

// The code of an errno value.
ToolErrorCode tool_error_code_of(int os_error);

// The description of an errno value: the system's message and " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_description(int os_error);

// The tool error of a failed system call: its code and its description.
ToolError tool_error_from_io(int os_error);

// tool_error_from_io(os_error).text(), the usual way a tool fails.
std::string io_error_text(int os_error);

// The one check of a path a tool is given: one holding a NUL character fails
// with "TOOL_FAILURE: path contains a NUL character" (platform::check_path_text)
// before anything is looked up, created or read.
Result<void> check_tool_path(std::string_view path);

}  // namespace kyv::tools
