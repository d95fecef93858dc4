// The global-shortcut registry of the headless shell: shortcuts the
// application holds system-wide, and the one press handler that receives
// every registered shortcut's presses and releases.
//
// Combo texts are modifiers and one key joined by "+", ASCII case-insensitive.
// Modifiers: CTRL (also CONTROL), ALT (OPTION), SHIFT, SUPER (META, CMD,
// COMMAND). Keys: A-Z, 0-9, F1-F24, SPACE, ENTER (RETURN), TAB, ESCAPE (ESC),
// BACKSPACE, DELETE (DEL), INSERT, HOME, END, PAGEUP, PAGEDOWN, UP, DOWN,
// LEFT, RIGHT. The canonical text lists the modifiers in that order, then the
// key, all upper case: "CTRL+SHIFT+SPACE".
//
// Driving: `press` stands in for the user (a press, then a release); events
// reach the handler on the event-loop thread. `hold_elsewhere` makes a
// shortcut taken by another program, so registering it fails.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::shell {

class AppHandle;
namespace detail {
class AppCore;
}

enum Modifier : std::uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Shortcut {
    std::uint8_t modifiers = 0;  // Modifier bits
    std::string key;             // canonical key name

    std::string to_string() const;
    auto operator<=>(const Shortcut&) const = default;
};

Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
  public:
    GlobalShortcuts(std::weak_ptr<detail::AppCore> app, ShortcutHandler handler);

    // Fails when this application or another program holds it already.
    Result<void> register_shortcut(const Shortcut& shortcut);
    // Fails when the shortcut is not registered.
    Result<void> unregister(const Shortcut& shortcut);
    void unregister_all();
    bool is_registered(const Shortcut& shortcut) const;
    std::vector<Shortcut> registered() const;

    // The user presses and releases `shortcut`. False (and nothing happens)
    // when it is not registered.
    bool press(const Shortcut& shortcut);
    // One event of `shortcut`; false when it is not registered.
    bool trigger(const Shortcut& shortcut, ShortcutState state);
    // Another program takes `shortcut`.
    void hold_elsewhere(const Shortcut& shortcut);

  private:
    std::weak_ptr<detail::AppCore> app_;
    const ShortcutHandler handler_;
    mutable std::mutex mutex_;
    std::set<Shortcut> registered_;  // guarded by mutex_
    std::set<Shortcut> elsewhere_;   // guarded by mutex_
};

}  // namespace kyv::shell
