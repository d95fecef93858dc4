// Text helpers every module shares, so that "trim", "N characters" and
// "case-insensitive" mean the same thing everywhere:
//  - trim strips Unicode White_Space (not isspace's C-locale set);
//  - lengths and cuts count Unicode scalar values, never bytes;
//  - case mapping and case-insensitive comparison touch ASCII letters only;
//  - bytes from outside become valid UTF-8 by lossy decoding.
// Inputs are UTF-8. Where an input holds ill-formed UTF-8, each maximal
// ill-formed subsequence counts as one (non-white-space) scalar: exactly the
// pieces that from_utf8_lossy turns into U+FFFD.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Unicode White_Space property of a code point (U+0020, U+00A0, U+3000, ...;
// not U+200B or U+FEFF).
bool is_white_space(char32_t c);

// `s` without leading and/or trailing White_Space; a view into `s`.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The pieces of `s` between runs of White_Space, in order; no piece is empty.
// Views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

// True when `s` is empty or only White_Space.
bool is_blank(std::string_view s);

// ASCII case mapping: A-Z <-> a-z; every other byte, UTF-8 included, stays.
char ascii_lower(char c);
char ascii_upper(char c);
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);

// Full Unicode lower-casing (root locale, final sigma included) for the few
// places that name it explicitly; "case-insensitive" elsewhere means ASCII.
// Ill-formed UTF-8 pieces become U+FFFD.
std::string to_unicode_lower(std::string_view s);
// True when to_unicode_lower(s) is every character's own lower case
// (lower_character; ill-formed pieces U+FFFD) in order: every text but those
// holding U+0130 or U+03A3, whose full lower case depends on their neighbours.
bool lowers_per_character(std::string_view s);
// The lower case of one character as to_unicode_lower maps it where
// lowers_per_character holds.
char32_t lower_character(char32_t c);
// Full Unicode upper-casing, likewise: one character may become several, as
// "ß" becomes "SS".
std::string to_unicode_upper(std::string_view s);

// Alphabetic, or of a numeric general category (Nd, Nl, No): the word
// characters of search texts.
bool is_alphanumeric(char32_t c);

// Equality and byte order after ASCII lower-casing both sides.
bool ascii_iequals(std::string_view a, std::string_view b);
std::strong_ordering ascii_icompare(std::string_view a, std::string_view b);

// The scalar value that starts at byte `i` of `s`, with `i` moved past it;
// -1 for an ill-formed subsequence, which `i` then steps over.
std::int32_t next_scalar(std::string_view s, std::size_t& i);

// Number of Unicode scalar values in `s`.
std::size_t count_scalars(std::string_view s);

// The longest prefix of `s` holding at most `n` scalar values; never splits
// a scalar. A view into `s`.
std::string_view cut_to_scalars(std::string_view s, std::size_t n);

// The longest prefix of `s` of at most `n` bytes that does not end inside a
// UTF-8 sequence (backing off at most three continuation bytes, so an
// ill-formed run is cut anywhere). A view into `s`.
std::string_view cut_to_bytes(std::string_view s, std::size_t n);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD; well-formed input comes back unchanged.
std::string from_utf8_lossy(std::string_view bytes);

// `s` between double quotes, with a backslash before `"` and `\`, and \n, \r,
// \t and \u{hex} for the other control characters, as a debug print of a
// string shows it: a"b becomes "a\"b".
std::string debug_quoted(std::string_view s);

}  // namespace kyv::text
