// The application object and its builder. `Builder` takes the command
// handler and the setup hook (and, later, plugins), `build` creates the
// windows of the configuration and runs the setup hook on the calling thread,
// and `App::run` turns the calling thread into the event loop until the
// application exits. Tests drive the loop with `poll` instead of `run`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/plugins.hpp"
#include "util/result.hpp"

namespace kyv::shell {

// Runs once, after the windows exist and before any event or command is
// handled. An error ends the start: `build` fails with it.
using SetupHook = std::function<Result<void>(const AppHandle&)>;

class App {
  public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    // Stops the loop and waits for the blocking pool's tasks.
    ~App();

    AppHandle handle() const;
    // Runs the event loop on the calling thread until `exit`; gives its code.
    int run();
    // Runs the loop's ready work on the calling thread (which becomes the
    // loop thread) and returns the number of handlers run.
    std::size_t poll();
    // The code given to `exit`, once it was called.
    std::optional<int> exit_code() const;
    // What `restart` asked to run, when a restart ended the loop (null
    // otherwise): the caller of run() starts it (shell::restart_program) once
    // it has stopped what it runs. Lives as long as the application.
    const RestartImage* restart_target() const;

  private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::AppCore> core);
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // The updater and opener go into the managed state; the global-shortcut
    // plugin sets up the shortcut registry with its handler.
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);

    // Creates the application from `config`: its windows, then the setup hook.
    Result<App> build(AppConfig config);
    // build, then run; the error is that of build.
    Result<int> run(AppConfig config);

  private:
    std::vector<Plugin> plugins_;
    CommandHandler handler_;
    SetupHook setup_;
};

}  // namespace kyv::shell
