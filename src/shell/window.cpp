// Window state objects of the headless shell. A WindowState holds the
// window's attributes under its own lock; events go to the handlers on the
// event-loop thread (AppCore::deliver), never under that lock, so a handler
// may call back into the window (a close handler that hides it, say).
#include "shell/window.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "shell/app_core.hpp"

namespace kyv::shell {
namespace detail {

// Shared by the Window copies and by events still waiting for delivery, so it can outlive the
// application, which it refers to only weakly.
struct WindowState {
    std::weak_ptr<AppCore> app;
    std::mutex mutex;
    WindowSnapshot s;                          // guarded by mutex
    std::vector<WindowEventHandler> handlers;  // guarded by mutex
};

}  // namespace detail

namespace {

using detail::WindowState;

// Takes no lock itself: the callers hold w.mutex already, and locking it again would deadlock.
Result<void> closed_error(const WindowState& w) {
    return fail(fmt::format("window \"{}\" is closed", w.s.config.label));
}

// Hands `event` to every handler of `w` on the loop thread.
void dispatch(const std::shared_ptr<WindowState>& w, WindowEvent event) {
    auto app = w->app.lock();
    auto run = [w, event] {
        // The list is copied under the lock and called without it, so a handler may attach another
        // one. The newcomer is not in this copy and hears later events only.
        std::vector<WindowEventHandler> handlers;
        {
            std::lock_guard lock(w->mutex);
            handlers = w->handlers;
        }
        for (auto& h : handlers) h(event);
    };
    // Without an application there is no loop to post to, so the handlers run on the calling
    // thread.
    if (app)
        app->deliver(std::move(run));
    else
        run();
}

// Copies position, size and focus out of `s`, so a change must be written to the snapshot before
// its event is built. A Focused event made after clearing the flag therefore reports a loss.
WindowEvent plain_event(WindowEventKind kind, const WindowSnapshot& s) {
    return WindowEvent(kind, s.position, s.size, s.config.focused);
}

}  // namespace

// The veto sits behind a shared pointer, so copies of an event share it and a handler can set it
// through the const reference it gets.
WindowEvent::WindowEvent(WindowEventKind kind, Position position, Size size, bool focused)
    : kind_(kind),
      position_(position),
      size_(size),
      focused_(focused),
      veto_(std::make_shared<bool>(false)) {}

void WindowEvent::prevent_close() const {
    *veto_ = true;
}
bool WindowEvent::close_prevented() const {
    return *veto_;
}

Window::Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

const std::string& Window::label() const {
    return state_->s.config.label;
}  // never changes

// Returns a copy, so the values belong together but may be outdated by the time the caller looks
// at them.
WindowSnapshot Window::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->s;
}

bool Window::is_visible() const {
    return snapshot().config.visible;
}
bool Window::is_focused() const {
    return snapshot().config.focused;
}
bool Window::is_minimized() const {
    return snapshot().minimized;
}
bool Window::is_destroyed() const {
    return snapshot().destroyed;
}

namespace {

// Applies `change` to a live window under its lock; events listed by the
// change are dispatched after the lock is released.
template <class F>
Result<void> mutate(const std::shared_ptr<WindowState>& w, F change) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(w->mutex);
        // Tested under the same lock that covers the change, so destroy cannot slip in between the
        // two.
        if (w->s.destroyed) return closed_error(*w);
        change(w->s, events);
    }
    for (auto& e : events) dispatch(w, e);
    return {};
}

// Drops the focus of every window but `keep`.
void unfocus_others(const std::shared_ptr<WindowState>& keep) {
    auto app = keep->app.lock();
    if (!app) return;
    for (auto& other : app->windows()) {
        if (other == keep) continue;
        (void)mutate(other, [](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
            // A window without focus gets no event. A destroyed one makes mutate fail, which is
            // ignored because destroy has cleared its focus already.
            if (!s.config.focused) return;
            s.config.focused = false;
            ev.push_back(plain_event(WindowEventKind::Focused, s));
        });
    }
}

// Sets one boolean attribute (no event).
Result<void> set_flag(const std::shared_ptr<WindowState>& w, bool WindowConfig::*flag, bool on) {
    return mutate(w, [&](WindowSnapshot& s, std::vector<WindowEvent>&) { s.config.*flag = on; });
}

// Runs inside a mutate change, with the lock held, and only lists the event. Hiding a focused
// window twice yields one Focused event, since the second call finds the flag cleared.
void lose_focus(WindowSnapshot& s, std::vector<WindowEvent>& ev) {
    if (!s.config.focused) return;
    s.config.focused = false;
    ev.push_back(plain_event(WindowEventKind::Focused, s));
}

}  // namespace

// Does not bring back the focus that hide took; that needs set_focus afterwards.
Result<void> Window::show() {
    return set_flag(state_, &WindowConfig::visible, true);
}

Result<void> Window::hide() {
    return mutate(state_, [](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        s.config.visible = false;
        lose_focus(s, ev);
    });
}

// Leaves the visible flag alone, so is_visible can still be true for a minimized window.
Result<void> Window::minimize() {
    return mutate(state_, [](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        s.minimized = true;
        lose_focus(s, ev);
    });
}

Result<void> Window::unminimize() {
    return mutate(state_,
                  [](WindowSnapshot& s, std::vector<WindowEvent>&) { s.minimized = false; });
}

Result<void> Window::maximize() {
    return mutate(state_, [](WindowSnapshot& s, std::vector<WindowEvent>&) { s.maximized = true; });
}

Result<void> Window::unmaximize() {
    return mutate(state_,
                  [](WindowSnapshot& s, std::vector<WindowEvent>&) { s.maximized = false; });
}

Result<void> Window::set_focus() {
    bool gained = false;
    auto r = mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        // A window that cannot take the focus, or has it already, is left as it is and the call
        // still succeeds; the error is kept for destroyed windows.
        if (!s.focusable || !s.config.visible || s.minimized || s.config.focused) return;
        s.config.focused = gained = true;
        ev.push_back(plain_event(WindowEventKind::Focused, s));
    });
    // Runs after mutate has released this window's lock, so two window locks are not held at once;
    // two windows taking the focus from each other could otherwise deadlock. This window's gain is
    // handed to its handlers before the others' losses.
    if (gained) unfocus_others(state_);
    return r;
}

Result<void> Window::set_focusable(bool focusable) {
    return mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        s.focusable = focusable;
        // Turning focusable back on later does not restore the focus lost here.
        if (!focusable) lose_focus(s, ev);
    });
}

Result<Position> Window::outer_position() const {
    std::lock_guard lock(state_->mutex);
    // closed_error yields a Result<void>, so its error is taken out and wrapped anew for this
    // result type.
    if (state_->s.destroyed) return std::unexpected(closed_error(*state_).error());
    return state_->s.position;
}

Result<Size> Window::outer_size() const {
    std::lock_guard lock(state_->mutex);
    if (state_->s.destroyed) return std::unexpected(closed_error(*state_).error());
    return state_->s.size;
}

Result<void> Window::set_position(Position position) {
    return mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        // Setting the present position again emits nothing, so a handler that answers Moved with
        // the same position does not loop.
        if (s.position == position) return;
        s.position = position;
        ev.push_back(plain_event(WindowEventKind::Moved, s));
    });
}

Result<void> Window::set_size(Size size) {
    return mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>& ev) {
        if (s.size == size) return;
        s.size = size;
        ev.push_back(plain_event(WindowEventKind::Resized, s));
    });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
    auto pos = outer_position();
    if (!pos) return std::unexpected(pos.error());
    auto app = state_->app.lock();
    if (!app) return std::optional<Monitor>();
    // The first match wins when monitors overlap. A corner outside all of them gives an empty
    // optional, not an error.
    for (auto& m : app->monitors()) {
        // Compared in 64 bits so that origin plus size cannot overflow. The far edges are
        // exclusive: a monitor at x 0 of width 1920 holds 0 to 1919, and 1920 belongs to a
        // neighbour starting there.
        std::int64_t x = pos->x, y = pos->y;
        if (x >= m.position.x && y >= m.position.y &&
            x < m.position.x + std::int64_t(m.size.width) &&
            y < m.position.y + std::int64_t(m.size.height))
            return std::optional<Monitor>(m);
    }
    return std::optional<Monitor>();
}

Result<void> Window::set_title(std::string title) {
    return mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>&) {
        s.config.title = std::move(title);
    });
}

Result<void> Window::set_always_on_top(bool on) {
    return set_flag(state_, &WindowConfig::always_on_top, on);
}
Result<void> Window::set_skip_taskbar(bool skip) {
    return set_flag(state_, &WindowConfig::skip_taskbar, skip);
}
Result<void> Window::set_decorations(bool on) {
    return set_flag(state_, &WindowConfig::decorations, on);
}
Result<void> Window::set_shadow(bool on) {
    return set_flag(state_, &WindowConfig::shadow, on);
}
Result<void> Window::set_resizable(bool on) {
    return set_flag(state_, &WindowConfig::resizable, on);
}

Result<void> Window::set_ignore_cursor_events(bool ignore) {
    return mutate(state_, [&](WindowSnapshot& s, std::vector<WindowEvent>&) {
        s.ignore_cursor_events = ignore;
    });
}

void Window::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers.push_back(std::move(handler));
}

// The destroyed check and the snapshot happen on delivery, not at the call. Of two requests
// waiting together, the second does nothing if the first destroyed the window.
void Window::request_close() {
    auto w = state_;
    auto app = w->app.lock();
    auto run = [w] {
        std::vector<WindowEventHandler> handlers;
        WindowSnapshot s;
        {
            std::lock_guard lock(w->mutex);
            if (w->s.destroyed) return;
            handlers = w->handlers;
            s = w->s;
        }
        WindowEvent event = plain_event(WindowEventKind::CloseRequested, s);
        // Each handler is called even after one has prevented the close; the veto is read once
        // they have all returned.
        for (auto& h : handlers) h(event);
        if (!event.close_prevented()) Window(w).destroy();
    };
    if (app)
        app->deliver(std::move(run));
    else
        run();
}

namespace detail {

void clear_window_handlers(WindowState& window) {
    // Declared before the lock, so it is destroyed after the unlock. The handlers' captures are
    // then released without the mutex held, and may themselves use a window.
    std::vector<WindowEventHandler> handlers;
    std::lock_guard lock(window.mutex);
    handlers.swap(window.handlers);
}

}  // namespace detail

void Window::destroy() {
    std::optional<WindowEvent> destroyed;
    {
        std::lock_guard lock(state_->mutex);
        // A repeated call ends here, so Destroyed is sent once.
        if (state_->s.destroyed) return;
        state_->s.destroyed = true;
        // Cleared before the event is built, so Destroyed reports the window as unfocused; no
        // separate Focused event is sent.
        state_->s.config.visible = false;
        state_->s.config.focused = false;
        destroyed = plain_event(WindowEventKind::Destroyed, state_->s);
    }
    auto app = state_->app.lock();
    if (app) app->remove_window(state_.get());
    // The last event; the handlers go with it (they may hold this window).
    dispatch(state_, *destroyed);
    // Delivered like the event rather than run directly: off the loop thread, a direct clear could
    // empty the list before the posted Destroyed event copies it. Clearing also breaks the
    // ownership cycle of a handler that holds its own window.
    auto clear = [w = state_] { detail::clear_window_handlers(*w); };
    if (app)
        app->deliver(clear);
    else
        clear();
}

namespace detail {

// Builds the state of a new window from its configuration; `primary` places a
// centred window.
std::shared_ptr<WindowState> make_window_state(std::weak_ptr<AppCore> app,
                                               const WindowConfig& config,
                                               const std::optional<Monitor>& primary) {
    auto w = std::make_shared<WindowState>();
    w->app = std::move(app);
    w->s.config = config;
    w->s.size = config.size;
    // A configured position wins over centring; with neither a position nor a monitor, the default
    // position stays.
    if (config.position) {
        w->s.position = *config.position;
    } else if (primary) {
        // Signed 64-bit arithmetic lets a window larger than the monitor start before its origin.
        // From origin 0, room 1920 and extent 800 give 560, while room 800 and extent 1000 give
        // -100.
        auto centre = [](std::int32_t origin, std::uint32_t room, std::uint32_t extent) {
            return origin + (std::int64_t(room) - std::int64_t(extent)) / 2;
        };
        w->s.position = {
            std::int32_t(centre(primary->position.x, primary->size.width, config.size.width)),
            std::int32_t(centre(primary->position.y, primary->size.height, config.size.height))};
    }
    // A hidden window cannot hold the focus.
    w->s.config.focused = config.focused && config.visible;
    return w;
}

}  // namespace detail
}  // namespace kyv::shell
