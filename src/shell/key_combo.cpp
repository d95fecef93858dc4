// Modifier words and canonical combination texts (contract in key_combo.hpp).
#include "shell/key_combo.hpp"

#include "platform/key_grabber.hpp"

namespace kyv::shell {
namespace {

// `hotkey` marks the words both readers take; the others are for the registry alone.
struct ModifierSpelling {
    std::string_view word;
    Modifier modifier;
    bool hotkey;  // the operator's hotkey texts take it too
};
constexpr std::array<ModifierSpelling, 11> kModifierSpellings{{
    {"CTRL", Modifier::Ctrl, true},
    {"CONTROL", Modifier::Ctrl, true},
    {"ALT", Modifier::Alt, true},
    {"OPTION", Modifier::Alt, false},
    {"SHIFT", Modifier::Shift, true},
    {"SUPER", Modifier::Super, true},
    {"META", Modifier::Super, true},
    {"WIN", Modifier::Super, true},
    {"WINDOWS", Modifier::Super, true},
    {"CMD", Modifier::Super, true},
    {"COMMAND", Modifier::Super, false},
}};

}  // namespace

// Super leaves the switch and shares the final return, so every path yields a text.
std::string_view canonical_text(Modifier modifier) {
    switch (modifier) {
        case Modifier::Ctrl:
            return "CTRL";
        case Modifier::Alt:
            return "ALT";
        case Modifier::Shift:
            return "SHIFT";
        case Modifier::Super:
            break;
    }
    return "SUPER";
}

// The byte uses the grabber's own constants, so a set built from these bits can be passed to it
// unchanged.
std::uint8_t bit(Modifier modifier) {
    switch (modifier) {
        case Modifier::Ctrl:
            return platform::kKeyCtrl;
        case Modifier::Alt:
            return platform::kKeyAlt;
        case Modifier::Shift:
            return platform::kKeyShift;
        case Modifier::Super:
            break;
    }
    return platform::kKeySuper;
}

// The match is exact and case-sensitive, so callers raise the word to upper case first. "OPTION"
// gives Alt for the registry and nothing for a hotkey text.
std::optional<Modifier> parse_modifier_word(std::string_view word, ModifierWords reader) {
    for (const auto& spelling : kModifierSpellings)
        if (spelling.word == word && (spelling.hotkey || reader == ModifierWords::Registry))
            return spelling.modifier;
    return std::nullopt;
}

std::string combo_text(std::uint8_t modifiers, std::string_view key) {
    std::string out;
    // Walking the fixed list, not the order typed, makes the text canonical: "shift+ctrl+k" comes
    // back as "CTRL+SHIFT+K". With no bits set the result is the key alone.
    for (const Modifier m : kModifiers) {
        if ((modifiers & bit(m)) == 0) continue;
        out += canonical_text(m);
        out += '+';
    }
    out += key;
    return out;
}

}  // namespace kyv::shell
