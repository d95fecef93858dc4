// The runtime log's line: time stamp, level, text, one line per event.
#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace kyv::platform {
namespace {

TEST(RuntimeLog, OneLinePerEventWithTimeAndLevel) {
    struct Case {
        std::int64_t ms;
        LogLevel level;
        std::string_view text;
        std::string_view line;
    };
    const Case cases[] = {
        {0, LogLevel::Info, "ready", "1970-01-01 00:00:00Z INFO ready\n"},
        {1'700'000'000'123, LogLevel::Warn, "[db] slow", "2023-11-14 22:13:20Z WARN [db] slow\n"},
        // An outside text cannot start a line of its own.
        {0, LogLevel::Error, "failed: a\nb\r\tc\x7f",
         "1970-01-01 00:00:00Z ERROR failed: a b  c \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_entry(c.ms, c.level, c.text), c.line) << c.text;
}

}  // namespace
}  // namespace kyv::platform
