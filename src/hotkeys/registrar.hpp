// The hotkeys as global shortcuts: a registration pass turns the stored
// bindings into shortcuts of the shell's global-shortcut facility and a press
// of one of them switches the overlay.
//
// A pass unregisters every shortcut of the application, empties the
// `HotkeyActionMap`, then for each stored binding in order gives one
// `RegistrationOutcome`: `skipped` (disabled, never offered), `failed` (the
// facility could not read or register the canonical combo; `because` is its
// text) or `registered` (in the facility and the map). One failure never
// stops the pass. `LastOutcomes` says what stands while the pass runs: from
// before the pass drops anything, every enabled binding of the pass reads as
// `failed` with kRegistering until its own outcome replaces that, so a pass
// that waits for the facility never leaves a dropped binding said to be
// registered; at its end they are the pass's outcomes. It runs at start,
// after every change of the stored list and whenever the facility's system
// keys changed by themselves (their display was lost or answers again), so
// the registered shortcuts, the map and the outcomes agree with the stored
// list as far as the facility took it. Passes run one at a time: one that
// finds another under way waits for it.
//
// A press (never a release) of a shortcut in the map switches the overlay to
// the mode its action asks for from the current one (`next_mode`), as the
// operator's own request, so the Game Mode guard never refuses a hotkey; the
// switch's result is dropped.
//
// Thread safety: presses arrive on the event-loop thread, passes on any
// thread. Each lock of the managed states is held only to empty, insert,
// look up, copy or replace, never across the facility, the database or the
// overlay; a press during a pass may find the map part filled and is then
// ignored.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkeys/combo.hpp"
#include "hotkeys/store.hpp"
#include "overlay/state.hpp"
#include "shell/app_handle.hpp"

namespace kyv::hotkeys {

struct RegistrationOutcome {
    enum class Kind : std::uint8_t { Registered, Skipped, Failed };
    Kind kind = Kind::Registered;
    HotkeyAction action = HotkeyAction::ToggleOverlay;
    std::string combo;    // canonical text
    std::string because;  // failed only

    // Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" }, and for a
    // failure `, because: "..."` before the brace.
    std::string debug() const;
    friend bool operator==(const RegistrationOutcome&, const RegistrationOutcome&) = default;
};
// {"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"}, and
// "because" for a failure.
void to_json(nlohmann::ordered_json& out, const RegistrationOutcome& outcome);

// Managed state: which registered shortcut stands for which action. Movable
// only until it is shared.
class HotkeyActionMap {
  public:
    HotkeyActionMap() = default;
    HotkeyActionMap(HotkeyActionMap&& other) noexcept : map_(std::move(other.map_)) {}

    void clear();
    void insert(const shell::Shortcut& shortcut, HotkeyAction action);
    std::optional<HotkeyAction> find(const shell::Shortcut& shortcut) const;

  private:
    mutable std::mutex mutex_;
    std::map<shell::Shortcut, HotkeyAction> map_;  // guarded by mutex_
};

// Managed state: the outcomes of the last pass, in binding order.
class LastOutcomes {
  public:
    LastOutcomes() = default;
    LastOutcomes(LastOutcomes&& other) noexcept : outcomes_(std::move(other.outcomes_)) {}

    void replace(std::vector<RegistrationOutcome> outcomes);
    std::vector<RegistrationOutcome> copy() const;

  private:
    mutable std::mutex mutex_;
    std::vector<RegistrationOutcome> outcomes_;  // guarded by mutex_
};

// The mode `action` asks for when the overlay is in `current`.
overlay::OverlayMode next_mode(HotkeyAction action, overlay::OverlayMode current);

}  // namespace kyv::hotkeys

namespace kyv::hotkeys::registrar {

// The text of a failed outcome when the application has no shortcut facility.
inline constexpr std::string_view kNoFacility = "global shortcuts are not available";
// The text of an enabled binding whose registration the pass under way has
// not finished.
inline constexpr std::string_view kRegistering = "its registration is under way";

// A pass over the bindings stored in the database at `db_path` (none when
// its settings connection does not open).
std::vector<RegistrationOutcome> register_all(const shell::AppHandle& app,
                                              const std::filesystem::path& db_path);
// A pass over `bindings`, read from the stored list by the caller.
std::vector<RegistrationOutcome> register_all(const shell::AppHandle& app,
                                              const std::vector<Binding>& bindings);

// The facility's handler for every shortcut of the application.
void on_shortcut(const shell::AppHandle& app, const shell::Shortcut& shortcut,
                 shell::ShortcutState state);

std::vector<RegistrationOutcome> last_outcomes(shell::AppHandle app);

}  // namespace kyv::hotkeys::registrar
