/*
 * Checks the id, secret and hex helpers by the text they return, and the millisecond clock by
 * fixed time points around the epoch plus one reading of the real clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <unordered_set>

#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::util {
namespace {

TEST(NewId, IsThirtyTwoLowerHexDigitsAndNeverRepeats) {
    const std::regex shape("^[0-9a-f]{32}$");
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        std::string id = new_id();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        // The id is moved away here, so the shape check has to come first; second is false when
        // the set already holds that id.
        ASSERT_TRUE(seen.insert(std::move(id)).second);
    }
}

TEST(NewId, SecretsAreSixtyFourLowerHexDigits) {
    EXPECT_TRUE(std::regex_match(new_secret(), std::regex("^[0-9a-f]{64}$")));
    EXPECT_NE(new_secret(), new_secret());
}

TEST(NewId, HexWritesEachByteAsTwoDigitsHighNibbleFirst) {
    std::array<unsigned char, 16> bytes{};
    for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(to_hex(bytes), "000102030405060708090a0b0c0d0e0f");
    // 5 is 0x05 and 171 is 0xAB, so the leading zero must be kept.
    const std::array<unsigned char, 2> edge{5, 171};
    EXPECT_EQ(to_hex(edge), "05ab");
}

TEST(Clock, MillisecondsSinceEpochTruncateAndClampBefore1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // This is 1999.999 ms, which rounding would turn into 2000.
    EXPECT_EQ(ms_since_epoch(epoch + seconds(1) + microseconds(999999)), 1999);
    EXPECT_EQ(ms_since_epoch(epoch - milliseconds(1)), 0);
    EXPECT_EQ(ms_since_epoch(epoch - hours(24 * 365)), 0);
    EXPECT_EQ(ms_since_epoch(epoch), 0);
}

TEST(Clock, NowIsTheWallClock) {
    // Reading wall first makes it the lower bound for now.
    const auto wall = ms_since_epoch(std::chrono::system_clock::now());
    const auto now = now_ms();
    EXPECT_GE(now, wall);
    EXPECT_LT(now - wall, 60000);
}

}  // namespace
}  // namespace kyv::util
