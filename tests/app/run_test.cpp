// The application's start: the embedded configuration as the shell creates
// it, and app::run's exits (run in child processes: it ends the process).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_config.hpp"
#include "app/run.hpp"
#include "app/tray.hpp"
#include "util/panic.hpp"

namespace kyv::app {
namespace {

std::string describe(const shell::WindowSnapshot& s) {
    // Position, size and focusable are read from the snapshot itself; the remaining values come
    // from the configuration it carries.
    const auto& c = s.config;
    // An unset limit prints as none, which keeps it distinct from a limit of 0x0.
    auto size = [](const std::optional<shell::Size>& z) {
        return z ? fmt::format("{}x{}", z->width, z->height) : std::string("none");
    };
    // The missing theme is tested first, because the optional may be dereferenced only when it
    // holds a value.
    std::string theme = !c.theme ? "none" : *c.theme == shell::Theme::Dark ? "dark" : "light";
    std::string bg = c.background_color
                         ? fmt::format("{},{},{},{}", c.background_color->r, c.background_color->g,
                                       c.background_color->b, c.background_color->a)
                         : "none";
    return fmt::format(
        "{} url={} title={} at={},{} size={}x{} min={} max={} center={} resizable={} "
        "maximizable={} "
        "minimizable={} closable={} visible={} focused={} focusable={} decorations={} shadow={} "
        "skip_taskbar={} transparent={} always_on_top={} theme={} bg={} drops={}",
        c.label, c.url, c.title, s.position.x, s.position.y, s.size.width, s.size.height,
        size(c.min_size), size(c.max_size), c.center, c.resizable, c.maximizable, c.minimizable,
        c.closable, c.visible, c.focused, s.focusable, c.decorations, c.shadow, c.skip_taskbar,
        c.transparent, c.always_on_top, theme, bg, c.drag_drop_enabled);
}

TEST(AppConfig, WindowsAtStart) {
    // The application is built but its loop is never run, so the snapshots show the windows as
    // they are created.
    auto app = shell::Builder().build(app_config());
    ASSERT_TRUE(app);
    std::vector<std::string> got;
    for (const auto& w : app->handle().windows()) got.push_back(describe(w.snapshot()));
    // The comparison covers order as well as content: main comes before overlay. Main's position
    // follows from centring: 410 + 1100/2 = 960 and 130 + 820/2 = 540, the middle of a 1920x1080
    // area. The overlay is not centred and keeps 40,40.
    EXPECT_EQ(
        got, (std::vector<std::string>{
                 "main url=index.html title=Kyv at=410,130 size=1100x820 min=360x560 max=none "
                 "center=true "
                 "resizable=true maximizable=true minimizable=true closable=true visible=true "
                 "focused=true "
                 "focusable=true decorations=true shadow=true skip_taskbar=false transparent=false "
                 "always_on_top=false theme=dark bg=3,2,3,255 drops=true",
                 "overlay url=index.html title=Kyv Overlay at=40,40 size=360x140 min=none max=none "
                 "center=false resizable=false maximizable=true minimizable=true closable=true "
                 "visible=false "
                 "focused=false focusable=true decorations=false shadow=false skip_taskbar=true "
                 "transparent=true always_on_top=true theme=none bg=none drops=true",
             }));
}

TEST(AppConfig, ProductFactsAndPolicy) {
    auto c = app_config();
    EXPECT_EQ(fmt::format("{} {} {}", c.product_name, c.version, c.identifier),
              "Kyv 0.8.1 com.vemar.kyv-agent");
    // The policy is a function of the gateway's origin, so it must be set before the next check
    // calls it.
    ASSERT_TRUE(c.content_security_policy);
    // The origin passed in must turn up in img-src and connect-src, and once more with the ws
    // scheme for sockets. The port is part of it, so a policy with a fixed port would fail.
    EXPECT_EQ(c.content_security_policy("http://127.0.0.1:40123"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' data: "
              "asset: http://127.0.0.1:40123; font-src 'self'; connect-src 'self' ipc: "
              "http://127.0.0.1:40123 "
              "ws://127.0.0.1:40123; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    ASSERT_TRUE(c.default_window_icon);
    auto u = updater_plugin();
    // Both lists are compared in order, and each endpoint lies under the origin at the same
    // position. A host changed in one list must be changed in the other.
    EXPECT_EQ(u.origins, (std::vector<std::string>{"https://updates.vemar.example",
                                                   "https://updates-mirror.vemar.example"}));
    EXPECT_EQ(u.endpoints,
              (std::vector<std::string>{"https://updates.vemar.example/kyv/latest.json",
                                        "https://updates-mirror.vemar.example/kyv/latest.json"}));
    // This checks the length alone, which catches a truncated or padded key but not a different
    // one of the same size.
    EXPECT_EQ(u.pubkey.size(), 152u);
    EXPECT_EQ(u.install_mode, "passive");
}

// The runtime log's lines on stderr, as a death test's pattern matches them:
// the time stamp and level, then `text` (a pattern too).
std::string run_log_line(std::string_view level, std::string_view text) {
    // fmt turns each doubled brace into a single one, so [0-9]{{4}} reaches the regex as [0-9]{4}.
    // `text` goes in unescaped: callers must escape literal parentheses themselves.
    return fmt::format("[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}} [0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}Z {} {}\n",
                       level, text);
}
// Version, architecture and process id are matched by shape, so the pattern survives a new version
// or another machine.
const std::string kRunStartLine =
    run_log_line("INFO", "Kyv [0-9.]+ starting \\(linux [a-z0-9_]+, pid [0-9]+\\)");

// Parts whose setup hook says on stderr that it ran, installs the tray and
// then does `then`. (Death tests re-run the test in a fresh process, so the
// child's word comes back through its stderr.)
RunParts parts_with_setup(std::function<void(const shell::AppHandle&)> then) {
    // Starting from the default parts keeps the real configuration and dispatcher, with just the
    // steps that a test must avoid or observe replaced.
    RunParts parts = default_parts();
    // Tests keep out of the home folder.
    parts.claim_data_folder = {};
    parts.open_startup_log = {};
    parts.start_gateway = {};
    // `then` is captured by value, since the hook runs after this function has returned.
    parts.setup = [then](const shell::AppHandle& app) -> Result<void> {
        // This line on stderr is the evidence that setup was reached; the patterns of the tests
        // where the configuration fails leave it out, so its appearance there would be a failure.
        std::fputs("setup ran\n", stderr);
        // The tray has to exist before `then` runs, because one of the callers looks it up by id
        // to choose Quit. If building it fails, TRY returns the error and `then` is skipped.
        TRY(build_tray(app));
        then(app);
        return {};
    };
    return parts;
}

TEST(RunDeathTest, ThrowingConfigurationBuildExits101BeforeTheLoop) {
    // The pattern is anchored at both ends, so it accounts for the child's whole stderr. Had the
    // start gone on to setup, app.exit(0) would have ended the child with 0 instead of 101.
    EXPECT_EXIT(
        {
            util::set_panic_hook(
                [](const util::PanicInfo&) {});  // stderr holds only run's own line
            RunParts parts = parts_with_setup([](const shell::AppHandle& app) { app.exit(0); });
            parts.build_config = []() -> shell::AppConfig {
                throw std::runtime_error("no assets");
            };
            run_with(std::move(parts));
        },
        ::testing::ExitedWithCode(101),
        "^" + kRunStartLine +
            run_log_line("ERROR", "panic in thread 'kyv-app-config' at [^\n]+: no assets") +
            "error: the generated application context panicked while it was being created: no "
            "assets\n$");
}

// The build runs while the data folder is claimed, before the start-up log
// and its panic hook exist; a build that threw is still reported through
// that hook, as a panic of the configuration's thread, after the start line.
TEST(RunDeathTest, ConfigurationBuildThatThrewEarlyIsReportedOnceTheStartupLogIsOpen) {
    // The silent hook set first would swallow a report made at the moment of the throw. The line
    // beginning "start-up log:" can therefore come only from the hook installed later, and the
    // anchored pattern allows it just once.
    EXPECT_EXIT(
        {
            util::set_panic_hook([](const util::PanicInfo&) {});
            static std::atomic<bool> thrown{false};
            RunParts parts = parts_with_setup([](const shell::AppHandle& app) { app.exit(0); });
            parts.build_config = []() -> shell::AppConfig {
                // The flag is raised before the throw, as nothing after the throw would run. It is
                // atomic because the build has its own thread while the folder hook polls it.
                thrown = true;
                throw std::runtime_error("no assets");
            };
            parts.claim_data_folder = [] {
                // The wait forces the order under test, with the build throwing while the folder
                // is still being claimed. The ten-second limit keeps the child from hanging if the
                // build is started only afterwards.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!thrown && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // On a timeout this extra line on stderr breaks the anchored pattern, so the test
                // fails with the reason in its output.
                if (!thrown)
                    std::fputs("the build had not run when the folder was claimed\n", stderr);
            };
            parts.open_startup_log = [] {
                // This stands in for the hook that the real start-up log installs. Its own prefix
                // tells its report apart from the ERROR line of the runtime log.
                util::set_panic_hook([](const util::PanicInfo& info) {
                    std::fputs(fmt::format("start-up log: panic in thread '{}': {}\n",
                                           info.thread_name, info.message)
                                   .c_str(),
                               stderr);
                });
            };
            run_with(std::move(parts));
        },
        ::testing::ExitedWithCode(101),
        "^" + kRunStartLine + "start-up log: panic in thread 'kyv-app-config': no assets\n" +
            run_log_line("ERROR", "panic in thread 'kyv-app-config' at [^\n]+: no assets") +
            "error: the generated application context panicked while it was being created: no "
            "assets\n$");
}

// Each stop is logged with its cause, then with the exit code.
TEST(RunDeathTest, QuitFromTheTrayAndTerminationSignalsExitWithZero) {
    // Each case pairs a way to end the application with the cause that the log must give for it.
    struct Ender {
        std::function<void(const shell::AppHandle&)> end;
        std::string_view cause;
    };
    const Ender enders[] = {
        {[](const shell::AppHandle& app) {
             // The choice is posted to the application rather than made inside the setup hook. The
             // handle is copied into the task, so it does not depend on the reference passed in.
             app.post([app] { (void)app.tray_by_id("main")->choose(kTrayQuitId); });
         },
         "Quit chosen in the tray menu"},
        {[](const shell::AppHandle& app) { app.post([] { ::kill(::getpid(), SIGTERM); }); },
         "SIGTERM received"},
        {[](const shell::AppHandle& app) { app.post([] { ::kill(::getpid(), SIGINT); }); },
         "SIGINT received"},
    };
    for (const Ender& e : enders) {
        // Every case gets a child process of its own, so the signals sent with getpid() hit that
        // child and not the test runner. The exact sequence is start, setup, cause, exit code.
        EXPECT_EXIT(run_with(parts_with_setup(e.end)), ::testing::ExitedWithCode(0),
                    "^" + kRunStartLine + "setup ran\n" +
                        run_log_line("INFO", fmt::format("stopping: {}", e.cause)) +
                        run_log_line("INFO", "stopped \\(exit code 0\\)") + "$");
    }
}

TEST(RunDeathTest, FailingShellPanics) {
    // EXPECT_DEATH accepts any end other than exit code 0, and this pattern is not anchored, so
    // log lines around the message do not matter.
    EXPECT_DEATH(
        {
            RunParts parts = default_parts();
            parts.claim_data_folder = {};
            parts.open_startup_log = {};
            parts.setup = [](const shell::AppHandle&) -> Result<void> {
                // The text of the failed setup must reappear after the fixed prefix of the panic
                // message, so the reason is not lost on the way out of run_with.
                return fail("no display");
            };
            run_with(std::move(parts));
        },
        "the application shell's runtime stopped unexpectedly: no display");
}

}  // namespace
}  // namespace kyv::app
