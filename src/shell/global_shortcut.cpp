/*
 * Turns shortcut texts into comparable values and keeps the registry that decides which key events
 * reach the application's handler. Parsing brings case, modifier order and aliases to one form, so
 * the sets can find a shortcut however it was spelled. Events from the system grabber and from
 * `press` meet in `trigger`, which checks the registry and then hands the call to the application.
 * The registry and the grabber have a mutex each, and no method here holds both at once, because
 * the grabber's events need the registry while a call into the grabber may still be waiting.
 */
#include "shell/global_shortcut.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "text/text.hpp"

namespace kyv::shell {
namespace {

struct Alias {
    std::string_view name;
    std::string_view canonical;
};

// Aliases share one canonical name, so "ESC" and "ESCAPE" become the same registry entry. Names
// are matched in upper case.
constexpr std::array<Alias, 18> kNamedKeys{{{"SPACE", "SPACE"},
                                            {"ENTER", "ENTER"},
                                            {"RETURN", "ENTER"},
                                            {"TAB", "TAB"},
                                            {"ESCAPE", "ESCAPE"},
                                            {"ESC", "ESCAPE"},
                                            {"BACKSPACE", "BACKSPACE"},
                                            {"DELETE", "DELETE"},
                                            {"DEL", "DELETE"},
                                            {"INSERT", "INSERT"},
                                            {"HOME", "HOME"},
                                            {"END", "END"},
                                            {"PAGEUP", "PAGEUP"},
                                            {"PAGEDOWN", "PAGEDOWN"},
                                            {"UP", "UP"},
                                            {"DOWN", "DOWN"},
                                            {"LEFT", "LEFT"},
                                            {"RIGHT", "RIGHT"}}};

// The canonical name of `key` (upper case), or empty when it is no key.
std::string canonical_key(const std::string& key) {
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9')))
        return key;
    // Takes F1 to F24 without a leading zero: "F12" builds 1, then 12 and passes, while "F05" and
    // "F25" are refused. A lone "F" was already taken as a letter above, and no named key starts
    // with F, so returning early hides none.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return {};
            n = n * 10 + (key[i] - '0');
        }
        if (key[1] != '0' && n >= 1 && n <= 24) return key;
        return {};
    }
    for (const auto& a : kNamedKeys)
        if (a.name == key) return std::string(a.canonical);
    return {};
}

}  // namespace

std::string Shortcut::to_string() const {
    return combo_text(modifiers, key);
}

// Reads the parts from left to right: each one before the last must be a modifier, and the last
// must be a key. "shift+ctrl+esc" gives the Shift and Ctrl bits with the key ESCAPE.
Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut s;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string part = text::to_ascii_upper(
            text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        bool last = plus == std::string_view::npos;
        // Catches an empty text, a doubled "+" and a "+" at either end, so "CTRL+" is reported
        // here.
        if (part.empty()) return fail(fmt::format("shortcut \"{}\" has an empty part", text));
        const auto mod = parse_modifier_word(part, ModifierWords::Registry);
        if (last) {
            if (mod)
                return fail(fmt::format("shortcut \"{}\" has no key after its modifiers", text));
            s.key = canonical_key(part);
            if (s.key.empty())
                return fail(fmt::format("shortcut \"{}\" names an unknown key \"{}\"", text, part));
            return s;
        }
        if (!mod)
            return fail(
                fmt::format("shortcut \"{}\" has \"{}\" where a modifier belongs", text, part));
        // Compares bits, not words, so "WIN+SUPER+K" is a repeat too.
        if (s.modifiers & bit(*mod))
            return fail(fmt::format("shortcut \"{}\" repeats the modifier {}", text, part));
        s.modifiers |= bit(*mod);
        start = plus + 1;
    }
}

GlobalShortcuts::GlobalShortcuts(std::weak_ptr<detail::AppCore> app, ShortcutHandler handler,
                                 SystemKeysHandler on_system_keys)
    : app_(std::move(app)),
      handler_(std::move(handler)),
      on_system_keys_(std::move(on_system_keys)) {}

// The grabber's callbacks hold a bare `this`, so it has to go before the members they use.
GlobalShortcuts::~GlobalShortcuts() {
    stop_system_keys();
}

void GlobalShortcuts::use_system_keys(const SystemKeysFactory& factory) {
    auto grabber = factory(
        [this](std::uint8_t modifiers, const std::string& key, bool pressed) {
            trigger(Shortcut{modifiers, key},
                    pressed ? ShortcutState::Pressed : ShortcutState::Released);
        },
        [this] {
            auto app = app_.lock();
            if (!app || !on_system_keys_) return;
            // The task owns the application and a copy of the handler, so it does not depend on
            // this registry still being there when it runs.
            AppHandle(app).spawn_blocking(
                [app, handler = on_system_keys_] { handler(AppHandle(app)); });
        });
    std::lock_guard lock(system_mutex_);
    system_ = std::move(grabber);
}

// `gone` is declared before the lock and so destroyed after it is released. Ending the grabber's
// thread then does not keep other callers waiting on the mutex.
void GlobalShortcuts::stop_system_keys() {
    std::unique_ptr<platform::KeyGrabber> gone;
    std::lock_guard lock(system_mutex_);
    gone = std::move(system_);
}

Result<void> GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    {
        std::lock_guard lock(mutex_);
        if (elsewhere_.contains(shortcut))
            return fail(fmt::format("{} is held by another program", shortcut.to_string()));
        if (registered_.contains(shortcut))
            return fail(fmt::format("{} is registered already", shortcut.to_string()));
    }
    {
        std::lock_guard lock(system_mutex_);
        // A refused grab returns here, before the shortcut is recorded, so a failed registration
        // leaves the set as it was.
        if (system_) TRY(system_->grab(shortcut.modifiers, shortcut.key, shortcut.to_string()));
    }
    std::lock_guard lock(mutex_);
    registered_.insert(shortcut);
    return {};
}

// Forgets the shortcut before releasing the grab, so an event arriving in between finds it
// unregistered and is dropped by `trigger`.
Result<void> GlobalShortcuts::unregister(const Shortcut& shortcut) {
    {
        std::lock_guard lock(mutex_);
        if (registered_.erase(shortcut) == 0)
            return fail(fmt::format("{} is not registered", shortcut.to_string()));
    }
    std::lock_guard lock(system_mutex_);
    if (system_) system_->ungrab(shortcut.modifiers, shortcut.key);
    return {};
}

void GlobalShortcuts::unregister_all() {
    {
        std::lock_guard lock(mutex_);
        registered_.clear();
    }
    std::lock_guard lock(system_mutex_);
    if (system_) system_->ungrab_all();
}

bool GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return registered_.contains(shortcut);
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return {registered_.begin(), registered_.end()};
}

// Only later registrations are affected: a shortcut already registered stays so and still fires.
// No member takes an entry out again.
void GlobalShortcuts::hold_elsewhere(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    elsewhere_.insert(shortcut);
}

// True means registered, not handled: it is also returned when the application is gone or there is
// no handler.
bool GlobalShortcuts::trigger(const Shortcut& shortcut, ShortcutState state) {
    if (!is_registered(shortcut)) return false;
    auto app = app_.lock();
    if (!app || !handler_) return true;
    app->deliver(
        [app, handler = handler_, shortcut, state] { handler(AppHandle(app), shortcut, state); });
    return true;
}

bool GlobalShortcuts::press(const Shortcut& shortcut) {
    if (!trigger(shortcut, ShortcutState::Pressed)) return false;
    trigger(shortcut, ShortcutState::Released);
    return true;
}

}  // namespace kyv::shell
