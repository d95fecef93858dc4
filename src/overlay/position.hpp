// Where the overlay window was left, kept across starts in the setting
// "overlay.position" as a compact JSON object {"x","y"} (outer position,
// physical pixels; a two-element array [x, y] is read too).
//
// At start the window is moved back to the stored position (`restore`), and
// from then on (`track`) every move that ends more than kMoveThresholdPx in x
// or y from the last position this run stored is stored again, whoever moved
// the window. The threshold is against the last stored position, not the last
// event, so a drag writes every few pixels, not at every event. A stored
// position beyond kPositionLimit in either axis counts as none.
//
// Every failure is silent: no stored value, no overlay window, a settings
// connection that does not open or a write that fails only means nothing is
// moved or stored (a failed write is tried again at the next move).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "db/connection.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::overlay {

inline constexpr std::int32_t kPositionLimit = 19999;
inline constexpr std::int32_t kMoveThresholdPx = 7;

struct OverlayPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const OverlayPosition&, const OverlayPosition&) = default;
};

}  // namespace kyv::overlay

namespace kyv::overlay::position {

std::optional<OverlayPosition> load_position(db::Connection& settings);
// The error is the setting error's debug text.
Result<void> save_position(db::Connection& settings, std::int32_t x, std::int32_t y,
                           std::int64_t now_ms);

// Moves the overlay window to the position stored in the database at
// `db_path`, when there is one.
void restore_position(const shell::AppHandle& app, const std::filesystem::path& db_path);
// Moves the overlay window to `stored` (load_position's, read by the caller),
// when there is one.
void restore_position(const shell::AppHandle& app, const std::optional<OverlayPosition>& stored);
// Installs the move handler on the overlay window, for the window's life.
void track_position(const shell::AppHandle& app, const std::filesystem::path& db_path);

}  // namespace kyv::overlay::position
