// Registration passes and presses (contract in registrar.hpp).
#include "hotkeys/registrar.hpp"

#include <fmt/format.h>

#include "hotkeys/store.hpp"
#include "overlay/commands.hpp"
#include "settings/store.hpp"
#include "text/text.hpp"

namespace kyv::hotkeys {
namespace {

// `Failed` leaves the switch by `break`, so the return at the end serves it and every path of the
// function returns a word.
std::string_view outcome_word(RegistrationOutcome::Kind kind) {
    switch (kind) {
        case RegistrationOutcome::Kind::Registered:
            return "registered";
        case RegistrationOutcome::Kind::Skipped:
            return "skipped";
        case RegistrationOutcome::Kind::Failed:
            break;
    }
    return "failed";
}

}  // namespace

std::string RegistrationOutcome::debug() const {
    std::string word(outcome_word(kind));
    // The word is one of three non-empty literals, so index 0 exists; "skipped" becomes "Skipped".
    word[0] = text::ascii_upper(word[0]);
    std::string out = fmt::format("{} {{ action: {}, combo: {}", word, debug_name(action),
                                  text::debug_quoted(combo));
    if (kind == Kind::Failed) out += fmt::format(", because: {}", text::debug_quoted(because));
    return out + " }";
}

void to_json(nlohmann::ordered_json& out, const RegistrationOutcome& outcome) {
    out = {{"outcome", outcome_word(outcome.kind)},
           {"action", to_string(outcome.action)},
           {"combo", outcome.combo}};
    // The key is added only here, so an outcome of another kind has no "because" member rather
    // than an empty one.
    if (outcome.kind == RegistrationOutcome::Kind::Failed) out["because"] = outcome.because;
}

void HotkeyActionMap::clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
}

void HotkeyActionMap::insert(const shell::Shortcut& shortcut, HotkeyAction action) {
    std::lock_guard lock(mutex_);
    // Two combos that parse to equal shortcuts share one entry, and the later insert decides the
    // action.
    map_.insert_or_assign(shortcut, action);
}

std::optional<HotkeyAction> HotkeyActionMap::find(const shell::Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(shortcut);
    // The action is returned by value, so the caller holds no reference into the map once the lock
    // is gone.
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void LastOutcomes::replace(std::vector<RegistrationOutcome> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_ = std::move(outcomes);
}

std::vector<RegistrationOutcome> LastOutcomes::copy() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

overlay::OverlayMode next_mode(HotkeyAction action, overlay::OverlayMode current) {
    using overlay::OverlayMode;
    // Any mode other than `on` leads to `on`; `off` is reached only from `on` itself. With
    // Interactive and Overlay, Normal gives Interactive, and Interactive gives Overlay.
    const auto toggle = [current](OverlayMode on, OverlayMode off) {
        return current == on ? off : on;
    };
    switch (action) {
        case HotkeyAction::ToggleOverlay:
            // This one is not a plain toggle: every mode but Normal goes back to Normal. From
            // GameMode it gives Normal, where the lambda with Overlay and Normal would give
            // Overlay.
            return current == OverlayMode::Normal ? OverlayMode::Overlay : OverlayMode::Normal;
        case HotkeyAction::ToggleInteractive:
            return toggle(OverlayMode::Interactive, OverlayMode::Overlay);
        case HotkeyAction::ToggleGameMode:
            return toggle(OverlayMode::GameMode, OverlayMode::Normal);
        case HotkeyAction::ToggleTransparentScreen:
            break;
    }
    return toggle(OverlayMode::TransparentScreen, OverlayMode::Normal);
}

}  // namespace kyv::hotkeys

namespace kyv::hotkeys::registrar {
namespace {

using Kind = RegistrationOutcome::Kind;

// One enabled binding offered to the facility.
RegistrationOutcome register_binding(shell::GlobalShortcuts* facility, HotkeyActionMap* map,
                                     HotkeyAction action, const std::string& combo) {
    // Captures by reference, which holds because the lambda is only called inside this function;
    // the outcome gets its own copy of the combo.
    const auto failed = [&](std::string because) {
        return RegistrationOutcome{Kind::Failed, action, combo, std::move(because)};
    };
    if (facility == nullptr) return failed(std::string(kNoFacility));
    auto shortcut = shell::parse_shortcut(combo);
    if (!shortcut) return failed(std::move(shortcut).error());
    if (auto registered = facility->register_shortcut(*shortcut); !registered)
        return failed(std::move(registered).error());
    // The map is filled only after the facility accepted the shortcut, so a refused combo never
    // gets an entry. A press that comes between the two steps finds nothing and is dropped by
    // `on_shortcut`.
    if (map != nullptr) map->insert(*shortcut, action);
    return {Kind::Registered, action, combo, {}};
}

}  // namespace

std::vector<RegistrationOutcome> register_all(const shell::AppHandle& app,
                                              const std::filesystem::path& db_path) {
    std::vector<Binding> bindings;
    // When the settings do not open the list stays empty and the pass still runs: it unregisters
    // everything and publishes an empty list of outcomes.
    if (auto settings = settings::open(db_path)) bindings = store::load(*settings);
    return register_all(app, bindings);
}

std::vector<RegistrationOutcome> register_all(const shell::AppHandle& app,
                                              const std::vector<Binding>& bindings) {
    // Local to this overload but shared by all its calls; the overload that takes a path ends up
    // here too, so both are serialised.
    static std::mutex passes;
    const std::lock_guard one_pass(passes);
    // The managed states and the facility may each be absent. Without `LastOutcomes` the pass does
    // the same work and reports only through its return value.
    auto* last = app.try_state<LastOutcomes>();
    // Before anything is dropped: no binding of the pass reads as registered
    // until the facility has taken it again.
    std::vector<RegistrationOutcome> outcomes;
    outcomes.reserve(bindings.size());
    for (const Binding& binding : bindings) {
        // The canonical text is made once here; the loop below registers exactly the text that was
        // published.
        std::string combo = canonical_combo(binding.combo);
        if (binding.enabled)
            outcomes.push_back(
                {Kind::Failed, binding.action, std::move(combo), std::string(kRegistering)});
        else
            outcomes.push_back({Kind::Skipped, binding.action, std::move(combo), {}});
    }
    if (last != nullptr) last->replace(outcomes);
    shell::GlobalShortcuts* facility = app.global_shortcuts();
    if (facility != nullptr) facility->unregister_all();
    auto* map = app.try_state<HotkeyActionMap>();
    if (map != nullptr) map->clear();

    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // The first loop pushed one outcome for each binding, so index `i` means the same binding
        // in both lists. A skipped entry is already final.
        if (!bindings[i].enabled) continue;
        // The combo is passed by reference out of the entry being replaced. That works because the
        // new outcome copies it before the assignment overwrites the entry.
        outcomes[i] = register_binding(facility, map, bindings[i].action, outcomes[i].combo);
        // Published after each binding, so a reader sees progress: with three enabled bindings and
        // one done, the first has its own outcome and the other two still read as under way.
        if (last != nullptr) last->replace(outcomes);
    }
    return outcomes;
}

void on_shortcut(const shell::AppHandle& app, const shell::Shortcut& shortcut,
                 shell::ShortcutState state) {
    // Acting on the release as well would switch the mode twice for one keystroke.
    if (state != shell::ShortcutState::Pressed) return;
    const auto* map = app.try_state<HotkeyActionMap>();
    auto* overlay_state = app.try_state<overlay::OverlayState>();
    if (map == nullptr || overlay_state == nullptr) return;
    const auto action = map->find(shortcut);
    if (!action) return;
    const overlay::OverlayMode mode = next_mode(*action, overlay_state->mode());
    (void)overlay::commands::overlay_set_mode(app, *overlay_state, mode, true);
}

std::vector<RegistrationOutcome> last_outcomes(shell::AppHandle app) {
    const auto* last = app.try_state<LastOutcomes>();
    // Without the managed state the answer is an empty list, the same as after a pass with no
    // bindings.
    return last != nullptr ? last->copy() : std::vector<RegistrationOutcome>{};
}

}  // namespace kyv::hotkeys::registrar
