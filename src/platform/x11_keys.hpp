// Key grabs on an X11 display (key_grabber.hpp): XGrabKey on the root window,
// once for each combination of the lock modifiers (Caps Lock, Num Lock) so
// that they never stop a shortcut; a grab another client holds is refused by
// the server (BadAccess) and reported as "{label} is held by another program".
//
// The grabber keeps one connection to the display and one thread that owns
// it, opened there and never on its maker's path: a display that another
// program holds, that never answers or is not there costs the maker nothing.
// While the connection is not open (being opened, not to be opened, lost),
// every grab fails at once with "waiting for the X display: {why}", why
// being "it has not answered the connection yet", x11_open_display's text or
// "the connection to the X display was lost", and the thread tries to open it
// again every kKeysReopenEvery. Once it opens, and once it is lost (its grabs
// with it), the grabber tells its owner (KeysChangedSink).
//
// Grabs and ungrabs are handed to the thread and waited for as the display
// workers' callers wait (X11Answers, x11_worker.hpp): a request that the
// display does not answer fails with "waiting for the X display: " and the
// held-display text, as does every later one until the thread has served it;
// then the owner is told, since what the thread did meanwhile is no longer
// what its callers were told. The key events of the grabs are read on the
// thread and passed to the sink. Nothing the display does ends the process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_grabber.hpp"
#include "util/result.hpp"

namespace kyv::platform {

inline constexpr std::chrono::seconds kKeysReopenEvery{1};

// The grabber on `display_name` (as in $DISPLAY, e.g. ":1"; none: $DISPLAY).
// Fails only when there is no display to name or the X libraries cannot be
// loaded (nor the thread's wake-up made): the display itself is not asked.
Result<std::unique_ptr<KeyGrabber>> make_x11_key_grabber(std::optional<std::string> display_name,
                                                         KeyEventSink sink,
                                                         KeysChangedSink changed);

}  // namespace kyv::platform
