// The application handle: what every component holds of the running
// application. Cheap to copy; copies share one application.
//
// It reaches the managed state (`manage<T>`, `try_state<T>`), emits events to
// every listener, posts work to the event-loop thread, runs blocking work on
// the shell's blocking pool, looks windows up by label, ends the application
// (`exit`) or starts it again (`restart`), and resolves the per-user data
// folder. Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/shared_text.hpp"
#include "shell/config.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/restart.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "util/result.hpp"

namespace kyv::shell {

namespace detail {
class AppCore;
}

using Task = std::move_only_function<void()>;
using EventListener =
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
// Takes every event as its message (shell/event_message.hpp), for a listener
// that passes it on as it is: held by its owner where it has one.
using MessageListener = std::function<void(const net::SharedText& message)>;
using ListenerId = std::uint64_t;

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    const AppConfig& config() const;

    // Managed state, keyed by type (see StateRegistry).
    StateRegistry& state() const;
    template <class T>
    bool manage(T value) const {
        return state().manage<T>(std::move(value));
    }
    template <class T>
    T* try_state() const {
        return state().try_state<T>();
    }

    // Sends `event` with `payload` to every listener, on the calling thread.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    // The same for an event whose message (event_message.hpp's form) the
    // emitter wrote already: message listeners get it as it is, the others
    // its payload read back.
    void emit_message(std::string_view event, std::string_view message) const;
    // The same for a message in pieces; listeners that pass it on hold its
    // owner rather than a copy.
    void emit_message(std::string_view event, const net::SharedText& message) const;
    // Subscribes to every event; the listener may be called from any thread.
    ListenerId listen_any(EventListener listener) const;
    // The same as messages, each built once for all message listeners.
    ListenerId listen_messages(MessageListener listener) const;
    void unlisten(ListenerId id) const;

    // Runs `task` on the event-loop thread, after what is queued there.
    // Dropped silently once the application has shut down.
    void post(Task task) const;
    // Runs `task` on the blocking pool. The pool grows a thread when none is
    // idle, so a task that waits minutes never holds up another.
    void spawn_blocking(Task task) const;
    // True on the thread that runs the event loop.
    bool on_loop_thread() const;

    // The window labelled `label`, if it exists (destroyed windows do not).
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    std::vector<Monitor> monitors() const;
    // Replaces the monitor list (the shell starts with one 1920 x 1080 monitor).
    void set_monitors(std::vector<Monitor> monitors) const;

    // The configured default window icon (also the tray's), if any.
    const std::optional<Icon>& default_window_icon() const;
    // Adds a tray icon. Fails on a malformed icon image or a taken id.
    Result<TrayIcon> add_tray(TrayIconSpec spec) const;
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

    // The global-shortcut registry; nullptr when the application was built
    // without the global-shortcut plugin.
    GlobalShortcuts* global_shortcuts() const;

    // Ends the event loop; the application's run gives `code`. The first
    // exit wins.
    void exit(int code) const;
    // The one restart under way: claim_restart takes it for its caller, and
    // is false while another caller holds it; release_restart gives it back
    // when the restart it was claimed for will not happen (a restart that
    // happens keeps it to the end of the process).
    bool claim_restart() const;
    void release_restart() const;
    // Ends the event loop as exit(0) does; once the application's run has
    // stopped (App::restart_target), `image` starts in place of this
    // process, with its arguments (shell/restart.hpp). The first exit or
    // restart wins.
    void restart(RestartImage image) const;

    // $XDG_DATA_HOME (when set, non-empty and absolute) else $HOME/.local/share,
    // joined with the bundle identifier. Not created here.
    Result<std::filesystem::path> app_data_dir() const;

    detail::AppCore& core() const { return *core_; }

  private:
    friend class WeakAppHandle;
    std::shared_ptr<detail::AppCore> core_;
};

// A reference to the application that does not keep it alive: for work the
// application's own state holds, which a strong handle would tie to the
// application in a cycle.
class WeakAppHandle {
  public:
    explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
    // The application, while it exists.
    std::optional<AppHandle> lock() const {
        auto core = core_.lock();
        if (!core) return std::nullopt;
        return AppHandle(std::move(core));
    }

  private:
    std::weak_ptr<detail::AppCore> core_;
};

}  // namespace kyv::shell
