// The operator's hotkey bindings, kept as one setting: "hotkeys.bindings"
// holds a compact JSON array of {"action","combo","enabled"} records, combos in
// canonical text, in the operator's order.
//
// Nothing is cached: every operation works on a settings connection that the
// caller opened (settings::open) and leaves it open. Reading never fails: an
// absent, blank or unreadable value is the empty list, and a stored binding
// whose combo no longer parses is dropped on its own. A write is checked
// first (no action twice; no combo on two enabled bindings) and replaces the
// whole list; its storage error is the setting error's debug text. The stored
// empty list "[]" is a value like any other, so a list the operator cleared
// is not seeded again.
//
// Thread safety: no state of its own; concurrent saves are ordered by the
// database (the last one wins).
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "hotkeys/combo.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::hotkeys {

struct Binding {
    Combo combo;
    HotkeyAction action = HotkeyAction::ToggleOverlay;
    bool enabled = true;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// A binding as the front end and the setting show it: action, canonical
// combo, enabled.
void to_json(nlohmann::ordered_json& out, const Binding& binding);

// One binding of `hotkeys_set` as the operator sent it, combo as typed.
struct HotkeyBindingInput {
    HotkeyAction action = HotkeyAction::ToggleOverlay;
    std::string combo;
    bool enabled = true;
};

// The three members (an object, others ignored, or a three-element array in
// the same order), all required; the action must be its exact camelCase word.
Result<HotkeyBindingInput> parse_arg(std::type_identity<HotkeyBindingInput>,
                                     const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<HotkeyBindingInput>);

}  // namespace kyv::hotkeys

namespace kyv::hotkeys::store {

// The first violation in list order: "{Action} is bound more than once" (every
// binding counts) or "{COMBO} is bound to more than one action" (enabled
// bindings only). The empty list is valid.
Result<void> validate(const std::vector<Binding>& bindings);

std::vector<Binding> load(db::Connection& settings);

// Validates, then writes the list with `now_ms` as its updated_at.
Result<void> save(db::Connection& settings, const std::vector<Binding>& bindings,
                  std::int64_t now_ms);

// Writes the default list (kDefaultCombo for toggleOverlay, enabled) when the
// setting has no value; any value there, readable or not, is left alone.
Result<void> seed_default(db::Connection& settings, std::int64_t now_ms);

}  // namespace kyv::hotkeys::store
