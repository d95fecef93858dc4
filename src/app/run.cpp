#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "app/database_checks.hpp"
#include "app/dispatch.hpp"
#include "app/instance.hpp"
#include "app/setup.hpp"
#include "boot/startup_log.hpp"
#include "command/managed_state.hpp"
#include "db/db.hpp"
#include "hotkeys/registrar.hpp"
#include "platform/build_target.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/x11_keys.hpp"
#include "shell/restart.hpp"
#include "util/panic.hpp"
#include "util/product.hpp"
#include "util/spare_memory.hpp"
#include "util/thread.hpp"

namespace kyv::app {
namespace {

constexpr std::string_view kConfigThreadName = "kyv-app-config";
// The test seam of the gateway's idle time-out: milliseconds, for tests of
// what outlasts it that cannot wait a minute.
constexpr const char* kGatewayIdleVar = "KYV_GATEWAY_IDLE_TIMEOUT_MS";

// The gateway's options: Kyv's own, but for the seam's time-out when it
// holds a positive number.
shell::GatewayOptions gateway_options() {
    shell::GatewayOptions options;
    const auto idle = platform::process_env(kGatewayIdleVar);
    if (!idle) return options;
    std::int64_t ms = 0;
    const auto end = idle->data() + idle->size();
    if (const auto [at, ec] = std::from_chars(idle->data(), end, ms);
        ec == std::errc() && at == end && ms > 0)
        options.idle_timeout = std::chrono::milliseconds(ms);
    return options;
}

// A panic, as the runtime log records it, after the hooks installed so far
// (the start-up log's record, the panic on stderr). A command body that
// throws reports one too, and Kyv goes on; any other panic ends the process.
void install_runtime_log_panic_hook() {
    util::set_panic_hook([previous = util::current_panic_hook()](const util::PanicInfo& info) {
        if (previous) previous(info);
        platform::log(platform::LogLevel::Error,
                      fmt::format("panic in thread '{}' at {}: {}", info.thread_name, info.location,
                                  info.message));
    });
}

// The configuration's build on a thread of its own with an 8 MiB stack,
// started first thing so that it runs while the data folder is claimed and
// the start-up log opened. What it ends with is taken at its step of the
// start (take): a thread that could not be created panics there, and a build
// that threw is reported there, as a panic of that thread, once the start-up
// log and its hooks are in place; a build that threw then ends the process
// with exit code 101.
class ConfigThread {
  public:
    explicit ConfigThread(const std::function<shell::AppConfig()>& build) : build_(&build) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kConfigThreadStack);
        started_ = pthread_create(&thread_, &attr, body, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ConfigThread(const ConfigThread&) = delete;
    ConfigThread& operator=(const ConfigThread&) = delete;
    ~ConfigThread() = default;

    shell::AppConfig take() {
        if (!started_) util::panic("unable to create thread with 8MiB stack");
        pthread_join(thread_, nullptr);
        if (!config_) {
            util::report_panic(panic_);
            std::string line = fmt::format(
                "error: the generated application context panicked while it was being created: "
                "{}\n",
                panic_.message);
            std::fwrite(line.data(), 1, line.size(), stderr);
            exit_process(kConfigPanicExitCode);
        }
        return std::move(*config_);
    }

  private:
    static void* body(void* arg) {
        auto* self = static_cast<ConfigThread*>(arg);
        util::set_current_thread_name(std::string(kConfigThreadName));
        try {
            self->config_ = (*self->build_)();
        } catch (...) {
            self->panic_ = util::info_for_exception(std::current_exception());
        }
        return nullptr;
    }

    const std::function<shell::AppConfig()>* build_;
    pthread_t thread_{};
    bool started_ = false;
    std::optional<shell::AppConfig> config_;
    util::PanicInfo panic_;
};

// Copies what the database's write-ahead log holds into the database file,
// when the setup hook got as far as naming the file: the start's checks end
// first, so that no read of theirs keeps the log busy; then the clean stop
// is recorded (database_checks.hpp).
void checkpoint_database(const shell::AppHandle& app) {
    auto* checks = app.try_state<DatabaseChecks>();
    if (checks != nullptr) checks->stop();
    const auto* db_path = app.try_state<command::DbPath>();
    std::error_code ec;
    if (db_path == nullptr || !std::filesystem::exists(db_path->path, ec)) return;
    const auto done = db::checkpoint(db_path->path);
    if (!done)
        boot::log_line(
            fmt::format("[db] could not checkpoint the journal before exit: {}", done.error()));
    if (checks != nullptr) checks->record_clean_stop(done.has_value());
}

}  // namespace

std::unique_ptr<platform::KeyGrabber> display_keys(platform::KeyEventSink sink,
                                                   platform::KeysChangedSink changed) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    auto grabber =
        platform::make_x11_key_grabber(std::nullopt, std::move(sink), std::move(changed));
    if (!grabber) {
        boot::log_line(
            fmt::format("[hotkeys] global shortcuts stay inside Kyv: {}", grabber.error()));
        return nullptr;
    }
    return std::move(*grabber);
}

void register_display_keys_again(const shell::AppHandle& app) {
    const auto* db_path = app.try_state<command::DbPath>();
    if (db_path == nullptr) return;
    const auto before = hotkeys::registrar::last_outcomes(app);
    const auto outcomes = hotkeys::registrar::register_all(app, db_path->path);
    if (outcomes == before) return;
    for (const auto& outcome : outcomes)
        boot::log_line(fmt::format("[hotkeys] {}", outcome.debug()));
}

RunParts default_parts() {
    RunParts parts;
    parts.claim_data_folder = claim_data_folder;
    // Its result (the log path, or none) is not needed here.
    parts.open_startup_log = [] { (void)boot::init_startup_log(util::kVersion); };
    parts.build_config = app_config;
    parts.dispatch = dispatch_command;
    parts.setup = setup;
    parts.on_shortcut = hotkeys::registrar::on_shortcut;
    parts.system_keys = display_keys;
    parts.on_system_keys = register_display_keys_again;
    parts.start_gateway = start_gateway;
    parts.start_deferred = start_deferred;
    return parts;
}

void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void run_with(RunParts parts) {
    util::set_current_thread_name("main");
    util::set_allocator_policy();
    util::install_terminate_handler();
    platform::raise_descriptor_limit();
    ConfigThread config_thread(parts.build_config);
    platform::log(platform::LogLevel::Info,
                  fmt::format("Kyv {} starting ({} {}, pid {})", util::kVersion, platform::kOsName,
                              platform::kArchName, ::getpid()));
    if (parts.claim_data_folder) parts.claim_data_folder();
    // The start-up log (and with it the panic hook).
    if (parts.open_startup_log) parts.open_startup_log();
    install_runtime_log_panic_hook();
    // The shell with its plugins, command handler and setup hook.
    shell::Builder builder;
    builder.plugin(updater_plugin())
        .plugin(shell::OpenerPlugin{})
        .plugin(shell::GlobalShortcutPlugin{std::move(parts.on_shortcut),
                                            std::move(parts.system_keys),
                                            std::move(parts.on_system_keys)})
        .invoke_handler(std::move(parts.dispatch))
        .setup(std::move(parts.setup));
    // The configuration.
    shell::AppConfig config = config_thread.take();
    // The event loop, until the application exits; the gateway makes the
    // commands reachable meanwhile.
    auto app = builder.build(std::move(config));
    if (!app)
        util::panic(
            fmt::format("the application shell's runtime stopped unexpectedly: {}", app.error()));
    // The gateway starts as the loop's first task: by then the loop handles
    // SIGTERM and SIGINT, so a client that found the gateway file may also
    // end the application with them.
    // The work the first answer does not wait for follows it.
    std::optional<shell::Gateway> gateway;
    if (parts.start_gateway || parts.start_deferred) {
        app->handle().post([&gateway, &parts, handle = app->handle()] {
            if (parts.start_gateway) gateway.emplace(parts.start_gateway(handle));
            if (parts.start_deferred) parts.start_deferred(handle);
        });
    }
    const int code = app->run();
    gateway.reset();
    checkpoint_database(app->handle());
    // A restart stops as an exit does: the caller that asked for it had its
    // answer, and the journal is in the file before the new program opens it.
    // A program that does not start after all leaves Kyv as it was.
    if (const auto* image = app->restart_target()) {
        shell::restart_program(*image, [image](std::string_view why) {
            boot::log_line(
                fmt::format("[update] Kyv could not start {} ({}), so it starts again as it was",
                            platform::path_text(image->program), why));
        });
    }
    platform::log(code == 0 ? platform::LogLevel::Info : platform::LogLevel::Error,
                  fmt::format("stopped (exit code {})", code));
    exit_process(code);
}

shell::Gateway start_gateway(const shell::AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) util::panic("could not resolve the application data directory");
    if (auto made = platform::create_folders(*dir); !made)
        util::panic(fmt::format("could not start the IPC gateway: {}", made.error()));
    auto gateway = shell::Gateway::start(app, *dir, gateway_options());
    if (!gateway) {
        // A full disk refuses the gateway file: the operator's to mend, no crash.
        if (platform::disk_nearly_full(*dir)) stop_on_unwritable_folder(*dir, gateway.error());
        util::panic(fmt::format("could not start the IPC gateway: {}", gateway.error()));
    }
    // The page address carries the token in its fragment: it is for the
    // operator's eyes and browser only, and goes to no log.
    fmt::print("[gateway] listening on {}\n[gateway] open {}\n", gateway->info().origin(),
               gateway->info().page_url());
    std::fflush(stdout);
    platform::log(platform::LogLevel::Info,
                  fmt::format("ready: the gateway listens on {}", gateway->info().origin()));
    return std::move(*gateway);
}

void run() {
    run_with(default_parts());
}

}  // namespace kyv::app
