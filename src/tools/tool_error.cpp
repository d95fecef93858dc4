/*
 * Builds the failure texts of the machine tools. An errno is given a code and a description
 * separately, and both are then joined into one line, so callers can take the whole line or, like
 * the launcher, only the parts and word the rest themselves.
 */
#include "tools/tool_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/os_error.hpp"

namespace kyv::tools {

std::string_view to_string(ToolErrorCode code) {
    switch (code) {
        case ToolErrorCode::NotFound:
            return "NOT_FOUND";
        case ToolErrorCode::PermissionDenied:
            return "PERMISSION_DENIED";
        case ToolErrorCode::InvalidState:
            return "INVALID_STATE";
        case ToolErrorCode::Timeout:
            return "TIMEOUT";
        case ToolErrorCode::ToolFailure:
            // Leaving the switch here lets the final return also serve a value outside the
            // enumeration.
            break;
    }
    return "TOOL_FAILURE";
}

std::string ToolError::text() const {
    return fmt::format("{}: {}", to_string(code), message);
}

ToolErrorCode tool_error_code_of(int os_error) {
    switch (os_error) {
        case ENOENT:
            return ToolErrorCode::NotFound;
        case EACCES:
        case EPERM:
            return ToolErrorCode::PermissionDenied;
        case EEXIST:
            return ToolErrorCode::InvalidState;
        case ETIMEDOUT:
            return ToolErrorCode::Timeout;
        default:
            return ToolErrorCode::ToolFailure;
    }
}

std::string os_error_description(int os_error) {
    return fmt::format("{} (os error {})", util::os_error_text(os_error), os_error);
}

ToolError tool_error_from_io(int os_error) {
    return {tool_error_code_of(os_error), os_error_description(os_error)};
}

// For EACCES, 13 on Linux, this gives "PERMISSION_DENIED: Permission denied (os error 13)".
std::string io_error_text(int os_error) {
    return tool_error_from_io(os_error).text();
}

Result<void> check_tool_path(std::string_view path) {
    // The platform check reports a bare text, so the code is put in front here.
    if (auto checked = platform::check_path_text(path); !checked)
        return fail(ToolError{ToolErrorCode::ToolFailure, std::move(checked).error()}.text());
    return {};
}

}  // namespace kyv::tools
