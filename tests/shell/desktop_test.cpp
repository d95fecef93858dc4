// Windows, tray icons, global shortcuts, signals and the opener of the
// headless shell, driven in-process as a user would drive a desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures/build_paths.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"

namespace kyv::shell {
namespace {

// Drives the headless shell as a user would and checks what windows, tray, shortcuts, signals and
// links do in return. Most tests build an app with a visible "main" and a hidden "overlay" window,
// attach handlers that append lines to one shared log, act, and compare the log in order.
// make_desktop_app empties that log, so it has to come before the actions a test wants to see.
// Window events caused on the test's own thread are logged at once, while those from another
// thread wait for poll. Tests that raise signals or change the environment do so in a child
// process.
std::vector<std::string> g_log;  // events seen by the handlers of one test

// Focus is asked for together with visibility, so "main" starts focused and "overlay" does not.
// Both start at 10,20, which matters to tests that expect a move event.
WindowConfig window(std::string label, bool visible) {
    WindowConfig w;
    w.label = std::move(label);
    w.visible = visible;
    w.focused = visible;
    w.size = {400, 300};
    w.position = Position{10, 20};
    return w;
}

// The log is emptied after the build, so neither an earlier test nor the creation of the windows
// leaves lines in it.
App make_desktop_app(std::vector<Plugin> plugins = {}) {
    AppConfig c;
    c.identifier = "com.vemar.kyv-agent";
    c.windows = {window("main", true), window("overlay", false)};
    Builder b;
    for (auto& p : plugins) b.plugin(std::move(p));
    auto app = b.build(c);
    EXPECT_TRUE(app.has_value());
    g_log.clear();
    return std::move(*app);
}

std::string kind_name(WindowEventKind k) {
    switch (k) {
        case WindowEventKind::CloseRequested:
            return "close-requested";
        case WindowEventKind::Moved:
            return "moved";
        case WindowEventKind::Resized:
            return "resized";
        case WindowEventKind::Focused:
            return "focused";
        case WindowEventKind::Destroyed:
            return "destroyed";
    }
    return "?";
}

// Window is a handle: the copy taken here registers on the same window, so later actions through
// the caller's handle reach this recorder. The label is copied into the handler, which therefore
// needs no window to name its line.
void record_events(Window w) {
    w.on_window_event([label = w.label()](const WindowEvent& e) {
        std::string line = label + " " + kind_name(e.kind());
        // Moves and focus changes add their values, as in "overlay moved 40,40" or "main focused
        // out"; the other kinds log only their name.
        if (e.kind() == WindowEventKind::Moved)
            line += " " + std::to_string(e.position().x) + "," + std::to_string(e.position().y);
        if (e.kind() == WindowEventKind::Focused) line += e.focused() ? " in" : " out";
        g_log.push_back(line);
    });
}

TEST(Window, CloseRequestDestroysUnlessAHandlerPreventsIt) {
    App app = make_desktop_app();
    Window main = *app.handle().get_window("main");
    Window overlay = *app.handle().get_window("overlay");
    record_events(main);
    record_events(overlay);
    // Added after the recorder, so the log holds the close request before the focus loss that hide
    // causes. Preventing the close is what keeps the window alive; hiding alone would not.
    main.on_window_event([main](const WindowEvent& e) mutable {
        if (e.kind() != WindowEventKind::CloseRequested) return;
        e.prevent_close();
        (void)main.hide();
    });
    main.request_close();
    EXPECT_FALSE(main.is_destroyed());
    EXPECT_FALSE(main.is_visible());
    overlay.request_close();
    EXPECT_TRUE(overlay.is_destroyed());
    EXPECT_FALSE(app.handle().get_window("overlay"));
    // The handle outlives its window: after the destruction, calls on it return an error that
    // names the label.
    EXPECT_EQ(overlay.show().error(), "window \"overlay\" is closed");
    // The overlay was hidden and unfocused, so no "focused out" line comes before its destruction.
    EXPECT_EQ(g_log, (std::vector<std::string>{"main close-requested", "main focused out",
                                               "overlay close-requested", "overlay destroyed"}));
}

TEST(Window, EventsFromOtherThreadsArriveOnTheLoop) {
    App app = make_desktop_app();
    Window overlay = *app.handle().get_window("overlay");
    record_events(overlay);
    // The thread is joined before the log is read, so the test and the thread never touch it
    // together. The first call moves the window from 10,20 to 40,40.
    std::thread([overlay]() mutable {
        ASSERT_TRUE(overlay.set_position({40, 40}));
        ASSERT_TRUE(overlay.set_position({40, 40}));  // no move, no event
    }).join();
    // The move was queued, not delivered on the calling thread; the handler runs only once poll
    // takes the event.
    EXPECT_TRUE(g_log.empty());
    while (app.poll() > 0) {
    }
    EXPECT_EQ(g_log, (std::vector<std::string>{"overlay moved 40,40"}));
    EXPECT_EQ(*overlay.outer_position(), (Position{40, 40}));
}

TEST(Window, FocusIsHeldByOneVisibleFocusableWindow) {
    App app = make_desktop_app();
    Window main = *app.handle().get_window("main");
    Window overlay = *app.handle().get_window("overlay");
    ASSERT_TRUE(main.is_focused());
    // Asking for focus succeeds even where the window cannot take it, so the result says nothing
    // about who holds it; is_focused has to be asked.
    ASSERT_TRUE(overlay.set_focus());
    EXPECT_FALSE(overlay.is_focused()) << "hidden windows take no focus";
    ASSERT_TRUE(overlay.show());
    ASSERT_TRUE(overlay.set_focus());
    EXPECT_TRUE(overlay.is_focused());
    EXPECT_FALSE(main.is_focused());
    // Taking away the ability to hold focus also drops the focus already held.
    ASSERT_TRUE(overlay.set_focusable(false));
    EXPECT_FALSE(overlay.is_focused());
    ASSERT_TRUE(main.minimize());
    ASSERT_TRUE(main.set_focus());
    EXPECT_FALSE(main.is_focused()) << "minimised windows take no focus";
    ASSERT_TRUE(main.unminimize());
    ASSERT_TRUE(main.set_focus());
    EXPECT_TRUE(main.is_focused());
}

TEST(Window, CurrentMonitorHoldsTheTopLeftCorner) {
    App app = make_desktop_app();
    AppHandle h = app.handle();
    // The left monitor covers x 0 to 1919 and y 0 to 1079, the right one x 1920 to 4479 and y 0 to
    // 1439. The far edges are exclusive, so x 1920 belongs to the right one alone and y 1440 lies
    // below both.
    h.set_monitors({{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 1.0}});
    Window w = *h.get_window("overlay");
    struct Case {
        Position at;
        std::string monitor;
    } cases[] = {{{0, 0}, "left"},
                 {{1919, 1079}, "left"},
                 {{1920, 0}, "right"},
                 {{-1, 5}, "none"},
                 {{1920, 1440}, "none"}};
    // Only the corner counts, not the overlap: at 1919,1079 nearly all of the 400x300 window is
    // outside "left", yet it is the answer, while at -1,5 most of the window covers "left" and
    // there is none.
    for (const auto& c : cases) {
        ASSERT_TRUE(w.set_position(c.at));
        auto m = w.current_monitor();
        // Two layers are unpacked: the call itself must succeed, and the value inside may still be
        // empty when no monitor holds the corner.
        ASSERT_TRUE(m);
        EXPECT_EQ(*m ? (*m)->name : "none", c.monitor) << c.at.x << "," << c.at.y;
    }
}

// A valid spec that tests can spoil in one place: four bytes for the single pixel, an enabled item
// "a", a disabled item "b", and no menu on left click.
TrayIconSpec tray_spec() {
    TrayIconSpec spec;
    spec.icon = Icon{1, 1, {1, 2, 3, 4}};
    spec.tooltip = "tip";
    spec.menu = *Menu::with_items(
        {*MenuItem::create("a", "A"), *MenuItem::create("b", "B", MenuItem::State::Disabled)});
    spec.menu_on_left_click = false;
    spec.on_menu_event = [](const AppHandle&, const MenuEvent& e) {
        g_log.push_back("menu " + e.id);
    };
    spec.on_tray_icon_event = [](const AppHandle&, const TrayIconEvent& e) {
        // The enum values are logged as numbers, so the expected lines depend on the order of the
        // enumerators: a left press gives "icon 0 0 1" and a right release "icon 0 1 0".
        g_log.push_back(
            fmt::format("icon {} {} {}", int(e.kind), int(e.button), int(e.button_state)));
    };
    return spec;
}

TEST(Tray, RefusesMalformedParts) {
    App app = make_desktop_app();
    EXPECT_EQ(MenuItem::create("", "x").error(), "a menu item needs an id");
    EXPECT_EQ(MenuItem::create("x", "").error(), "menu item \"x\" needs a text");
    EXPECT_EQ(Menu::with_items({*MenuItem::create("x", "1"), *MenuItem::create("x", "2")}).error(),
              "menu item id \"x\" is used twice");
    auto spec = tray_spec();
    // One pixel needs four bytes, so dropping one leaves the 3 that the error reports.
    spec.icon.rgba.pop_back();
    EXPECT_EQ(app.handle().add_tray(spec).error(),
              "the tray icon image of 1x1 pixels holds 3 bytes");
    // This succeeds after the refused spec, so a refusal leaves no icon behind that would occupy
    // the id. The spec sets no id, and the second attempt shows that it falls back to "main".
    ASSERT_TRUE(app.handle().add_tray(tray_spec()));
    EXPECT_EQ(app.handle().add_tray(tray_spec()).error(),
              "a tray icon with id \"main\" exists already");
}

TEST(Tray, ClicksAndMenuChoicesReachTheHandlers) {
    App app = make_desktop_app();
    TrayIcon tray = *app.handle().add_tray(tray_spec());
    tray.click(MouseButton::Left, MouseButtonState::Down);
    tray.click(MouseButton::Left, MouseButtonState::Up);
    EXPECT_EQ(tray.menu_open_count(), 0) << "menu-on-left-click is off";
    tray.click(MouseButton::Right, MouseButtonState::Up);
    EXPECT_EQ(tray.menu_open_count(), 1);
    // Only the kind is given, so button and state keep their defaults and are logged as zeros.
    tray.send({TrayIconEventKind::Enter});
    ASSERT_TRUE(tray.choose("a"));
    // A disabled item is refused with the same text as one that does not exist, and neither
    // reaches the menu handler.
    EXPECT_EQ(tray.choose("b").error(), "the tray menu has no item \"b\"");
    EXPECT_EQ(tray.choose("zz").error(), "the tray menu has no item \"zz\"");
    EXPECT_EQ(g_log, (std::vector<std::string>{"icon 0 0 1", "icon 0 0 0", "icon 0 1 0",
                                               "icon 2 0 0", "menu a"}));
    EXPECT_EQ(app.handle().tray_by_id("main")->tooltip(), "tip");
}

TEST(GlobalShortcut, ParsesCombosToCanonicalText) {
    // The last part must be the key and all parts before it modifiers. Case and aliases are
    // settled before the checks, so "CTRL+ctrl+K" counts as a repeat, and modifiers come out in a
    // fixed order whatever order they were typed in. Errors quote the text as typed.
    struct Case {
        std::string text, want;
    } cases[] = {
        {"ctrl+shift+space", "CTRL+SHIFT+SPACE"},
        {"Shift+Control+k", "CTRL+SHIFT+K"},
        {"super+alt+F12", "ALT+SUPER+F12"},
        {"CMD+esc", "SUPER+ESCAPE"},
        {"7", "7"},
        {"CTRL+F25", "error: shortcut \"CTRL+F25\" names an unknown key \"F25\""},
        {"CTRL+F0", "error: shortcut \"CTRL+F0\" names an unknown key \"F0\""},
        {"CTRL+SHIFT", "error: shortcut \"CTRL+SHIFT\" has no key after its modifiers"},
        {"CTRL++K", "error: shortcut \"CTRL++K\" has an empty part"},
        {"", "error: shortcut \"\" has an empty part"},
        {"K+CTRL", "error: shortcut \"K+CTRL\" has \"K\" where a modifier belongs"},
        {"CTRL+ctrl+K", "error: shortcut \"CTRL+ctrl+K\" repeats the modifier CTRL"},
        {"CTRL+Ä", "error: shortcut \"CTRL+Ä\" names an unknown key \"Ä\""},
    };
    for (const auto& c : cases) {
        auto s = parse_shortcut(c.text);
        EXPECT_EQ(s ? s->to_string() : "error: " + s.error(), c.want) << c.text;
    }
}

TEST(GlobalShortcut, PressesOfRegisteredShortcutsReachTheOneHandler) {
    GlobalShortcutPlugin plugin{[](const AppHandle&, const Shortcut& s, ShortcutState st) {
        g_log.push_back(s.to_string() + (st == ShortcutState::Pressed ? " pressed" : " released"));
    }};
    App app = make_desktop_app({plugin});
    GlobalShortcuts* keys = app.handle().global_shortcuts();
    ASSERT_NE(keys, nullptr);
    Shortcut a = *parse_shortcut("CTRL+SHIFT+SPACE");
    Shortcut b = *parse_shortcut("ALT+O");
    ASSERT_TRUE(keys->register_shortcut(a));
    EXPECT_EQ(keys->register_shortcut(a).error(), "CTRL+SHIFT+SPACE is registered already");
    // Plays another program that owns the combination, so that registering it fails for a
    // different reason than a repeat does.
    keys->hold_elsewhere(b);
    EXPECT_EQ(keys->register_shortcut(b).error(), "ALT+O is held by another program");
    // One press sends the handler both a pressed and a released event, which is why a single
    // success accounts for the two log lines. Presses of combinations not registered here return
    // false and log nothing.
    EXPECT_TRUE(keys->press(a));
    EXPECT_FALSE(keys->press(b));
    keys->unregister_all();
    EXPECT_FALSE(keys->press(a));
    EXPECT_EQ(keys->unregister(a).error(), "CTRL+SHIFT+SPACE is not registered");
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"CTRL+SHIFT+SPACE pressed", "CTRL+SHIFT+SPACE released"}));
}

TEST(GlobalShortcut, AbsentWithoutThePlugin) {
    App app = make_desktop_app();
    // Without the plugin the handle gives null, so callers have to check before using it.
    EXPECT_EQ(app.handle().global_shortcuts(), nullptr);
}

// The loop ends with exit code 0 on SIGTERM and SIGINT, as the tray's quit
// does. Run in a child: the default action of the signal would kill it.
TEST(EventLoopDeathTest, TerminationSignalsExitWithZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        // The signal is sent from a posted task, so it arrives while run is under way. _Exit ends
        // the child at once with 0 only if both the result of run and the stored exit code are 0.
        EXPECT_EXIT(
            {
                App app = make_desktop_app();
                app.handle().post([sig] { ::kill(::getpid(), sig); });
                int code = app.run();
                std::_Exit(code == 0 && app.exit_code() == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << sig;
    }
}

TEST(Opener, RefusesLinksOtherThanWebAndMail) {
    OpenerPlugin opener;
    // The program cannot be started, so the error text tells which step refused: these links fail
    // at the scheme check, before any start is tried, and the https link below passes it and fails
    // at the start.
    opener.program = "/nonexistent/program";
    for (std::string url :
         {"file:///etc/passwd", "--help", "javascript:alert(1)", "smb://host/share", ""})
        EXPECT_EQ(opener.open_url(url).error(),
                  "only http, https and mailto links are opened, not \"" + url + "\"");
    EXPECT_EQ(opener.open_url("https://example.org").error(),
              "could not start /nonexistent/program: No such file or directory");
}

TEST(OpenerDeathTest, HandsTheLinkToTheDesktopProgram) {
    // The child changes its environment and has its own temp folder.
    EXPECT_EXIT(
        {
            int rc = 1;
            {
                testing::TempDir dir;
                auto record = dir / "args";
                ::setenv("KYV_RECORD_ARGS_TO", record.c_str(), 1);
                OpenerPlugin opener;
                opener.program = std::string(kyv::testing::fake_bin_dir()) + "/record_args";
                if (opener.open_url("HTTPS://example.org/a b?c=1")) {
                    // The program runs on its own; wait for its record.
                    testing::wait_until([&] { return !testing::read_file(record).empty(); },
                                        "the opened program's record");
                    // The scheme is matched without regard to case, but the link is handed over as
                    // typed. The space does not split it, so the record is one line.
                    rc = testing::read_file(record) == "HTTPS://example.org/a b?c=1\n" ? 0 : 1;
                }
            }
            std::_Exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Restart, RunsTheSameProgramWithTheSameArgumentsAndNoExtraDescriptors) {
    testing::TempDir dir;
    std::string out = (dir / "out").string();
    std::string probe = std::string(kyv::testing::fake_bin_dir()) + "/restart_probe";
    // An argument with a space and an empty one would be split or lost if the restart joined them
    // into one command line. The pointers refer into `probe` and `out`, which must stay unchanged
    // until the spawn.
    std::vector<char*> argv{probe.data(), out.data(), const_cast<char*>("a b"),
                            const_cast<char*>(""), nullptr};
    std::vector<char*> envp{nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so 0 means success.
    ASSERT_EQ(::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const int status = testing::wait_for_exit(pid, "the restarted program to end");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The empty argument keeps its place as the gap between the two bars.
    EXPECT_EQ(testing::read_file(dir / "out"), "a b||descriptor closed\n");
}

}  // namespace
}  // namespace kyv::shell
