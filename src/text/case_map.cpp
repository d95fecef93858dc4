/*
 * Maps the case of UTF-8 text and classifies code points with ICU. Both mappings send ASCII text
 * to the simpler ASCII functions and the rest through map_case, which converts to UTF-16, changes
 * it in place and converts back.
 */
#include "text/case_map.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "text/text.hpp"

namespace kyv::text {
namespace {

bool is_ascii(std::string_view s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass without the cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <class Map>
std::string map_case(std::string_view utf8, Map map) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view utf8) {
    if (is_ascii(utf8)) return to_ascii_lower(utf8);
    // The root locale keeps the result independent of the system's language; Turkish rules would
    // lower "I" to a dotless i.
    return map_case(utf8, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper_unicode(std::string_view utf8) {
    if (is_ascii(utf8)) return to_ascii_upper(utf8);
    return map_case(utf8, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // Digits are not Alphabetic, so numbers need this second test; "²" passes as U_OTHER_NUMBER.
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace kyv::text
