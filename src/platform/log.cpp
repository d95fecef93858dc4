/*
 * Builds each log line in full, time stamp and level included, before handing it to standard error
 * in a single call.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "util/clock.hpp"

namespace kyv::platform {

std::string_view to_string(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    return "ERROR";
}

std::string log_entry(std::int64_t ms, LogLevel level, std::string_view text) {
    std::string line =
        fmt::format("{} {} {}\n", util::format_timestamp(ms), to_string(level), text);
    // The bound leaves out the last character, the newline the format adds: "a\nb\n" becomes "a
    // b\n". The unsigned cast keeps UTF-8 bytes from 0x80 up, which a signed char would make
    // negative and so blank.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) line[i] = ' ';
    }
    return line;
}

void log(LogLevel level, std::string_view text) {
    (void)write_all(STDERR_FILENO, log_entry(util::now_ms(), level, text));
}

}  // namespace kyv::platform
