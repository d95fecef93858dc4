// Hotkey combos as the operator types them and as they are stored.
//
// A combo is one or more modifiers and one key joined by "+": "Ctrl+Alt+S".
// Reading is forgiving about case, blanks around the pieces and empty pieces
// ("Ctrl++S" reads as "Ctrl+S"); it refuses a combo without a modifier (a bare
// key would fire while a game reads the same key), a modifier given twice
// (synonyms count), a modifier in the key's place and the combos that the
// desktop itself or nearly every program reserves. Whether the key names a key
// at all is left to the shortcut facility at registration.
//
// The canonical text lists the modifiers in the order Ctrl, Alt, Shift, Super
// as CTRL, ALT, SHIFT, SUPER, then the key with ASCII letters upper-cased:
// "shift+ctrl+k" is CTRL+SHIFT+K. It is what is stored and what the facility
// is asked to read; two combos are equal exactly when their texts are.
//
// Every error is a plain sentence in lower case without a final stop.
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/key_combo.hpp"
#include "util/result.hpp"

namespace kyv::hotkeys {

// What a binding does, in this order. The JSON word is the camelCase name;
// the debug word (messages, log lines) the capitalised one.
enum class HotkeyAction : std::uint8_t {
    ToggleOverlay,
    ToggleInteractive,
    ToggleGameMode,
    ToggleTransparentScreen,
};
inline constexpr std::array kHotkeyActions{
    HotkeyAction::ToggleOverlay, HotkeyAction::ToggleInteractive, HotkeyAction::ToggleGameMode,
    HotkeyAction::ToggleTransparentScreen};

std::string_view to_string(HotkeyAction action);   // "toggleOverlay"
std::string_view debug_name(HotkeyAction action);  // "ToggleOverlay"
std::optional<HotkeyAction> parse_action(std::string_view word);

// The shell's one modifier enumeration, its canonical texts and its words
// (shell/key_combo.hpp).
using shell::Modifier;

struct Combo {
    // Bits of Modifier (shell::bit); never 0 after parsing.
    std::uint8_t modifiers = 0;
    // ASCII letters upper-cased.
    std::string key;

    bool has(Modifier m) const { return (modifiers & shell::bit(m)) != 0; }
    friend bool operator==(const Combo&, const Combo&) = default;
};

// The default binding's combo (toggleOverlay).
inline constexpr std::string_view kDefaultCombo = "Ctrl+Alt+S";

// Canonical texts no binding may use.
inline constexpr std::array<std::string_view, 7> kReservedCombos{
    "ALT+F4", "ALT+TAB", "SUPER+L", "SUPER+D", "SUPER+TAB", "CTRL+ALT+DELETE", "CTRL+SHIFT+ESCAPE"};

// Trimmed and ASCII upper-cased, the hotkey words of shell::ModifierWords:
// CTRL or CONTROL, ALT, SHIFT, and SUPER, META, WIN, WINDOWS or CMD; anything
// else (the empty text too) is none.
std::optional<Modifier> parse_modifier(std::string_view text);

Result<Combo> parse_combo(std::string_view text);

std::string canonical_combo(const Combo& combo);

}  // namespace kyv::hotkeys
