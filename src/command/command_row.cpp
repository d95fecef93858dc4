#include "command/command_row.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kyv::command {
namespace {

// Index of the first byte that does not continue a well-formed UTF-8 text
// (overlong forms, surrogates and code points above U+10FFFF are not), or
// none when all of it is well formed. The same rule the serialiser applies.
std::optional<std::size_t> first_bad_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII, the usual text, eight bytes at a time.
        if (std::uint64_t eight = 0; i + sizeof eight <= n) {
            std::memcpy(&eight, s + i, sizeof eight);
            if ((eight & 0x8080808080808080U) == 0) {
                i += sizeof eight;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return i + 1 < n ? i + 1 : i;
        for (std::size_t k = 2; k < len; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i + k < n ? i + k : i;
        }
        i += len;
    }
    return std::nullopt;
}

// The first text of `value` (a string or an object key) that is not UTF-8.
Result<void> check_texts(const Reply& value) {
    auto bad = [](std::string_view text) -> Result<void> {
        if (auto at = first_bad_utf8(text)) {
            return fail(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", *at,
                                    static_cast<unsigned char>(text[*at])));
        }
        return {};
    };
    if (value.is_string()) return bad(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const Reply& item : value) TRY(check_texts(item));
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            TRY(bad(key));
            TRY(check_texts(item));
        }
    }
    return {};
}

}  // namespace

Result<Reply> checked_reply(Reply value) {
    TRY(check_texts(value));
    return value;
}

namespace detail {

std::string_view call_name(const Invocation& call) {
    return call.row.name;
}

std::string_view arg_key(const Invocation& call, std::size_t arg_index) {
    return call.row.args[arg_index].key;
}

}  // namespace detail
}  // namespace kyv::command
