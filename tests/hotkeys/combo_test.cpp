// The combo grammar: what the operator may type, its canonical text and the
// exact refusals.
#include <gtest/gtest.h>

#include <string>

#include "hotkeys/combo.hpp"

namespace kyv::hotkeys {
namespace {

// The canonical text, or "error: {text}".
std::string read_combo(std::string_view text) {
    // The prefix keeps a refusal apart from a canonical text, so one table can hold both kinds of
    // result.
    auto combo = parse_combo(text);
    return combo ? canonical_combo(*combo) : "error: " + combo.error();
}

TEST(ComboTest, ReadsAndRefusesAsTheOperatorTypes) {
    const std::string no_modifier =
        "error: a hotkey needs at least one modifier (Ctrl, Alt, Shift or Super) -- a bare key "
        "would fire while a game is reading the same key";
    // Modifiers come out in the fixed order CTRL, ALT, SHIFT, SUPER, whatever order was typed.
    // Empty parts are dropped: "Ctrl++S" reads as CTRL and S, while "Ctrl+" leaves one part and is
    // refused like a bare key. Repeats are found after aliases are resolved, so "cmd+meta+k"
    // repeats SUPER. FOO passes because the grammar does not check key names; an unknown key is
    // found only on registration.
    const struct {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {"  ctrl + alt + s  ", "CTRL+ALT+S"},
        {"Control+Alt+S", "CTRL+ALT+S"},
        {"shift+ctrl+k", "CTRL+SHIFT+K"},
        {"Win+Alt+F9", "ALT+SUPER+F9"},
        {"cmd+meta+k", "error: SUPER is repeated in this hotkey"},
        {"Ctrl++S", "CTRL+S"},
        {"Ctrl+Alt+Foo", "CTRL+ALT+FOO"},
        {"ctrl+shift+esc", "CTRL+SHIFT+ESC"},
        {"ctrl+shift+escape",
         "error: CTRL+SHIFT+ESCAPE is reserved by Windows or by nearly every "
         "application"},
        {"alt + f4", "error: ALT+F4 is reserved by Windows or by nearly every application"},
        {"super+l", "error: SUPER+L is reserved by Windows or by nearly every application"},
        {"", "error: a hotkey cannot be empty"},
        {" \t\u3000", "error: a hotkey cannot be empty"},
        {"+ + +", "error: a hotkey cannot be empty"},
        {"Ctrl+", no_modifier},
        {"Ctrl", no_modifier},
        {"S", no_modifier},
        {"Ctrl+Shift", "error: a hotkey needs a key after its modifiers, not another modifier"},
        {"Ctrl+windows", "error: a hotkey needs a key after its modifiers, not another modifier"},
        {" Fn +K", "error: \"Fn\" is not a recognised modifier (use Ctrl, Alt, Shift or Super)"},
        {"Ctrl+Control+K", "error: CTRL is repeated in this hotkey"},
        {"Win+Super+K", "error: SUPER is repeated in this hotkey"},
        // The first bad modifier is the one reported.
        {"Hyper+Ctrl+Ctrl+K",
         "error: \"Hyper\" is not a recognised modifier (use Ctrl, Alt, Shift or Super)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_combo(c.input), c.expected) << c.input;
}

TEST(ComboTest, SpellingsOfOneComboAreEqual) {
    // Equality is on the parsed combo, so spacing, case and aliases do not count.
    EXPECT_EQ(*parse_combo(" ctrl + alt + s "), *parse_combo("Control+Alt+S"));
    EXPECT_NE(*parse_combo("Ctrl+Alt+S"), *parse_combo("Ctrl+Shift+S"));
    // Surrounding blanks are trimmed and the alias resolved. An unknown or blank name gives
    // nullopt, not an error text.
    EXPECT_EQ(parse_modifier(" windows "), Modifier::Super);
    EXPECT_EQ(parse_modifier("option"), std::nullopt);
    EXPECT_EQ(parse_modifier("   "), std::nullopt);
}

}  // namespace
}  // namespace kyv::hotkeys
