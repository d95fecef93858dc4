// A window of the headless shell: a state object with the attributes of its
// configuration (visibility, focus, geometry, decorations, always-on-top,
// taskbar, transparency, ...) that the application changes and reads as it
// would a real window. `Window` is a cheap handle; copies share one window.
//
// Events: a close request (vetoable), a move (new outer position), focus
// changes and the destruction of the window reach the handlers attached with
// `on_window_event`. Events are delivered on the event-loop thread: an
// operation called there delivers before it returns, one called elsewhere
// posts its events to the loop.
//
// Every operation may be called from any thread. Operations on a destroyed
// window fail with "window \"{label}\" is closed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/config.hpp"
#include "util/result.hpp"

namespace kyv::shell {

namespace detail {
struct WindowState;
}

struct Monitor {
    std::string name;
    Position position;  // physical pixels
    Size size;          // physical pixels
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Destroyed };

class WindowEvent {
  public:
    WindowEvent(WindowEventKind kind, Position position, Size size, bool focused);

    WindowEventKind kind() const { return kind_; }
    Position position() const { return position_; }  // Moved: the new outer position
    Size size() const { return size_; }              // Resized: the new outer size
    bool focused() const { return focused_; }        // Focused: gained (true) or lost
    // CloseRequested only: keep the window open. Handlers see one shared
    // veto, so any handler may prevent the close.
    void prevent_close() const;
    bool close_prevented() const;

  private:
    WindowEventKind kind_;
    Position position_;
    Size size_;
    bool focused_;
    std::shared_ptr<bool> veto_;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// Everything a window is at one moment.
struct WindowSnapshot {
    WindowConfig config;  // current attributes (visible, focused, titles, flags)
    Position position;    // outer position, physical pixels
    Size size;            // outer size, physical pixels
    bool minimized = false;
    bool maximized = false;
    bool ignore_cursor_events = false;
    bool focusable = true;
    bool destroyed = false;
};

class Window {
  public:
    explicit Window(std::shared_ptr<detail::WindowState> state);

    const std::string& label() const;
    WindowSnapshot snapshot() const;

    bool is_visible() const;
    bool is_focused() const;
    bool is_minimized() const;
    bool is_destroyed() const;

    Result<void> show();
    Result<void> hide();
    Result<void> minimize();
    Result<void> unminimize();
    Result<void> maximize();
    Result<void> unmaximize();
    // Gives this window the input focus (and takes it from every other).
    // A window that cannot take focus or is hidden keeps it unfocused.
    Result<void> set_focus();
    Result<void> set_focusable(bool focusable);

    Result<Position> outer_position() const;
    Result<Size> outer_size() const;
    Result<void> set_position(Position position);  // emits Moved when it changes
    Result<void> set_size(Size size);              // emits Resized when it changes
    // The monitor that holds the window's top-left corner, or none.
    Result<std::optional<Monitor>> current_monitor() const;

    Result<void> set_title(std::string title);
    Result<void> set_always_on_top(bool on);
    Result<void> set_skip_taskbar(bool skip);
    Result<void> set_decorations(bool on);
    Result<void> set_shadow(bool on);
    Result<void> set_resizable(bool on);
    Result<void> set_ignore_cursor_events(bool ignore);

    // Attaches a handler for every later event of this window.
    void on_window_event(WindowEventHandler handler);

    // What the window's close button does: a CloseRequested event; unless a
    // handler prevents it, the window is destroyed.
    void request_close();
    // Destroys the window without asking the handlers.
    void destroy();

  private:
    std::shared_ptr<detail::WindowState> state_;
};

}  // namespace kyv::shell
