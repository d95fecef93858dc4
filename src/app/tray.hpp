// The tray and the main window's close behaviour. The tray menu brings the
// main window back ("Open Kyv"), switches the overlay on ("Show Overlay") and
// ends the application ("Quit Kyv", exit code 0); a left-button release on
// the icon brings the main window back too. Once the tray is installed,
// closing the main window only hides it.
//
// Everything here runs on the event-loop thread: `build_tray` from the setup
// hook, the handlers as the shell delivers tray events.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/tray.hpp"
#include "util/result.hpp"

namespace kyv::app {

inline constexpr std::string_view kTrayOpenId = "kyv-tray-open";
inline constexpr std::string_view kTrayOverlayId = "kyv-tray-overlay";
inline constexpr std::string_view kTrayQuitId = "kyv-tray-quit";
inline constexpr std::string_view kTrayOpenText = "Open Kyv";
inline constexpr std::string_view kTrayOverlayText = "Show Overlay";
inline constexpr std::string_view kTrayQuitText = "Quit Kyv";
inline constexpr std::string_view kTrayTooltip = "Kyv";

inline constexpr std::string_view kNoIconText = "no default window icon configured";
inline constexpr std::string_view kNoMainForCloseText =
    "no \"main\" window to attach close behavior to";
inline constexpr std::string_view kNoMainToShowText =
    "no \"main\" window -- check the window list of app::app_config (src/app/app_config.cpp)";

// Builds the menu and the tray icon, then makes a close request of "main"
// hide it. The first failure returns its text; a missing "main" leaves the
// tray installed.
Result<void> build_tray(const shell::AppHandle& app);

// The tray menu's handler, by the chosen item's id; other ids do nothing.
void on_tray_menu(const shell::AppHandle& app, const shell::MenuEvent& event);

// The tray icon's mouse handler: a left-button release shows the main
// window; every other event is ignored.
void on_tray_icon(const shell::AppHandle& app, const shell::TrayIconEvent& event);

// Shows, unminimises and focuses "main". Fails when there is no "main" or it
// cannot be shown; unminimise and focus failures are ignored.
Result<void> show_main_window(const shell::AppHandle& app);

// What "Show Overlay" does: switch the overlay to the mode overlay as the
// operator's own request, when the overlay's state is registered. The
// overlay module provides it (tray_overlay.cpp).
void show_overlay_from_tray(const shell::AppHandle& app);

}  // namespace kyv::app
