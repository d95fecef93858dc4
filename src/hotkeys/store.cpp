// The stored hotkey bindings (contract in store.hpp).
#include "hotkeys/store.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "command/command_args.hpp"
#include "json/reader.hpp"
#include "settings/store.hpp"

namespace kyv::hotkeys {
namespace {

using nlohmann::json;

// Lists the known words in `kHotkeyActions` order; `expected` is empty only for the first word,
// which therefore gets no comma before it.
std::string unknown_action_text(std::string_view word) {
    std::string expected;
    for (const HotkeyAction action : kHotkeyActions)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", to_string(action));
    return fmt::format("unknown variant `{}`, expected one of {}", word, expected);
}

Result<HotkeyAction> read_action(const json& value) {
    if (!value.is_string()) return fail(command::invalid_type_text(value, "variant identifier"));
    // A reference into `value`, taken without a copy; the type check above is what keeps `get_ref`
    // from throwing.
    const auto& word = value.get_ref<const std::string&>();
    if (const auto action = parse_action(word)) return *action;
    return fail(unknown_action_text(word));
}

// action, combo and enabled from an object or a three-element array; `what`
// names the record in the texts ("struct StoredBinding").
Result<HotkeyBindingInput> read_binding_record(const json& value, std::string_view what) {
    if (value.is_array()) {
        // The array form is positional and needs exactly three elements. The object form looks its
        // members up by name and so tolerates extra ones.
        if (value.size() != 3)
            return fail(
                fmt::format("invalid length {}, expected {} with 3 elements", value.size(), what));
        HotkeyBindingInput binding;
        binding.action = TRY(read_action(value[0]));
        binding.combo = TRY(command::ArgCodec<std::string>::read(value[1]));
        binding.enabled = TRY(command::ArgCodec<bool>::read(value[2]));
        return binding;
    }
    if (!value.is_object()) return fail(command::invalid_type_text(value, what));
    // The members are read in the order action, combo, enabled, and `TRY` returns at the first
    // failure, so a record with several faults reports the earliest one.
    const json* action = TRY(command::record_member(value, "action"));
    HotkeyBindingInput binding;
    binding.action = TRY(read_action(*action));
    binding.combo = TRY(command::read_field<std::string>(value, "combo"));
    binding.enabled = TRY(command::read_field<bool>(value, "enabled"));
    return binding;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Binding& binding) {
    out = {{"action", to_string(binding.action)},
           {"combo", canonical_combo(binding.combo)},
           {"enabled", binding.enabled}};
}

Result<HotkeyBindingInput> parse_arg(std::type_identity<HotkeyBindingInput>, const json& value) {
    return read_binding_record(value, "struct HotkeyBindingInput");
}

}  // namespace kyv::hotkeys

namespace kyv::hotkeys::store {

Result<void> validate(const std::vector<Binding>& bindings) {
    std::set<HotkeyAction> actions;
    std::set<std::string> combos;
    for (const Binding& binding : bindings) {
        // Checked before the enabled test, so a disabled binding still uses up its action. Two
        // disabled bindings with the same combo pass, but two for the same action fail.
        if (!actions.insert(binding.action).second)
            return fail(fmt::format("{} is bound more than once", debug_name(binding.action)));
        if (!binding.enabled) continue;
        // Compared in canonical text, so two spellings of one combo count as the same.
        std::string combo = canonical_combo(binding.combo);
        // Looked up before inserting because the error text needs the combo, which is moved into
        // the set afterwards.
        if (combos.contains(combo))
            return fail(fmt::format("{} is bound to more than one action", combo));
        combos.insert(std::move(combo));
    }
    return {};
}

std::vector<Binding> load(db::Connection& settings) {
    const auto stored = settings::get(settings, settings::kHotkeyBindingsKey);
    if (!stored) return {};
    const auto document = kyv::json::read(*stored);
    if (!document || !document->is_array()) return {};
    // All records are read before any combo is parsed, which separates two kinds of damage. If the
    // second of three records has a text for `enabled`, the result is empty; if only its combo
    // does not parse, the other two are returned in order.
    std::vector<HotkeyBindingInput> records;
    for (const json& item : *document) {
        auto record = read_binding_record(item, "struct StoredBinding");
        if (!record) return {};  // one bad record makes the whole array unreadable
        records.push_back(std::move(*record));
    }
    std::vector<Binding> bindings;
    for (const HotkeyBindingInput& record : records)
        if (auto combo = parse_combo(record.combo))
            bindings.push_back({std::move(*combo), record.action, record.enabled});
    return bindings;
}

Result<void> save(db::Connection& settings, const std::vector<Binding>& bindings,
                  std::int64_t now_ms) {
    TRY(validate(bindings));
    // Uses `to_json` for each binding, so the stored combos are canonical whatever the caller
    // started from. An empty list is written as "[]".
    const std::string value = nlohmann::ordered_json(bindings).dump();
    // The settings error has its own type, so it is turned into text to fit this function's
    // result.
    if (auto written = settings::set(settings, settings::kHotkeyBindingsKey, value, now_ms);
        !written)
        return fail(written.error().debug());
    return {};
}

Result<void> seed_default(db::Connection& settings, std::int64_t now_ms) {
    // Only the presence of a value is tested, not its content.
    if (settings::get(settings, settings::kHotkeyBindingsKey)) return {};
    // kDefaultCombo has modifiers and is not reserved: it always parses.
    Combo combo = *parse_combo(kDefaultCombo);
    // Goes through `save` like an operator's list; a single binding cannot break either uniqueness
    // rule.
    return save(settings, {{std::move(combo), HotkeyAction::ToggleOverlay, true}}, now_ms);
}

}  // namespace kyv::hotkeys::store
