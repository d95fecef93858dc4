// The one strict reader of decimal integers. Unlike stoi/strtol/from_chars it
// accepts no leading blanks, no "0x", no trailing rest and no partial input:
// the whole text is the number or there is none.
//   parse_decimal: an optional "+" or "-", then one or more ASCII digits;
//   parse_digits:  one or more ASCII digits, no sign.
// Either way the value must fit T; an empty text or a lone sign is not a
// number. Leading zeros are allowed ("007" is 7).
#pragma once

#include <concepts>
#include <optional>
#include <string_view>

namespace kyv::text {

namespace detail {

// Digits of `s` (non-empty, ASCII only) accumulated away from zero in
// direction `step` (+1 or -1), within T.
template <std::integral T>
constexpr std::optional<T> accumulate_digits(std::string_view s, int step) {
    if (s.empty()) return std::nullopt;
    T value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
        const bool overflow = step > 0 ? __builtin_add_overflow(value, digit, &value)
                                       : __builtin_sub_overflow(value, digit, &value);
        if (overflow) return std::nullopt;
    }
    return value;
}

}  // namespace detail

template <std::integral T>
constexpr std::optional<T> parse_digits(std::string_view s) {
    return detail::accumulate_digits<T>(s, +1);
}

template <std::integral T>
constexpr std::optional<T> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '-') {
        s.remove_prefix(1);
        // "-0" is 0 for unsigned types too; any other negative is out of range.
        return detail::accumulate_digits<T>(s, -1);
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return detail::accumulate_digits<T>(s, +1);
}

}  // namespace kyv::text
