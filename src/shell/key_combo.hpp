// Key combinations as texts: the one modifier enumeration, the words that
// name each modifier, and the canonical text of a combination. The shell's
// shortcut registry (global_shortcut.hpp) and the operator's hotkey grammar
// (hotkeys/combo.hpp) both read and write combinations through these.
//
// The canonical text lists the held modifiers in the order Ctrl, Alt, Shift,
// Super as CTRL, ALT, SHIFT, SUPER, each followed by "+", then the key:
// "CTRL+SHIFT+K". A set of modifiers is a byte of their bits (bit), the form
// the system key grabber takes (platform/key_grabber.hpp).
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::shell {

// In canonical order.
enum class Modifier : std::uint8_t { Ctrl, Alt, Shift, Super };
inline constexpr std::array kModifiers{Modifier::Ctrl, Modifier::Alt, Modifier::Shift,
                                       Modifier::Super};

// "CTRL", "ALT", "SHIFT", "SUPER".
std::string_view canonical_text(Modifier modifier);
// platform::kKeyCtrl, kKeyAlt, kKeyShift, kKeySuper.
std::uint8_t bit(Modifier modifier);

// Which words a reader takes for a modifier. Both take CTRL and CONTROL
// (Ctrl), ALT, SHIFT, and SUPER, META and CMD (Super). The operator's hotkey
// texts also take WIN and WINDOWS (Super); the shortcut registry takes every
// word, OPTION (Alt) and COMMAND (Super) too.
enum class ModifierWords { Hotkey, Registry };

// The modifier `word` (already upper case, exact) names for `reader`; none
// for any other text.
std::optional<Modifier> parse_modifier_word(std::string_view word, ModifierWords reader);

// The canonical text of `modifiers` (bits) and `key`, the key as given.
std::string combo_text(std::uint8_t modifiers, std::string_view key);

}  // namespace kyv::shell
