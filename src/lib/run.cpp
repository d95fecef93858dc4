#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "lib/app_config.hpp"
#include "lib/dispatch.hpp"
#include "lib/setup.hpp"
#include "util/panic.hpp"
#include "util/product.hpp"
#include "util/thread.hpp"

namespace kyv::lib {
namespace {

constexpr std::string_view kConfigThreadName = "kyv-app-config";

struct ConfigBuild {
    const std::function<shell::AppConfig()>* build = nullptr;
    std::optional<shell::AppConfig> config;
    std::string panic_message;
};

void* config_thread_main(void* arg) {
    auto* job = static_cast<ConfigBuild*>(arg);
    util::set_current_thread_name(std::string(kConfigThreadName));
    try {
        job->config = (*job->build)();
    } catch (...) {
        auto info = util::info_for_exception(std::current_exception());
        job->panic_message = info.message;
        util::report_panic(info);
    }
    return nullptr;
}

// Step 7: the configuration, built on a thread of its own with an 8 MiB
// stack. A build that throws ends the process with exit code 101.
shell::AppConfig build_config_on_own_thread(const std::function<shell::AppConfig()>& build) {
    ConfigBuild job;
    job.build = &build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, config_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) util::panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::string line = fmt::format("error: the generated application context panicked while it was being created: {}\n",
                                       job.panic_message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        exit_process(kConfigPanicExitCode);
    }
    return std::move(*job.config);
}

}  // namespace

RunParts default_parts() {
    RunParts parts;
    // Its result (the log path, or none) is not needed here.
    parts.open_startup_log = [] { (void)boot::init_startup_log(util::VERSION); };
    parts.build_config = app_config;
    parts.dispatch = dispatch_command;
    parts.setup = setup;
    // The hotkeys' press handler joins here; until then presses do nothing.
    parts.on_shortcut = {};
    return parts;
}

void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void run_with(RunParts parts) {
    util::set_current_thread_name("main");
    util::install_terminate_handler();
    // 1. The start-up log (and with it the panic hook).
    if (parts.open_startup_log) parts.open_startup_log();
    // 2-6. The shell with its plugins, command handler and setup hook.
    shell::Builder builder;
    builder.plugin(updater_plugin())
        .plugin(shell::OpenerPlugin{})
        .plugin(shell::GlobalShortcutPlugin{std::move(parts.on_shortcut)})
        .invoke_handler(std::move(parts.dispatch))
        .setup(std::move(parts.setup));
    // 7. The configuration.
    shell::AppConfig config = build_config_on_own_thread(parts.build_config);
    // 8. The event loop, until the application exits.
    auto code = builder.run(std::move(config));
    if (!code) util::panic(fmt::format("the application shell's runtime stopped unexpectedly: {}", code.error()));
    exit_process(*code);
}

void run() { run_with(default_parts()); }

}  // namespace kyv::lib
