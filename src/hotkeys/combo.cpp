// The combo grammar (contract in combo.hpp).
#include "hotkeys/combo.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "text/text.hpp"

namespace kyv::hotkeys {
namespace {

constexpr std::string_view kEmptyCombo = "a hotkey cannot be empty";
constexpr std::string_view kNoModifier =
    "a hotkey needs at least one modifier (Ctrl, Alt, Shift or Super) -- a bare key would fire "
    "while a game is reading the same key";
constexpr std::string_view kModifierAsKey =
    "a hotkey needs a key after its modifiers, not another modifier";

}  // namespace

std::string_view to_string(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::ToggleOverlay:
            return "toggleOverlay";
        case HotkeyAction::ToggleInteractive:
            return "toggleInteractive";
        case HotkeyAction::ToggleGameMode:
            return "toggleGameMode";
        case HotkeyAction::ToggleTransparentScreen:
            break;
    }
    return "toggleTransparentScreen";
}

std::string_view debug_name(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::ToggleOverlay:
            return "ToggleOverlay";
        case HotkeyAction::ToggleInteractive:
            return "ToggleInteractive";
        case HotkeyAction::ToggleGameMode:
            return "ToggleGameMode";
        case HotkeyAction::ToggleTransparentScreen:
            break;
    }
    return "ToggleTransparentScreen";
}

std::optional<HotkeyAction> parse_action(std::string_view word) {
    for (const HotkeyAction action : kHotkeyActions)
        if (to_string(action) == word) return action;
    return std::nullopt;
}

std::optional<Modifier> parse_modifier(std::string_view text) {
    return shell::parse_modifier_word(text::to_ascii_upper(text::trim(text)),
                                      shell::ModifierWords::Hotkey);
}

Result<Combo> parse_combo(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return fail(std::string(kEmptyCombo));
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = trimmed.find('+', start);
        const std::string_view piece = text::trim(trimmed.substr(start, plus - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (pieces.empty()) return fail(std::string(kEmptyCombo));

    Combo combo;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto modifier = parse_modifier(pieces[i]);
        if (!modifier)
            return fail(fmt::format(
                "\"{}\" is not a recognised modifier (use Ctrl, Alt, Shift or Super)", pieces[i]));
        if (combo.has(*modifier))
            return fail(
                fmt::format("{} is repeated in this hotkey", shell::canonical_text(*modifier)));
        combo.modifiers |= shell::bit(*modifier);
    }
    if (combo.modifiers == 0) return fail(std::string(kNoModifier));
    combo.key = text::to_ascii_upper(pieces.back());
    if (parse_modifier(combo.key)) return fail(std::string(kModifierAsKey));
    const std::string canonical = canonical_combo(combo);
    if (std::ranges::find(kReservedCombos, canonical) != kReservedCombos.end())
        return fail(
            fmt::format("{} is reserved by Windows or by nearly every application", canonical));
    return combo;
}

std::string canonical_combo(const Combo& combo) {
    return shell::combo_text(combo.modifiers, combo.key);
}

}  // namespace kyv::hotkeys
