// A system-wide key grab: the desktop's own way of giving this program a key
// combination wherever the focus is, and of telling it when that combination
// is pressed and released. The shell's global-shortcut registry sits on one
// when the desktop has such a facility (x11_keys.hpp).
//
// A combination is modifier bits (kKeyCtrl, kKeyAlt, kKeyShift, kKeySuper) and
// a key in the shell's canonical key names: A-Z, 0-9, F1-F24, SPACE, ENTER,
// TAB, ESCAPE, BACKSPACE, DELETE, INSERT, HOME, END, PAGEUP, PAGEDOWN, UP,
// DOWN, LEFT, RIGHT. Lock keys (Caps Lock, Num Lock) never change what a
// combination is.
//
// Thread safety: every member may be called from any thread; the sinks are
// called on the grabber's own thread, one event at a time, and must not call
// back into the grabber. None is called once the grabber is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::platform {

inline constexpr std::uint8_t kKeyCtrl = 1;
inline constexpr std::uint8_t kKeyAlt = 2;
inline constexpr std::uint8_t kKeyShift = 4;
inline constexpr std::uint8_t kKeySuper = 8;

// A press (true) or release (false) of a grabbed combination.
using KeyEventSink =
    std::function<void(std::uint8_t modifiers, const std::string& key, bool pressed)>;
// The grabber lost the combinations it held, or can take them again, or
// did what its callers stopped waiting for: what it holds is no longer what
// its callers were told, and its owner takes its combinations again.
using KeysChangedSink = std::function<void()>;

class KeyGrabber {
  public:
    virtual ~KeyGrabber() = default;
    // Takes the combination; `label` names it in the error texts. Fails when
    // another program holds it or the keyboard has no such key.
    virtual Result<void> grab(std::uint8_t modifiers, const std::string& key,
                              std::string_view label) = 0;
    // Gives one combination back; one not held is no error.
    virtual void ungrab(std::uint8_t modifiers, const std::string& key) = 0;
    virtual void ungrab_all() = 0;
};

}  // namespace kyv::platform
