// Stop-gap text helpers for the agents module until the shared text helpers
// land; each is replaced by its shared counterpart then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kyv::agents::detail {

// Removes leading and trailing Unicode White_Space.
std::string trim(std::string_view s);
// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view s);
// The first `n` Unicode scalar values of `s`.
std::string take_chars(std::string_view s, std::size_t n);
// ASCII-only case-insensitive equality.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace kyv::agents::detail
