// Decoding goes through ICU's U8_NEXT, which steps over one maximal
// ill-formed subsequence at a time (the W3C/WHATWG practice), so counting,
// cutting, trimming and lossy decoding agree on what one scalar is.
#include "text/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace kyv::text {
namespace {

// Decodes the scalar at `i` and moves `i` past it; -1 for an ill-formed
// subsequence (which `i` then steps over).
UChar32 next_scalar(std::string_view s, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t length = s.size();
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    return c;
}

bool white_space_at(std::string_view s, std::size_t& i) {
    const UChar32 c = next_scalar(s, i);
    return c >= 0 && u_isUWhiteSpace(c);
}

// The ASCII members of White_Space: TAB, LF, VT, FF, CR and SPACE.
bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        if (!white_space_at(s, i)) return s.substr(start);
    }
    return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
    // An ASCII byte is always a scalar of its own (no ill-formed sequence
    // swallows it), so ASCII at the end is trimmed backwards without decoding.
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
        if (!ascii_white_space(s.back())) return s;
        s.remove_suffix(1);
    }
    // Otherwise a forward scan: ill-formed input makes stepping backwards
    // ambiguous.
    std::size_t keep = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!white_space_at(s, i)) keep = i;
    }
    return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), ascii_upper);
    return out;
}

std::string to_unicode_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::strong_ordering ascii_icompare(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y) return x <=> y;
    }
    return a.size() <=> b.size();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_icompare(a, b) == 0;
}

std::size_t count_scalars(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) next_scalar(s, i);
    return count;
}

std::string_view cut_to_scalars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) next_scalar(s, i);
    return s.substr(0, i);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (next_scalar(s, i) < 0) return false;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (next_scalar(bytes, i) < 0) {
            out += REPLACEMENT_CHARACTER;
        } else {
            out += bytes.substr(start, i - start);
        }
    }
    return out;
}

}  // namespace kyv::text
