// Display text of an operating-system error number.
#pragma once

#include <string>
#include <system_error>

namespace kyv::util {

// The system's text for `error` (an errno value), e.g. "No such file or directory".
inline std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace kyv::util
