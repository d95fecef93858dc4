// The application's start: from the process entry to the running event loop.
//
// `run` raises the descriptor limit, claims the data folder (instance.hpp:
// one Kyv per folder), opens the start-up log, builds the shell with its plugins (updater,
// opener, global shortcuts with the hotkey press handler, grabbed on the X
// display when $DISPLAY names one), the command
// handler and the setup hook, builds the embedded configuration on a thread
// with an 8 MiB stack, and runs the event loop on the calling (main) thread
// until the application exits; the process then exits with that code. Once
// the application is built (its setup hook has run) the IPC gateway starts
// and the addresses it serves are printed on stdout, and then the start-up
// work the first answer does not wait for begins (remote access, the damage
// check of the database); the gateway stops, removing its gateway file, when
// the loop ends. Before the process exits, the start's checks of the
// database end, its write-ahead log is checkpointed into the database file,
// so that the file alone holds every write (a copy of it is a whole backup),
// and a file known good is recorded as such for the next start
// (database_checks.hpp). A
// configuration build that fails writes one line to stderr and exits with
// 101; a shell that cannot run panics.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/gateway.hpp"
#include "shell/global_shortcut.hpp"

namespace kyv::app {

inline constexpr std::size_t kConfigThreadStack = 8388608;
inline constexpr int kConfigPanicExitCode = 101;

// What `run` wires together; tests replace single parts.
struct RunParts {
    // Claims the data folder before anything touches it; none in tests that
    // keep out of the home folder.
    std::function<void()> claim_data_folder;
    std::function<void()> open_startup_log;  // the first thing run_with does
    std::function<shell::AppConfig()> build_config;
    shell::CommandHandler dispatch;      // the command dispatcher
    shell::SetupHook setup;              // the setup hook
    shell::ShortcutHandler on_shortcut;  // the hotkeys' press handler
    // The system key grabber under the shortcut registry; none keeps the
    // shortcuts inside the application.
    shell::SystemKeysFactory system_keys;
    // Run when that grabber's keys changed by themselves.
    shell::SystemKeysHandler on_system_keys;
    // Starts the IPC gateway of the built application; none in tests that
    // keep out of the home folder.
    std::function<shell::Gateway(const shell::AppHandle&)> start_gateway;
    // What the start leaves until the gateway listens (setup.hpp's
    // start_deferred); none in tests.
    std::function<void(const shell::AppHandle&)> start_deferred;
};

// The X11 key grabber on $DISPLAY, which opens the display by itself
// (x11_keys.hpp); null (the shortcuts stay inside the application) when
// DISPLAY is unset or empty, or when the X libraries cannot be loaded, which
// is logged as "[hotkeys] global shortcuts stay inside Kyv: {reason}".
std::unique_ptr<platform::KeyGrabber> display_keys(platform::KeyEventSink sink,
                                                   platform::KeysChangedSink changed);

// Once the display's keys changed by themselves (lost with their display, or
// to be had again): a registration pass over the stored bindings, whose
// outcomes are logged as the start's are when they differ from the last
// pass's.
void register_display_keys_again(const shell::AppHandle& app);

// Starts the gateway in the application's data folder and prints where it
// listens; panics when it cannot start (nothing could reach the application),
// but for a full disk, which stops the start as instance.hpp says.
shell::Gateway start_gateway(const shell::AppHandle& app);

// The parts of the real application.
RunParts default_parts();

// Runs the application made of `parts`; ends the process with its exit code.
[[noreturn]] void run_with(RunParts parts);

// The process entry's one call: run_with(default_parts()).
[[noreturn]] void run();

// Flushes the standard streams and ends the process with `code`, without
// running static destructors under threads that may still be running.
[[noreturn]] void exit_process(int code);

}  // namespace kyv::app
