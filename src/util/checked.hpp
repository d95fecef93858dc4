// Checked integer arithmetic for values that come from outside (instants,
// offsets, day numbers, intervals, counts): each operation gives the exact
// result, or nothing when that result does not fit the type; the saturating
// forms give the type's nearest limit instead. Signed overflow is undefined
// behaviour in C++; these never overflow.
#pragma once

#include <concepts>
#include <limits>
#include <optional>

namespace kyv::util {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
    T out{};
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
    T out{};
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
    T out{};
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// a + b, or the limit of T on the side it overflowed.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
    if (const auto sum = checked_add(a, b)) return *sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b, or the limit of T on the side it overflowed.
template <std::integral T>
constexpr T saturating_sub(T a, T b) {
    if (const auto diff = checked_sub(a, b)) return *diff;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a / b rounded towards negative infinity; b > 0.
template <std::signed_integral T>
constexpr T floor_div(T a, T b) {
    const T q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// a - b * floor_div(a, b): the remainder in [0, b); b > 0.
template <std::signed_integral T>
constexpr T floor_mod(T a, T b) {
    const T r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace kyv::util
