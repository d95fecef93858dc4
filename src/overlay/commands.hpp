// Switching the overlay window among its modes.
//
// A switch (`overlay_set_mode`) reads the current mode, refuses an
// `interactive` that the operator did not ask for while a game runs
// (`gameMode`), saves or restores the window's geometry around
// `transparentScreen` (where the window covers its monitor), applies the new
// mode's window flags, announces "kyv://overlay-mode" {mode} to every window
// and only then stores the mode. It is not atomic as a whole: of two
// overlapping switches the later store wins.
//
// Errors are the texts below or the shell's own text of a window operation
// that failed; a flag that cannot be applied leaves the mode unchanged and
// sends no event, while geometry already moved stays moved. Geometry reads and
// moves, focus and the event never fail a switch.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "overlay/state.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kOverlayModeEvent = "kyv://overlay-mode";
inline constexpr std::string_view kGameModeRefusal =
    "Game Mode is active. Kyv will not take input on its own initiative while a game is running "
    "-- ask directly if you want to interact with it right now.";
inline constexpr std::string_view kMissingOverlayWindow =
    "no \"overlay\" window -- check the window list of app::app_config (src/app/app_config.cpp)";

// Where the overlay goes when it leaves `transparentScreen` with nothing saved.
inline constexpr SavedGeometry kFallbackGeometry{40, 40, 360, 140};

struct OverlayModeReply {
    OverlayMode mode = OverlayMode::Normal;
    OverlayWindowProperties properties;
};
void to_json(nlohmann::ordered_json& out, const OverlayModeReply& reply);

}  // namespace kyv::overlay

namespace kyv::overlay::commands {

OverlayMode overlay_mode(OverlayState& state);

Result<OverlayModeReply> overlay_set_mode(shell::AppHandle app, OverlayState& state,
                                          OverlayMode mode, bool operator_initiated);

}  // namespace kyv::overlay::commands
