// Xlib's error handlers and display opening (contract in x11_display.hpp).
#include "platform/x11_display.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/x11_library.hpp"
#include "text/text.hpp"

namespace kyv::platform {
namespace {

thread_local int t_x11_error_code = 0;
thread_local bool t_x11_connection_lost = false;

int record_x11_error(Display*, XErrorEvent* event) {
    t_x11_error_code = event->error_code;
    return 0;
}

int record_x11_io_error(Display*) {
    t_x11_connection_lost = true;
    return 0;
}

// Returning (instead of exiting, Xlib's default) leaves the connection dead.
void keep_running_without_x11(Display*, void*) {
    t_x11_connection_lost = true;
}

void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        xlib().XInitThreads();
        xlib().XSetErrorHandler(record_x11_error);
        xlib().XSetIOErrorHandler(record_x11_io_error);
    });
}

}  // namespace

Result<Display*> x11_open_display(const std::optional<std::string>& name) {
    TRY(load_xlib());
    init_xlib();
    const char* chosen = name ? name->c_str() : std::getenv("DISPLAY");
    if (chosen == nullptr || *chosen == '\0') return fail("no X display: DISPLAY is not set");
    t_x11_error_code = 0;
    t_x11_connection_lost = false;
    Display* display = xlib().XOpenDisplay(chosen);
    if (display == nullptr)  // the name as text: it may hold any bytes
        return fail(
            fmt::format("could not open the X display \"{}\"", text::from_utf8_lossy(chosen)));
    xlib().XSetIOErrorExitHandler(display, keep_running_without_x11, nullptr);
    return display;
}

int x11_take_error() {
    return std::exchange(t_x11_error_code, 0);
}

bool x11_connection_lost() {
    return t_x11_connection_lost;
}

}  // namespace kyv::platform
