// Internal to the shell: the one object behind every AppHandle. Other modules
// use AppHandle, Window, Tray and GlobalShortcuts instead. The event loop
// itself (Asio) stays inside app.cpp behind `Loop`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/state.hpp"
#include "shell/tray.hpp"

namespace kyv::shell::detail {

struct WindowState;
struct TrayState;

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    explicit AppCore(AppConfig config);
    ~AppCore();

    // The event loop (Asio inside app.cpp).
    class Loop;

    const AppConfig config;
    StateRegistry state;
    BlockingPool pool;
    CommandHandler handler;  // set before the loop runs, read on the loop thread

    // Runs `task` now when called on the loop thread, else posts it there.
    void deliver(Task task);
    void post(Task task);
    bool on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }
    void set_loop_thread(std::thread::id id) { loop_thread_.store(id); }

    // Set by the builder before anything runs; null without the plugin.
    std::shared_ptr<GlobalShortcuts> shortcuts;

    // Runs the loop until exit (or SIGINT/SIGTERM, which exit with 0); gives
    // the exit code.
    int run();
    // Runs what is ready on the calling thread (tests drive the loop so).
    std::size_t poll();
    void request_exit(int code);
    std::optional<int> exit_code() const;
    // Stops the loop and the pool for good; later posts are dropped.
    void shutdown();

    // Listeners.
    ListenerId add_listener(EventListener listener);
    void remove_listener(ListenerId id);
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    // Windows, in creation order.
    std::shared_ptr<WindowState> add_window(const WindowConfig& config);
    void remove_window(const WindowState* window);
    std::vector<std::shared_ptr<WindowState>> windows() const;
    std::vector<Monitor> monitors() const;
    void set_monitors(std::vector<Monitor> monitors);

    // Tray icons, kept until the application goes.
    Result<TrayIcon> add_tray(TrayIconSpec spec);
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  private:
    std::unique_ptr<Loop> loop_;
    std::atomic<std::thread::id> loop_thread_;
    std::mutex post_mutex_;            // orders posts against shutdown
    std::atomic<bool> closed_{false};  // written under post_mutex_

    mutable std::mutex mutex_;
    std::map<ListenerId, EventListener> listeners_;      // guarded by mutex_
    ListenerId next_listener_ = 1;                       // guarded by mutex_
    std::vector<std::shared_ptr<WindowState>> windows_;  // guarded by mutex_
    std::vector<Monitor> monitors_;                      // guarded by mutex_
    std::vector<std::shared_ptr<TrayState>> trays_;      // guarded by mutex_
    std::optional<int> exit_code_;                       // guarded by mutex_
};

}  // namespace kyv::shell::detail
