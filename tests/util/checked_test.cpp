// Saturating arithmetic at the limits of its types (UBSan proves no overflow).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "util/checked.hpp"

namespace kyv::util {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Checked, SaturatingAdd) {
    static_assert(saturating_add<std::int64_t>(1, 2) == 3);
    static_assert(saturating_add<std::int64_t>(kMax, -1) == kMax - 1);
    static_assert(saturating_add<std::int64_t>(1, kMax) == kMax);
    static_assert(saturating_add<std::int64_t>(kMax, kMax) == kMax);
    static_assert(saturating_add<std::int64_t>(-2, kMin) == kMin);
    static_assert(saturating_add<std::uint32_t>(4294967295u, 1u) == 4294967295u);
    // The same at run time, where UBSan would see an overflow.
    volatile std::int64_t now = 1;
    EXPECT_EQ(saturating_add<std::int64_t>(now, kMax), kMax);
}

TEST(Saturating, ExactInsideTheRangeAndTheNearestLimitOutside) {
    using L = std::numeric_limits<std::int64_t>;
    const struct {
        std::int64_t a, b, sum, difference;
    } cases[] = {
        {5, 3, 8, 2},
        {-5, 3, -2, -8},
        {L::max(), 1, L::max(), L::max() - 1},
        {L::max(), -1, L::max() - 1, L::max()},
        {L::min(), -1, L::min(), L::min() + 1},
        {L::min(), 1, L::min() + 1, L::min()},
        {L::max(), L::max(), L::max(), 0},
        {L::min(), L::min(), L::min(), 0},
        {0, L::min(), L::min(), L::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
    EXPECT_EQ(saturating_sub<std::uint64_t>(1, 2), 0u);
    EXPECT_EQ(saturating_add<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 1),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kyv::util
