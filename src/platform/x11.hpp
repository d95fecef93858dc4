// The screen facility on an X11 display (screen.hpp). Only the X11 .cpp files
// (x11.cpp, x11_display.cpp, x11_keys.cpp, x11_library.cpp) see Xlib: its
// headers define macros (None, Status, Bool, True) that break other code.
//
// Each operation runs on a worker of the display (x11_worker.hpp): a thread
// with a connection of its own that stays open, so the facility holds no
// state a caller sees and serves any thread, and a display that another
// program holds or that does not answer gives the caller its words within a
// bound instead of holding it. On that connection X errors are recorded (x11_display.hpp) and
// turned into the operation's text (a window that closes in the middle is
// "window no longer exists"), and a lost connection ends the operation,
// never the process.
//  - displays: the RandR monitors (the primary one first), each identified by
//    its name's atom; a server without RandR 1.5 shows its whole screen as
//    display 0.
//  - display pixels: XGetImage of the monitor's rectangle of the root window.
//  - windows: _NET_CLIENT_LIST when the window manager keeps it, else the
//    children of the root window from the top of the stack down; a window is
//    listed when it is viewable and its title is not blank.
//  - titles: _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 for STRING, else
//    read as UTF-8), invalid bytes replaced, cut to 511 UTF-16 units.
//  - owning process: X-Resource's client pid, else _NET_WM_PID.
//  - client window: up the tree (XQueryTree) to the first window carrying
//    WM_STATE, else to the child of the root, and from a frame (a child of
//    the root without it) down to the first window below that carries it;
//    the window itself when the top-level window lies more than 256 levels
//    above or the search below the frame would read more than 4096 windows.
//  - window groups (what a capture is judged by): the walk of client
//    windows, every window between the one asked for and the root, every
//    window below it (its other clients are those carrying WM_STATE), a
//    dialog's owner (WM_TRANSIENT_FOR) and, for an override-redirect
//    top-level window, the managed windows its X client created too
//    (X-Resource's client ids), all on one connection; at most 256 levels up,
//    4096 windows searched below a frame, 4096 windows read and 8 owners
//    deep, else the walk ends with an unknown window.
//  - window pixels: the window's Composite pixmap, so covered parts read as
//    the window drew them. A window nobody redirects yet is redirected
//    (automatically, so the screen does not change) for the capture, and its
//    client gets a moment to repaint. The server then copies the pixmap
//    into one of ours, which is read.
//  - judged pixels (judged_window_pixels): the groups are judged with the
//    display free, each window watched (its events selected) from before it
//    is read for the changes that would change what was read. Only a window
//    the judgement allows is prepared; then the display is held
//    (XGrabServer) for a few round trips: when no change was told since the
//    reading, the copy is made; else the groups are read again there, for at
//    most 50 ms (else released, and judged afresh, at most 4 times before
//    the window counts as one nobody knows), and the copy made in the same
//    hold, judged by those groups. Released on every path.
//  - window ids outside 1..0x1FFFFFFF name no window.
//  - alpha is read from the pixels only when the visual has an alpha channel;
//    else it is 255.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/screen.hpp"

namespace kyv::platform {

// The facility on the display `display_name` (as in $DISPLAY, e.g. ":1");
// none means the process's $DISPLAY, read at each operation.
std::unique_ptr<ScreenFacility> make_x11_screen(std::optional<std::string> display_name = {});

// The facility on the process's $DISPLAY, one for the process.
ScreenFacility& x11_screen();

}  // namespace kyv::platform
