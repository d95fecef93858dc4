// The hotkey commands (contract in commands.hpp).
#include "hotkeys/commands.hpp"

#include <fmt/format.h>

#include "hotkeys/registrar.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::hotkeys::commands {

Result<std::vector<Binding>> hotkeys_set(shell::AppHandle app, const command::DbPath& db,
                                         std::vector<HotkeyBindingInput> inputs) {
    std::vector<Binding> bindings;
    bindings.reserve(inputs.size());
    for (const HotkeyBindingInput& input : inputs) {
        auto combo = parse_combo(input.combo);
        if (!combo) return fail(fmt::format("\"{}\": {}", input.combo, combo.error()));
        bindings.push_back({std::move(*combo), input.action, input.enabled});
    }
    auto settings = TRY(settings::open(db.path));
    TRY(store::save(settings, bindings, util::now_ms()));
    (void)registrar::register_all(app, db.path);
    return bindings;
}

Result<std::vector<Binding>> hotkeys_list(const command::DbPath& db) {
    auto settings = TRY(settings::open(db.path));
    return store::load(settings);
}

Result<void> hotkeys_clear(shell::AppHandle app, const command::DbPath& db) {
    auto settings = TRY(settings::open(db.path));
    TRY(store::save(settings, {}, util::now_ms()));
    (void)registrar::register_all(app, db.path);
    return {};
}

}  // namespace kyv::hotkeys::commands
