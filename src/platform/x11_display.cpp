// Xlib's error handlers, display opening and closing, and the display lock
// (contract in x11_display.hpp).
#include "platform/x11_display.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/x11_library.hpp"
#include "text/text.hpp"

namespace kyv::platform {
namespace {

thread_local int t_x11_error_code = 0;
thread_local bool t_x11_connection_lost = false;
thread_local std::atomic<std::int64_t>* t_x11_answers = nullptr;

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

// Shared by X work, taken alone to open or close a display. A thread that
// waits to take it alone keeps new work out, so an opening never waits for
// a stream of work to pause.
class DisplayLock {
  public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !alone_ && waiting_alone_ == 0; });
        ++sharing_;
    }
    void unlock_shared() {
        const std::lock_guard lock(mutex_);
        if (--sharing_ == 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock lock(mutex_);
        ++waiting_alone_;
        changed_.wait(lock, [&] { return !alone_ && sharing_ == 0; });
        --waiting_alone_;
        alone_ = true;
    }
    void unlock() {
        const std::lock_guard lock(mutex_);
        alone_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int sharing_ = 0;
    int waiting_alone_ = 0;
    bool alone_ = false;
};

// The process's lock; a forked child, whose parent's threads do not run in
// it, starts with one of its own.
DisplayLock& display_lock() {
    static DisplayLock* lock = new DisplayLock;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        lock = new DisplayLock;
        owner = ::getpid();
    }
    return *lock;
}

// Sets up the extensions' records of a new display, so that no later call
// adds one while others read them.
void set_up_extensions(Display* display) {
    int event_base = 0;
    int error_base = 0;
    (void)xlib().XRRQueryExtension(display, &event_base, &error_base);
    (void)xlib().XCompositeQueryExtension(display, &event_base, &error_base);
    (void)xlib().XResQueryExtension(display, &event_base, &error_base);
}

}  // namespace

Result<std::string> x11_display_name(const std::optional<std::string>& name) {
    if (name) return *name;
    const char* chosen = std::getenv("DISPLAY");
    if (chosen == nullptr || *chosen == '\0') return fail("no X display: DISPLAY is not set");
    return std::string(chosen);
}

Result<Display*> x11_open_display(const std::optional<std::string>& name) {
    TRY(load_xlib());
    init_xlib();
    const std::string chosen = TRY(x11_display_name(name));
    t_x11_error_code = 0;
    t_x11_connection_lost = false;
    const std::lock_guard alone(display_lock());
    Display* display = xlib().XOpenDisplay(chosen.c_str());
    if (display == nullptr)  // the name as text: it may hold any bytes
        return fail(
            fmt::format("could not open the X display \"{}\"", text::from_utf8_lossy(chosen)));
    xlib().XSetIOErrorExitHandler(display, keep_running_without_x11, nullptr);
    set_up_extensions(display);
    (void)x11_take_error();
    return display;
}

void x11_close_display(Display* display) {
    const std::lock_guard alone(display_lock());
    xlib().XCloseDisplay(display);
}

void x11_drop_events(Display* display) {
    while (!x11_connection_lost() && xlib().XPending(display) > 0) {
        XEvent event;
        xlib().XNextEvent(display, &event);
    }
}

X11Work::X11Work() {
    display_lock().lock_shared();
}

X11Work::~X11Work() {
    display_lock().unlock_shared();
}

int x11_take_error() {
    if (t_x11_answers != nullptr) {
        t_x11_answers->store(std::chrono::steady_clock::now().time_since_epoch().count(),
                             std::memory_order_relaxed);
    }
    return std::exchange(t_x11_error_code, 0);
}

bool x11_connection_lost() {
    return t_x11_connection_lost;
}

void x11_note_answers(std::atomic<std::int64_t>* clock) {
    t_x11_answers = clock;
}

}  // namespace kyv::platform
