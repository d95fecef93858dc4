// Wire words of enumerations whose values run 0, 1, 2, ... in declaration
// order: the words sit in an array in that same order, and these two helpers
// are the one to_string/parse pair every such enumeration uses.
//
//   enum class Colour { Red, Green };
//   constexpr std::array<std::string_view, 2> kColourWords = {"RED", "GREEN"};
//   word_of(kColourWords, Colour::Green)        -> "GREEN"
//   parse_word<Colour>(kColourWords, "GREEN")   -> Colour::Green (exact match)
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kyv::util {

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
    return words.at(static_cast<std::size_t>(value));
}

// Exact, case-sensitive match; none for any other text.
template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace kyv::util
