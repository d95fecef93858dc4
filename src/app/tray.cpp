/*
 * Installs the tray and routes its events. The menu and icon handlers both bring the window back
 * through show_main_window, which undoes the hiding that build_tray attaches to the close request.
 */
#include "app/tray.hpp"

#include "platform/log.hpp"

namespace kyv::app {

Result<void> build_tray(const shell::AppHandle& app) {
    auto open = TRY(shell::MenuItem::create(std::string(kTrayOpenId), std::string(kTrayOpenText)));
    auto overlay =
        TRY(shell::MenuItem::create(std::string(kTrayOverlayId), std::string(kTrayOverlayText)));
    auto quit = TRY(shell::MenuItem::create(std::string(kTrayQuitId), std::string(kTrayQuitText)));
    auto menu = TRY(shell::Menu::with_items({open, overlay, quit}));

    const auto& icon = app.default_window_icon();
    // Checked before add_tray, so a missing icon leaves nothing installed.
    if (!icon) return fail(std::string(kNoIconText));

    shell::TrayIconSpec spec;
    spec.icon = *icon;
    spec.tooltip = kTrayTooltip;
    spec.menu = std::move(menu);
    // The left button belongs to on_tray_icon, which shows the window instead.
    spec.menu_on_left_click = false;
    spec.on_menu_event = on_tray_menu;
    spec.on_tray_icon_event = on_tray_icon;
    TRY(app.add_tray(std::move(spec)));

    // Attached last: if a step above fails, closing keeps its usual effect, and the window is not
    // hidden with no tray to bring it back.
    auto main = app.get_window("main");
    if (!main) return fail(std::string(kNoMainForCloseText));
    // The handler outlives this call, so it holds its own copy of the window handle.
    main->on_window_event([window = *main](const shell::WindowEvent& event) mutable {
        if (event.kind() != shell::WindowEventKind::CloseRequested) return;
        event.prevent_close();
        (void)window.hide();
    });
    return {};
}

void on_tray_menu(const shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id == kTrayOpenId) {
        (void)show_main_window(app);
    } else if (event.id == kTrayOverlayId) {
        show_overlay_from_tray(app);
    } else if (event.id == kTrayQuitId) {
        platform::log(platform::LogLevel::Info, "stopping: Quit chosen in the tray menu");
        app.exit(0);
    }
}

void on_tray_icon(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
    // Testing for Up makes one click act once, on release and not on press.
    if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
        event.button_state == shell::MouseButtonState::Up)
        (void)show_main_window(app);
}

Result<void> show_main_window(const shell::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) return fail(std::string(kNoMainToShowText));
    // Show comes first because the close handler may have hidden the window.
    TRY(main->show());
    (void)main->unminimize();
    (void)main->set_focus();
    return {};
}

}  // namespace kyv::app
