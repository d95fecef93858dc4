// Key grabs on an X11 display (key_grabber.hpp): XGrabKey on the root window,
// once for each combination of the lock modifiers (Caps Lock, Num Lock) so
// that they never stop a shortcut; a grab another client holds is refused by
// the server (BadAccess) and reported as "{label} is held by another program".
//
// The grabber keeps one connection to the display and one thread that owns
// it: grabs and ungrabs are handed to that thread and waited for (at most
// kGrabAnswerLimit), and the key events of the grabs are read there and
// passed to the sink. A lost connection fails every later grab with "the
// connection to the X display was lost" and never ends the process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_grabber.hpp"
#include "util/result.hpp"

namespace kyv::platform {

inline constexpr std::chrono::seconds kGrabAnswerLimit{10};

// The grabber on `display_name` (as in $DISPLAY, e.g. ":1"; none: $DISPLAY).
// Fails when the display cannot be opened.
Result<std::unique_ptr<KeyGrabber>> make_x11_key_grabber(std::optional<std::string> display_name,
                                                         KeyEventSink sink);

}  // namespace kyv::platform
