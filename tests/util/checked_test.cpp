// Saturating sums stop at the limit on the side they overflow.
#include "util/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

}  // namespace
}  // namespace kyv::util
