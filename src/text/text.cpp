// Decoding goes through ICU's U8_NEXT, which steps over one maximal
// ill-formed subsequence at a time (the W3C/WHATWG practice), so counting,
// cutting, trimming and lossy decoding agree on what one scalar is.
#include "text/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "text/icu.hpp"
#include "util/panic.hpp"

namespace kyv::text {
namespace {

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII members of White_Space: TAB, LF, VT, FF, CR and SPACE.
bool ascii_white_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool white_space_at(std::string_view s, std::size_t& i) {
    const UChar32 c = next_scalar(s, i);
    return c >= 0 && is_white_space(static_cast<char32_t>(c));
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80) return ascii_white_space(static_cast<char>(c));
    return icu().u_isUWhiteSpace(static_cast<UChar32>(c));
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

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (white_space_at(s, i)) {
            if (at > start) pieces.push_back(s.substr(start, at - start));
            start = i;
        }
    }
    if (s.size() > start) pieces.push_back(s.substr(start));
    return pieces;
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

// Full lower-casing in the root locale differs from the per-character simple
// mapping only for U+0130 (which gains a combining dot) and U+03A3 (final
// sigma depends on its neighbours).
bool lowers_per_character(std::string_view s) {
    return s.find("\xC4\xB0") == std::string_view::npos &&
           s.find("\xCE\xA3") == std::string_view::npos;
}

char32_t lower_character(char32_t c) {
    if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
    return static_cast<char32_t>(icu().u_tolower(static_cast<UChar32>(c)));
}

namespace {

// The per-character lower case of `s`; ASCII bytes are mapped without
// decoding.
std::string simple_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            out.push_back(ascii_lower(static_cast<char>(byte)));
            ++i;
            continue;
        }
        const UChar32 c = next_scalar(s, i);
        if (c < 0) {
            out.append(kReplacementCharacter);
            continue;
        }
        char buffer[U8_MAX_LENGTH];
        std::size_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, lower_character(static_cast<char32_t>(c)));
        out.append(buffer, length);
    }
    return out;
}

// What ICU writes into a buffer it is told the size of: `write(buffer,
// capacity, &status)` gives the length it needs, and a buffer too small is
// grown to that length and written again.
template <class Char, class Write>
std::basic_string<Char> written_by_icu(std::size_t guess, Write write) {
    std::basic_string<Char> out(guess, Char{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length =
            write(out.data(), static_cast<std::int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), Char{});
            continue;
        }
        if (U_FAILURE(status)) util::panic(fmt::format("ICU failed: {}", static_cast<int>(status)));
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    util::panic("ICU asked for more room twice");
}

// `s` through one of ICU's full case mappings (u_strToLower, u_strToUpper) in
// the root locale; ill-formed pieces become U+FFFD on the way in.
template <class Map>
std::string full_case_mapping(std::string_view s, Map map) {
    const IcuLibrary& library = icu();
    const auto utf16 = written_by_icu<UChar>(s.size(), [&](UChar* out, std::int32_t capacity,
                                                           UErrorCode* status) {
        std::int32_t length = 0;
        library.u_strFromUTF8WithSub(out, capacity, &length, s.data(),
                                     static_cast<std::int32_t>(s.size()), 0xFFFD, nullptr, status);
        return length;
    });
    const auto mapped = written_by_icu<UChar>(
        utf16.size(), [&](UChar* out, std::int32_t capacity, UErrorCode* status) {
            return map(out, capacity, utf16.data(), static_cast<std::int32_t>(utf16.size()), "",
                       status);
        });
    return written_by_icu<char>(
        mapped.size() * 3, [&](char* out, std::int32_t capacity, UErrorCode* status) {
            std::int32_t length = 0;
            library.u_strToUTF8WithSub(out, capacity, &length, mapped.data(),
                                       static_cast<std::int32_t>(mapped.size()), 0xFFFD, nullptr,
                                       status);
            return length;
        });
}

}  // namespace

std::string to_unicode_lower(std::string_view s) {
    if (is_ascii(s)) return to_ascii_lower(s);  // same result, no ICU round trip
    if (lowers_per_character(s)) return simple_lower(s);
    return full_case_mapping(s, icu().u_strToLower);
}

std::string to_unicode_upper(std::string_view s) {
    if (is_ascii(s)) return to_ascii_upper(s);
    return full_case_mapping(s, icu().u_strToUpper);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    const IcuLibrary& library = icu();
    if (library.u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = library.u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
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

std::int32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t length = s.size();
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    return c;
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

std::string_view cut_to_bytes(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    std::size_t cut = n;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    return s.substr(0, cut);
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
    // Runs of well-formed text are copied whole; ASCII needs no decoding.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (next_scalar(bytes, i) < 0) {
            out.append(bytes.substr(copied, start - copied));
            out += kReplacementCharacter;
            copied = i;
        }
    }
    out.append(bytes.substr(copied));
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kyv::text
