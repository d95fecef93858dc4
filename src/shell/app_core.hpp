// Internal to the shell: the one object behind every AppHandle. Other modules
// use AppHandle, Window, Tray and GlobalShortcuts instead. The event loop
// itself (Asio) stays inside app.cpp behind `Loop`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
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

    // The event loop's queue (app.cpp).
    class Loop;

    const AppConfig config;
    StateRegistry state;
    BlockingPool pool;
    CommandHandler handler;  // set before the loop runs, read by the turn's holder

    // The loop's work is one task at a time, in the order posted, each run
    // by a thread that holds the loop's turn meanwhile. The loop thread takes
    // the turn for every task it runs; another thread may take it when no
    // task is under way (run_here_or_post), and is the loop while it holds
    // it: on_loop_thread() is true there, and nothing else of the loop runs.

    // Runs `task` now when called on the loop (see above), else posts it there.
    void deliver(Task task);
    void post(Task task);
    // While run() runs (until an exit is asked) and no task is under way:
    // takes the turn, runs the tasks posted before and waiting, then `task`,
    // on the calling thread, so that `task` is ordered against every other
    // task of the loop exactly as if it had been posted now. Else posts it.
    void run_here_or_post(Task task);
    bool on_loop_thread() const {
        return loop_thread_.load() == std::this_thread::get_id() || holds_turn();
    }
    void set_loop_thread(std::thread::id id) { loop_thread_.store(id); }

    // Set by the builder before anything runs; null without the plugin.
    std::shared_ptr<GlobalShortcuts> shortcuts;

    // Runs the loop until exit (or SIGINT/SIGTERM, which exit with 0); gives
    // the exit code.
    int run();
    // Runs what is ready on the calling thread (tests drive the loop so).
    std::size_t poll();
    void request_exit(int code);
    // request_exit(0), and when that exit is the first, `image` is to start
    // in this process's place once the run has stopped.
    void request_restart(RestartImage image);
    bool claim_restart();
    void release_restart();
    std::optional<int> exit_code() const;
    // Set once, by the first exit when it was a restart; lives as long as
    // this core.
    const RestartImage* restart_target() const;
    // Stops the loop and the pool for good; later posts are dropped.
    void shutdown();

    // Listeners.
    ListenerId add_listener(EventListener listener);
    ListenerId add_message_listener(MessageListener listener);
    void remove_listener(ListenerId id);
    void emit(std::string_view event, const nlohmann::ordered_json& payload);
    void emit_message(std::string_view event, const net::SharedText& message);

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
    class Turn;
    bool holds_turn() const;
    // Runs the next task waiting, under the turn the caller holds; false when
    // none waits or the loop stopped.
    bool run_next();
    // Ends run() after the task under way; later tasks wait for nobody.
    void stop_loop();

    std::unique_ptr<Loop> loop_;
    std::atomic<std::thread::id> loop_thread_;
    std::atomic<bool> closed_{false};  // written under the loop's mutex: posts are dropped
    std::mutex turn_;                  // held by whoever runs tasks of the loop
    // run() runs the loop and no exit was asked: a free loop may lend its
    // turn. Written under the loop's mutex.
    std::atomic<bool> lending_{false};

    mutable std::mutex mutex_;
    // Replaced whole on every change, so that an emit takes them without a
    // copy; in the order they were added.
    struct Listener {
        ListenerId id;
        EventListener value;      // set for a listener of payloads
        MessageListener message;  // else this
    };
    using Listeners = std::vector<Listener>;
    ListenerId add(Listener listener);
    std::shared_ptr<const Listeners> listeners_ =
        std::make_shared<Listeners>();                   // guarded by mutex_
    ListenerId next_listener_ = 1;                       // guarded by mutex_
    std::vector<std::shared_ptr<WindowState>> windows_;  // guarded by mutex_
    std::vector<Monitor> monitors_;                      // guarded by mutex_
    std::vector<std::shared_ptr<TrayState>> trays_;      // guarded by mutex_
    std::optional<int> exit_code_;                       // guarded by mutex_
    std::optional<RestartImage> restart_;                // guarded by mutex_
    bool restart_claimed_ = false;                       // guarded by mutex_
};

}  // namespace kyv::shell::detail
