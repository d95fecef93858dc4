// The one table of modifier words: which word names which modifier for the
// operator's hotkey texts and for the shortcut registry, and the canonical
// text both write.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hotkeys/combo.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/key_combo.hpp"
#include "text/text.hpp"

namespace kyv::shell {
namespace {

TEST(KeyCombo, EachReaderTakesItsModifierWords) {
    const std::optional<Modifier> none;
    const struct {
        std::string_view word;
        std::optional<Modifier> hotkey;
        std::optional<Modifier> registry;
    } cases[] = {
        {"CTRL", Modifier::Ctrl, Modifier::Ctrl},
        {"CONTROL", Modifier::Ctrl, Modifier::Ctrl},
        {"ALT", Modifier::Alt, Modifier::Alt},
        {"OPTION", none, Modifier::Alt},
        {"SHIFT", Modifier::Shift, Modifier::Shift},
        {"SUPER", Modifier::Super, Modifier::Super},
        {"META", Modifier::Super, Modifier::Super},
        {"WIN", Modifier::Super, Modifier::Super},
        {"WINDOWS", Modifier::Super, Modifier::Super},
        {"CMD", Modifier::Super, Modifier::Super},
        {"COMMAND", none, Modifier::Super},
        {"HYPER", none, none},
        {"ctrl", none, none},  // the readers upper-case first
        {"", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_modifier_word(c.word, ModifierWords::Hotkey), c.hotkey) << c.word;
        EXPECT_EQ(parse_modifier_word(c.word, ModifierWords::Registry), c.registry) << c.word;
        if (c.word.empty() || c.word == "ctrl") continue;
        // Through each grammar, in lower case: the hotkey's modifier test and
        // a registry combo with that word before a key.
        const std::string lower = text::to_ascii_lower(c.word);
        EXPECT_EQ(hotkeys::parse_modifier(lower), c.hotkey) << lower;
        const auto shortcut = parse_shortcut(lower + "+k");
        EXPECT_EQ(shortcut ? std::optional(shortcut->to_string()) : std::nullopt,
                  c.registry ? std::optional(std::string(canonical_text(*c.registry)) + "+K")
                             : std::nullopt)
            << lower;
    }
}

TEST(KeyCombo, CanonicalTextListsModifiersInOrder) {
    EXPECT_EQ(combo_text(0, "K"), "K");
    EXPECT_EQ(combo_text(bit(Modifier::Super) | bit(Modifier::Ctrl), "F9"), "CTRL+SUPER+F9");
    EXPECT_EQ(combo_text(0xF, "SPACE"), "CTRL+ALT+SHIFT+SUPER+SPACE");
}

}  // namespace
}  // namespace kyv::shell
