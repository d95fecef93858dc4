// The global-shortcut registry of the headless shell: shortcuts the
// application holds system-wide, and the one press handler that receives
// every registered shortcut's presses and releases.
//
// Combo texts are modifiers and one key joined by "+", ASCII case-insensitive.
// Modifiers: the registry's words of key_combo.hpp (CTRL, CONTROL, ALT,
// OPTION, SHIFT, SUPER, META, WIN, WINDOWS, CMD, COMMAND). Keys: A-Z, 0-9,
// F1-F24, SPACE, ENTER (RETURN), TAB, ESCAPE (ESC), BACKSPACE, DELETE (DEL),
// INSERT, HOME, END, PAGEUP, PAGEDOWN, UP, DOWN, LEFT, RIGHT. The canonical
// text is key_combo.hpp's, the key all upper case: "CTRL+SHIFT+SPACE".
//
// Where the shortcuts are held: inside the application alone, or, when the
// registry sits on a system key grabber (`use_system_keys`, e.g. the X11 one
// when a display is there), also system-wide: a registration then grabs the
// combination and fails with the grabber's text when it cannot (another
// program holds it, the keyboard has no such key), and the grabber's presses
// and releases reach the handler like those of `trigger`.
//
// Driving: `press` stands in for the user (a press, then a release); events
// reach the handler on the event-loop thread. `hold_elsewhere` makes a
// shortcut taken by another program, so registering it fails.
//
// When the grabber tells that what it holds changed by itself (its display
// was lost or answers again), the handler given for that runs on the
// blocking pool (it may wait on the grabber).
//
// Thread safety: every member may be called from any thread. The grabber is
// called without the registry's lock held, so its events may come in while a
// registration waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_grabber.hpp"
#include "shell/key_combo.hpp"
#include "util/result.hpp"

namespace kyv::shell {

class AppHandle;
namespace detail {
class AppCore;
}

struct Shortcut {
    std::uint8_t modifiers = 0;  // bits of shell::Modifier
    std::string key;             // canonical key name

    std::string to_string() const;
    auto operator<=>(const Shortcut&) const = default;
};

Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

// Makes the system grabber that feeds its events to `sink` and tells
// `changed` when what it holds changed by itself; null when there is none to
// be had (the registry then stays inside the application).
using SystemKeysFactory = std::function<std::unique_ptr<platform::KeyGrabber>(
    platform::KeyEventSink sink, platform::KeysChangedSink changed)>;

// Run on the blocking pool when the system grabber lost the shortcuts it held,
// can take them again, or did what its callers stopped waiting for: the
// application registers its shortcuts again.
using SystemKeysHandler = std::function<void(const AppHandle&)>;

class GlobalShortcuts {
  public:
    GlobalShortcuts(std::weak_ptr<detail::AppCore> app, ShortcutHandler handler,
                    SystemKeysHandler on_system_keys = {});
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Sits the registry on the grabber `factory` makes, before anything is
    // registered.
    void use_system_keys(const SystemKeysFactory& factory);
    // Lets the system grabber go (its thread ends; its grabs are released).
    void stop_system_keys();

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
    const SystemKeysHandler on_system_keys_;
    mutable std::mutex mutex_;
    std::set<Shortcut> registered_;  // guarded by mutex_
    std::set<Shortcut> elsewhere_;   // guarded by mutex_
    // Serialises the calls into the grabber. Never taken inside mutex_.
    mutable std::mutex system_mutex_;
    std::unique_ptr<platform::KeyGrabber> system_;  // guarded by system_mutex_
};

}  // namespace kyv::shell
