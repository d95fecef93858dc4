// The tray and the main window's close behaviour, on the real embedded
// configuration, driven through the shell as the user would.
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/tray.hpp"
#include "overlay/state.hpp"
#include "shell/app.hpp"

namespace kyv::app {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEventKind;

// Builds the shell from the embedded configuration, or from an altered copy when a test passes
// one. Each test and each table case owns a fresh app, so window and tray state cannot carry over.
shell::App build(shell::AppConfig config = app_config()) {
    auto app = shell::Builder().build(std::move(config));
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
}

// Looks the window up again on each call. It dereferences the result, so call it only while main
// exists; tests in which main may be gone ask get_window themselves.
shell::Window main_window(const shell::App& app) {
    return *app.handle().get_window("main");
}

// "visible focused minimized destroyed" of main, as 0/1 digits.
std::string main_state(const shell::App& app) {
    // One snapshot feeds all four digits, so they describe the same moment. For example "0010" is
    // hidden, unfocused, minimised and still alive.
    auto s = main_window(app).snapshot();
    return fmt::format("{}{}{}{}", int(s.config.visible), int(s.config.focused), int(s.minimized),
                       int(s.destroyed));
}

TEST(Tray, EntriesIconAndTooltip) {
    shell::App app = build();
    ASSERT_TRUE(build_tray(app.handle()));
    auto tray = app.handle().tray_by_id("main");
    ASSERT_TRUE(tray);
    // Flattened into one string, so that a single comparison covers ids, texts, order and enabled
    // state; a disabled item would end in " off;" instead of ";".
    std::string menu;
    for (const auto& item : tray->menu().items)
        menu += item.id + "=" + item.text +
                (item.state == shell::MenuItem::State::Enabled ? ";" : " off;");
    EXPECT_EQ(menu, "kyv-tray-open=Open Kyv;kyv-tray-overlay=Show Overlay;kyv-tray-quit=Quit Kyv;");
    EXPECT_EQ(tray->tooltip(), "Kyv");
    EXPECT_EQ(tray->icon(), *app_config().default_window_icon);
    EXPECT_FALSE(tray->menu_on_left_click());
}

TEST(Tray, LeftReleaseBringsMainBackOtherEventsDoNothing) {
    struct Case {
        shell::TrayIconEvent event;
        std::string want;  // main's state after the event, from hidden and minimised
    } cases[] = {
        {{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up}, "1100"},
        {{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down}, "0010"},
        {{TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up}, "0010"},
        {{TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up}, "0010"},
        {{TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, "0010"},
        {{TrayIconEventKind::Enter}, "0010"},
        {{TrayIconEventKind::Move}, "0010"},
        {{TrayIconEventKind::Leave}, "0010"},
    };
    for (const auto& c : cases) {
        shell::App app = build();
        ASSERT_TRUE(build_tray(app.handle()));
        // Minimised and hidden, main reads "0010". Reaching "1100" then takes restoring, showing
        // and focusing, so a handler that skips one of the three is caught.
        ASSERT_TRUE(main_window(app).minimize());
        ASSERT_TRUE(main_window(app).hide());
        auto tray = *app.handle().tray_by_id("main");
        tray.send(c.event);
        EXPECT_EQ(main_state(app), c.want) << int(c.event.kind) << " " << int(c.event.button);
        // Only a right-button release opens the menu (menu-on-left-click is off).
        bool right_up =
            c.event.kind == TrayIconEventKind::Click && c.event.button == MouseButton::Right;
        EXPECT_EQ(tray.menu_open_count(), right_up ? 1 : 0);
    }
}

TEST(Tray, ClosingMainHidesItAndOpenKyvShowsItAgain) {
    shell::App app = build();
    ASSERT_TRUE(build_tray(app.handle()));
    // A close request passes through the behaviour build_tray attached, which hides main instead
    // of destroying it: the last digit stays 0 and the lookup still finds the window.
    main_window(app).request_close();
    EXPECT_EQ(main_state(app), "0000");
    EXPECT_TRUE(app.handle().get_window("main"));
    ASSERT_TRUE(app.handle().tray_by_id("main")->choose(kTrayOpenId));
    EXPECT_EQ(main_state(app), "1100");
    EXPECT_FALSE(app.exit_code());
}

TEST(Tray, WithoutIconNoTrayAndClosingMainClosesIt) {
    auto config = app_config();
    config.default_window_icon.reset();
    shell::App app = build(config);
    EXPECT_EQ(build_tray(app.handle()).error(), "no default window icon configured");
    EXPECT_FALSE(app.handle().tray_by_id("main"));
    // build_tray returned without attaching the close behaviour, so this request destroys the
    // window. Hiding it would leave no tray to bring it back from.
    main_window(app).request_close();
    EXPECT_FALSE(app.handle().get_window("main"));
}

TEST(Tray, WithoutMainTheTrayStaysAndOpenDoesNothing) {
    auto config = app_config();
    // Relies on main being the first entry of the configured window list.
    config.windows.erase(config.windows.begin());
    shell::App app = build(config);
    // An error here does not mean that there is no tray: it is made even when main is absent, and
    // it stays.
    EXPECT_EQ(build_tray(app.handle()).error(), "no \"main\" window to attach close behavior to");
    auto tray = app.handle().tray_by_id("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(
        show_main_window(app.handle()).error(),
        "no \"main\" window -- check the window list of app::app_config (src/app/app_config.cpp)");
    ASSERT_TRUE(tray->choose(kTrayOpenId));
    tray->click(MouseButton::Left, MouseButtonState::Up);
    EXPECT_FALSE(app.exit_code());
}

TEST(Tray, QuitEndsTheLoopWithZeroFromAnyWindowState) {
    for (int hide_main : {0, 1}) {
        shell::App app = build();
        ASSERT_TRUE(build_tray(app.handle()));
        if (hide_main) main_window(app).request_close();
        // Queued before run(), so the choice is handled inside the loop and ends it.
        app.handle().post([h = app.handle()] { (void)h.tray_by_id("main")->choose(kTrayQuitId); });
        EXPECT_EQ(app.run(), 0);
        EXPECT_EQ(app.exit_code(), 0);
    }
}

TEST(Tray, ShowOverlaySwitchesTheOverlayOnOnceItsStateIsThere) {
    shell::App app = build();
    ASSERT_TRUE(build_tray(app.handle()));
    auto tray = *app.handle().tray_by_id("main");
    auto overlay_window = *app.handle().get_window("overlay");
    ASSERT_TRUE(tray.choose(kTrayOverlayId));  // before the setup hook registered the state
    EXPECT_FALSE(overlay_window.is_visible());

    // The handler looks the state up when the entry is chosen, not when the tray is built, so the
    // same tray starts working once the state is managed.
    app.handle().manage(overlay::OverlayState{});
    ASSERT_TRUE(tray.choose(kTrayOverlayId));
    EXPECT_TRUE(overlay_window.is_visible());
    EXPECT_EQ(app.handle().try_state<overlay::OverlayState>()->mode(),
              overlay::OverlayMode::Overlay);
}

TEST(Tray, UnknownMenuIdsDoNothing) {
    shell::App app = build();
    ASSERT_TRUE(build_tray(app.handle()));
    ASSERT_TRUE(main_window(app).hide());
    // Called directly, because the menu has no item with these ids for choose() to pick. Main is
    // hidden, so an id wrongly taken for "open" would show as "1100".
    on_tray_menu(app.handle(), {"kyv-tray-other"});
    on_tray_menu(app.handle(), {""});
    EXPECT_EQ(main_state(app), "0000");
    EXPECT_FALSE(app.exit_code());
}

}  // namespace
}  // namespace kyv::app
