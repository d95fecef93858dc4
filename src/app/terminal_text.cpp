/*
 * Turns untrusted text into something a terminal prints without acting on it. Each entry point
 * first repairs the UTF-8, then passes the text through one shared loop, giving it the set of
 * characters to hold back and the escape to write.
 */
#include "app/terminal_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "text/text.hpp"

namespace kyv::app {
namespace {

bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Held back wherever the text stands: DEL, C1 and the bidirectional controls.
bool held_back_everywhere(char32_t c) {
    return c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_bidi_control(c);
}

// `valid` with each character `held_back` names written by `escape`.
template <class HeldBack, class Escape>
std::string escaped(std::string_view valid, HeldBack held_back, Escape escape) {
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        // next_scalar moves i past the character, so `at` keeps its start and i - at is its length
        // in bytes.
        const std::size_t at = i;
        const auto c = static_cast<char32_t>(text::next_scalar(valid, i));
        if (held_back(c))
            out += escape(static_cast<std::uint32_t>(c));
        else
            out.append(valid, at, i - at);
    }
    return out;
}

}  // namespace

std::string terminal_line(std::string_view text) {
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    return escaped(
        text::from_utf8_lossy(text), [](char32_t c) { return c < 0x20 || held_back_everywhere(c); },
        [](std::uint32_t c) { return fmt::format("\\u{{{:x}}}", c); });
}

std::string terminal_json(std::string_view json) {
    // Four digits are enough: the highest character held back is U+2069, so no surrogate pair is
    // needed.
    return escaped(text::from_utf8_lossy(json), held_back_everywhere,
                   [](std::uint32_t c) { return fmt::format("\\u{:04x}", c); });
}

}  // namespace kyv::app
