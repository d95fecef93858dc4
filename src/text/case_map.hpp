// Full Unicode case mapping and the alphanumeric test of the Unicode
// character database, for texts that are matched or shown in another case
// (memory search words, names written in capitals). Invalid UTF-8 reads as
// U+FFFD. ASCII-only texts take a fast path that gives the same result.
#pragma once

#include <string>
#include <string_view>

namespace kyv::text {

// Locale-independent full lower-casing (final sigma included).
std::string to_lower_unicode(std::string_view utf8);

// Locale-independent full upper-casing: one character may become several,
// as "ß" becomes "SS".
std::string to_upper_unicode(std::string_view utf8);

// True for a code point that is Alphabetic or has a numeric general category
// (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace kyv::text
