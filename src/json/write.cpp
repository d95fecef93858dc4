/*
 * Turns nlohmann values into compact JSON text, appended straight to a string the caller owns.
 * Both append_compact overloads enter the same recursive walk, append_value, which writes scalars
 * and brackets itself and hands string values and object keys to append_string. That function
 * copies a string whole when is_plain_string allows it, and otherwise escapes byte by byte from
 * the constant table kBytes. string_bytes predicts the length of the same output without writing
 * it, so a change to the escaping rules has to be made in both.
 */
#include "json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace kyv::json {
namespace {

// How the serialiser writes each byte of a well-formed UTF-8 text: as it is
// (every byte above 0x7F too), after a backslash as a letter (\n) or as
// itself (\" and \\), or in hex (\u001f).
enum class Byte : std::uint8_t { Plain, Letter, Hex };

constexpr std::array<Byte, 256> kBytes = [] {
    std::array<Byte, 256> bytes{};
    for (std::size_t c = 0; c < bytes.size(); ++c) bytes[c] = c < 0x20 ? Byte::Hex : Byte::Plain;
    // Has to follow the fill above: five of these seven bytes lie below 0x20 and were just marked
    // Hex. '\n' (0x0A) goes from Hex to Letter here, while 0x1F stays Hex.
    for (const unsigned char c : std::string_view("\b\t\n\f\r\"\\")) bytes[c] = Byte::Letter;
    return bytes;
}();

// The letter after the backslash for a byte of class Letter.
char escape_letter(char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return c;  // '"' and '\\'
    }
}

// Calls itself once per level of nesting and sets no bound of its own, so the stack it uses grows
// with the depth of the value.
template <class Json>
void append_value(std::string& out, const Json& value) {
    using nlohmann::detail::value_t;
    switch (value.type()) {
        case value_t::null:
            out += "null";
            return;
        case value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
        case value_t::number_unsigned: {
            // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, both
            // take 20 characters, so to_chars has room and its error code needs no look.
            std::array<char, 24> digits{};
            const auto end =
                value.is_number_unsigned()
                    ? std::to_chars(digits.begin(), digits.end(),
                                    value.template get<typename Json::number_unsigned_t>())
                          .ptr
                    : std::to_chars(digits.begin(), digits.end(),
                                    value.template get<typename Json::number_integer_t>())
                          .ptr;
            out.append(digits.data(), end);
            return;
        }
        case value_t::number_float: {
            const double x = value.template get<double>();
            // JSON has no form for NaN or the infinities; dump() writes null for them too.
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            // The serialiser's own shortest form ("1.0", "1e+300").
            std::array<char, 64> digits{};
            out.append(digits.data(),
                       nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), x));
            return;
        }
        case value_t::string:
            append_string(out, value.template get_ref<const typename Json::string_t&>());
            return;
        case value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_string(out, it.key());
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            return;
        }
        case value_t::binary:
        case value_t::discarded:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
    }
}

}  // namespace

// `s` must not view the buffer of `out`: reserving or appending can move that buffer while `s` is
// still being read.
void append_string(std::string& out, std::string_view s) {
    if (is_plain_string(s)) {
        out.reserve(out.size() + s.size() + 2);
        out += '"';
        out += s;
        out += '"';
        return;
    }
    const auto byte_at = [&s](std::size_t i) { return kBytes[static_cast<unsigned char>(s[i])]; };
    const bool wide =
        std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (wide && !text::is_valid_utf8(s)) {
        // Only ill-formed text reaches the serialiser, for its replacements.
        out += nlohmann::json(std::string(s))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    // Start of the plain bytes not yet written. For a"b the quote at 1 flushes "a", sets run to 2
    // and writes \"; the append after the loop adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Byte b = byte_at(i);
        if (b == Byte::Plain) continue;
        out.append(s, run, i - run);
        run = i + 1;
        if (b == Byte::Letter) {
            const char escaped[2] = {'\\', escape_letter(s[i])};
            out.append(escaped, 2);
        } else {
            constexpr std::string_view kHex = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(s[i]);
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, 6);
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

std::size_t string_bytes(std::string_view s) {
    if (is_plain_string(s)) return s.size() + 2;
    const bool wide =
        std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (wide && !text::is_valid_utf8(s)) {
        // Replacement characters change the length in a way the table cannot tell, so the text is
        // written once and measured.
        std::string written;
        append_string(written, s);
        return written.size();
    }
    std::size_t bytes = s.size() + 2;
    for (const char c : s) {
        const Byte b = kBytes[static_cast<unsigned char>(c)];
        // A letter escape turns one byte into two, a hex escape one into six. a"b therefore counts
        // 3 + 2 + 1 = 6.
        bytes += b == Byte::Letter ? 1 : b == Byte::Hex ? 5 : 0;
    }
    return bytes;
}

bool is_plain_string(std::string_view s) {
    // Block by block, so that the compiler tests many bytes at once; the
    // first block with a byte to escape ends the scan.
    constexpr std::size_t kBlock = 64;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    // Gathers the bits of all bytes seen. Below 0x80 at the end means pure ASCII, which needs no
    // UTF-8 check; an empty text ends here too and is plain.
    unsigned char high = 0;
    for (std::size_t at = 0; at < s.size(); at += kBlock) {
        const std::size_t end = std::min(s.size(), at + kBlock);
        unsigned char escaped = 0;
        for (std::size_t i = at; i < end; ++i) {
            const unsigned char c = bytes[i];
            // Uses | instead of || to keep the inner loop free of branches.
            escaped |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\'));
            high |= c;
        }
        if (escaped != 0) return false;
    }
    return high < 0x80 || text::is_valid_utf8(s);
}

void append_compact(std::string& out, const nlohmann::ordered_json& value) {
    append_value(out, value);
}

void append_compact(std::string& out, const nlohmann::json& value) {
    append_value(out, value);
}

}  // namespace kyv::json
