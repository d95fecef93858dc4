// Opening and closing X displays, the one discipline every X connection of
// the process follows, and hearing about their errors, shared by the X11 code
// (x11.cpp, x11_keys.cpp, x11_worker.cpp). No Xlib header here: its macros
// (None, Status, Bool, True) break other code, so only the .cpp files that
// need Xlib see it.
//
// The discipline. Xlib keeps one lock for the whole process: XOpenDisplay
// holds it while it waits for the server to set the connection up, and the
// extensions (RandR, Composite, X-Resource) take it to find their record of a
// display, which closing that display frees. A thread that holds the server
// (XGrabServer) and then waits for that lock behind an opening that waits for
// the server freezes the whole display for good, and a record freed while
// another thread reads it corrupts memory. So a connection is opened and
// closed only while no other X work of the process runs (x11_open_display and
// x11_close_display take the display lock alone), the extensions are set up
// on it while it opens, and every piece of work on an open connection that
// may call an extension runs under the same lock, shared (X11Work).
//
// Xlib's default handlers end the process on any X error and on a lost
// connection. Once per process they are replaced by handlers that record what
// happened for the thread that read the reply and return, so an operation
// reports an error text instead. Every connection is used on one thread only,
// which makes the record per thread exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace kyv::platform {

// The display `name`, or $DISPLAY when none is given, with this thread's
// record cleared, the connection set to survive its own loss (every later
// call on it then fails) and the extensions Kyv uses set up on it. The first
// call loads the X libraries (x11_library.hpp). Waits while X work of the
// process runs (X11Work). Errors: "no X display: DISPLAY is not set", "could
// not open the X display \"{name}\"" (bytes of the name that are not UTF-8 as
// U+FFFD), or why the X libraries could not be loaded.
Result<_XDisplay*> x11_open_display(const std::optional<std::string>& name);

// The display name x11_open_display would open: `name`, else $DISPLAY; the
// error texts are its own.
Result<std::string> x11_display_name(const std::optional<std::string>& name);

// Closes a display x11_open_display opened, once no X work runs.
void x11_close_display(_XDisplay* display);

// Drops the events waiting on `display`; reading them also finds out whether
// the connection was lost meanwhile (x11_connection_lost).
void x11_drop_events(_XDisplay* display);

// Work on an open connection while it lives: displays are neither opened nor
// closed meanwhile. Never held across a wait for anything but the server.
class X11Work {
  public:
    X11Work();
    ~X11Work();
    X11Work(const X11Work&) = delete;
    X11Work& operator=(const X11Work&) = delete;
};

// The error code of the last X error this thread's replies carried since the
// last call (0: none), and clears it. Called after each request, it also
// tells the clock this thread answers to (x11_note_answers) that the display
// answered.
int x11_take_error();
// True once the connection used on this thread was lost.
bool x11_connection_lost();

// From now on x11_take_error on this thread stores the time of the call
// (steady clock, nanoseconds) into `clock`; null stops it.
void x11_note_answers(std::atomic<std::int64_t>* clock);

}  // namespace kyv::platform
