// Tool error texts: the code from errno, the system's message with its
// " (os error N)" ending, and the form "<CODE>: <message>".
#include <gtest/gtest.h>

#include <cerrno>

#include "tools/tool_error.hpp"

namespace kyv::tools {
namespace {

TEST(ToolError, OperatingSystemErrorsByCode) {
    const struct {
        int os_error;
        const char* text;
    } cases[] = {
        {ENOENT, "NOT_FOUND: No such file or directory (os error 2)"},
        {EACCES, "PERMISSION_DENIED: Permission denied (os error 13)"},
        {EPERM, "PERMISSION_DENIED: Operation not permitted (os error 1)"},
        {EEXIST, "INVALID_STATE: File exists (os error 17)"},
        {ETIMEDOUT, "TIMEOUT: Connection timed out (os error 110)"},
        // Classes that a finer code might be expected for stay failures.
        {EXDEV, "TOOL_FAILURE: Invalid cross-device link (os error 18)"},
        {ENOTDIR, "TOOL_FAILURE: Not a directory (os error 20)"},
        {ENOTEMPTY, "TOOL_FAILURE: Directory not empty (os error 39)"},
        {EBUSY, "TOOL_FAILURE: Device or resource busy (os error 16)"},
    };
    for (const auto& c : cases) EXPECT_EQ(io_error_text(c.os_error), c.text) << c.os_error;
}

TEST(ToolError, TextIsCodeColonBlankMessageEvenWhenEmpty) {
    EXPECT_EQ((ToolError{ToolErrorCode::ToolFailure, ""}).text(), "TOOL_FAILURE: ");
    EXPECT_EQ((ToolError{ToolErrorCode::InvalidState, "a: b"}).text(), "INVALID_STATE: a: b");
    const ToolErrorCode all[] = {ToolErrorCode::NotFound, ToolErrorCode::PermissionDenied,
                                 ToolErrorCode::InvalidState, ToolErrorCode::Timeout,
                                 ToolErrorCode::ToolFailure};
    std::string words;
    for (auto code : all) words += std::string(to_string(code)) + " ";
    EXPECT_EQ(words, "NOT_FOUND PERMISSION_DENIED INVALID_STATE TIMEOUT TOOL_FAILURE ");
}

}  // namespace
}  // namespace kyv::tools
