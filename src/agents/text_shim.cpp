/*
 * Trims, lower-cases, cuts and compares UTF-8 text, with ICU doing the Unicode work. The functions
 * share no state and hand back their own string or a bool, so no result points into its input.
 * ICU's offsets are int32_t, so an input to the first three must stay under 2 GiB.
 */
#include "agents/text_shim.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace kyv::agents::detail {

std::string trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, len, c);
        // A negative c marks malformed UTF-8. It counts as text, so trimming stops there and keeps
        // those bytes.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string to_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string take_chars(std::string_view s, std::size_t n) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t at = 0;
    // Steps over whole characters, so a well-formed one is never split: "héllo" with n = 2 gives
    // at = 3.
    for (std::size_t i = 0; i < n && at < len; ++i) U8_FWD_1(p, at, len);
    return std::string(s.substr(0, at));
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace kyv::agents::detail
