// The X client libraries (Xlib, its RandR, Composite and X-Resource
// extensions, and XCB beneath it), loaded on first use instead of with the
// program: a Kyv that never opens a display never maps them, and one that
// does pays for them when it first opens one (x11_open_display), not on its
// way to its first answer.
//
// Only the units that talk to the display include this header (it brings in
// Xlib's macros); they call Xlib through xlib(), which is valid once
// load_xlib() has succeeded, as it has for anyone holding a Display.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include "util/result.hpp"

namespace kyv::platform {

// The functions Kyv calls, by library: (soname, function).
#define KYV_XLIB_FUNCTIONS(F)                           \
    F("libX11.so.6", XInitThreads)                      \
    F("libX11.so.6", XSetErrorHandler)                  \
    F("libX11.so.6", XSetIOErrorHandler)                \
    F("libX11.so.6", XSetIOErrorExitHandler)            \
    F("libX11.so.6", XOpenDisplay)                      \
    F("libX11.so.6", XCloseDisplay)                     \
    F("libX11.so.6", XUnlockDisplay)                    \
    F("libX11.so.6", XSync)                             \
    F("libX11.so.6", XFlush)                            \
    F("libX11.so.6", XGrabServer)                       \
    F("libX11.so.6", XUngrabServer)                     \
    F("libX11.so.6", XFree)                             \
    F("libX11.so.6", XFreePixmap)                       \
    F("libX11.so.6", XCreatePixmap)                     \
    F("libX11.so.6", XCreateGC)                         \
    F("libX11.so.6", XFreeGC)                           \
    F("libX11.so.6", XCopyArea)                         \
    F("libX11.so.6", XGetGeometry)                      \
    F("libX11.so.6", XGetImage)                         \
    F("libX11.so.6", XGetWindowAttributes)              \
    F("libX11.so.6", XGetWindowProperty)                \
    F("libX11.so.6", XInternAtom)                       \
    F("libX11.so.6", XQueryTree)                        \
    F("libX11.so.6", XSelectInput)                      \
    F("libX11.so.6", XGrabKey)                          \
    F("libX11.so.6", XUngrabKey)                        \
    F("libX11.so.6", XKeysymToKeycode)                  \
    F("libX11.so.6", XPending)                          \
    F("libX11.so.6", XNextEvent)                        \
    F("libX11.so.6", XGetModifierMapping)               \
    F("libX11.so.6", XFreeModifiermap)                  \
    F("libX11.so.6", XkbSetDetectableAutoRepeat)        \
    F("libXrandr.so.2", XRRQueryExtension)              \
    F("libXrandr.so.2", XRRQueryVersion)                \
    F("libXrandr.so.2", XRRGetMonitors)                 \
    F("libXrandr.so.2", XRRFreeMonitors)                \
    F("libXcomposite.so.1", XCompositeQueryExtension)   \
    F("libXcomposite.so.1", XCompositeQueryVersion)     \
    F("libXcomposite.so.1", XCompositeRedirectWindow)   \
    F("libXcomposite.so.1", XCompositeUnredirectWindow) \
    F("libXcomposite.so.1", XCompositeNameWindowPixmap) \
    F("libXRes.so.1", XResQueryExtension)               \
    F("libXRes.so.1", XResQueryVersion)                 \
    F("libXRes.so.1", XResQueryClientIds)               \
    F("libXRes.so.1", XResGetClientPid)                 \
    F("libXRes.so.1", XResClientIdsDestroy)             \
    F("libxcb.so.1", xcb_connect)                       \
    F("libxcb.so.1", xcb_connection_has_error)          \
    F("libxcb.so.1", xcb_disconnect)

// One pointer per function, named as the function.
struct XLibrary {
#define KYV_XLIB_MEMBER(soname, name) decltype(&::name) name = nullptr;
    KYV_XLIB_FUNCTIONS(KYV_XLIB_MEMBER)
#undef KYV_XLIB_MEMBER
};

// Loads the libraries once per process; later calls give the first outcome.
// Fails with a text naming the library or function that is missing
// (util/shared_library.hpp).
Result<void> load_xlib();

// The loaded functions; only after load_xlib() succeeded.
const XLibrary& xlib();

}  // namespace kyv::platform
