// Opening X displays and hearing about their errors, shared by the X11 code
// (x11.cpp, x11_keys.cpp). No Xlib header here: its macros (None, Status,
// Bool, True) break other code, so only the .cpp files that need Xlib see it.
//
// Xlib's default handlers end the process on any X error and on a lost
// connection. Once per process they are replaced by handlers that record what
// happened for the thread that read the reply and return, so an operation
// reports an error text instead. Every connection is used on one thread only,
// which makes the record per thread exact.
#pragma once

#include <optional>
#include <string>

#include "util/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace kyv::platform {

// The display `name`, or $DISPLAY when none is given, with this thread's
// record cleared and the connection set to survive its own loss (every later
// call on it then fails). The first call loads the X libraries
// (x11_library.hpp). Errors: "no X display: DISPLAY is not set", "could not
// open the X display \"{name}\"" (bytes of the name that are not UTF-8 as
// U+FFFD), or why the X libraries could not be loaded.
Result<_XDisplay*> x11_open_display(const std::optional<std::string>& name);

// The error code of the last X error this thread's replies carried since the
// last call (0: none), and clears it.
int x11_take_error();
// True once the connection used on this thread was lost.
bool x11_connection_lost();

}  // namespace kyv::platform
