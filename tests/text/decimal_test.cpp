/*
 * Runs the decimal parsers over whole strings and compares the optional they return, so a rejected
 * text shows as nullopt and not as zero or a partial value. One table feeds each text to both
 * parsers, and its expected columns part where a valid text carries a sign, which parse_digits
 * refuses. A second test changes the target type to show that the limits follow it.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kyv::text {
namespace {

TEST(Decimal, TheWholeTextIsTheNumberOrThereIsNone) {
    using I64 = std::int64_t;
    constexpr I64 kMax = std::numeric_limits<I64>::max();
    // The magnitude of kMin is one more than kMax, so a parser that read the digits as a positive
    // I64 and negated afterwards would lose the row for kMin.
    constexpr I64 kMin = std::numeric_limits<I64>::min();
    struct Case {
        std::string in;
        std::optional<I64> signed_value;  // parse_decimal
        std::optional<I64> digits_value;  // parse_digits
    };
    const std::vector<Case> cases = {
        {"0", 0, 0},
        {"007", 7, 7},
        {"+60000", 60000, std::nullopt},
        {"-5000", -5000, std::nullopt},
        {"-0", 0, std::nullopt},
        {"9223372036854775807", kMax, kMax},
        {"-9223372036854775808", kMin, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        // What stoi/strtol would take in part or in full.
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_decimal<I64>(c.in), c.signed_value) << c.in;
        EXPECT_EQ(parse_digits<I64>(c.in), c.digits_value) << c.in;
    }
}

TEST(Decimal, TheRangeIsTheTargetTypes) {
    EXPECT_EQ(parse_decimal<std::int32_t>("2147483647"), 2147483647);
    EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parse_decimal<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), 4294967295U);
    // A minus sign is legal syntax for an unsigned target too: -1 fails because it lies below
    // zero, while -0 on the next line is 0 and in range.
    EXPECT_EQ(parse_decimal<std::uint32_t>("-1"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::uint32_t>("-0"), 0U);
}

}  // namespace
}  // namespace kyv::text
