// The overlay window's modes and the state the application keeps of it.
//
// The overlay (the window labelled "overlay") is always in one of six modes;
// each mode fixes seven properties: the first four are applied to the window
// (visible, ignoreCursorEvents, alwaysOnTop, skipTaskbar), the other three are
// only reported to the front end. alwaysOnTop and skipTaskbar always equal
// visible.
//
// `OverlayState` holds the current mode (in memory only: every start begins
// in `normal`) and the outer geometry saved when the overlay went to cover
// its monitor (`transparentScreen`), under two independent locks, each held
// only to copy or store its one value and never together with the other.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::overlay {

// The JSON word of each mode is its name.
enum class OverlayMode : std::uint8_t {
    Normal,
    Overlay,
    Interactive,
    ClickThrough,
    GameMode,
    TransparentScreen,
};
inline constexpr std::array kOverlayModes{OverlayMode::Normal,      OverlayMode::Overlay,
                                          OverlayMode::Interactive, OverlayMode::ClickThrough,
                                          OverlayMode::GameMode,    OverlayMode::TransparentScreen};

std::string_view to_string(OverlayMode mode);
std::optional<OverlayMode> parse_mode(std::string_view word);
void to_json(nlohmann::ordered_json& out, OverlayMode mode);
// A JSON string naming a mode exactly.
Result<OverlayMode> parse_arg(std::type_identity<OverlayMode>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<OverlayMode>);

struct OverlayWindowProperties {
    bool visible = false;
    bool ignore_cursor_events = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool can_take_focus = false;
    bool reduced_motion = false;
    bool gpu_heavy_allowed = false;
    friend bool operator==(const OverlayWindowProperties&,
                           const OverlayWindowProperties&) = default;
};

OverlayWindowProperties properties_of(OverlayMode mode);
void to_json(nlohmann::ordered_json& out, const OverlayWindowProperties& properties);

// Outer position and size in physical pixels.
struct SavedGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SavedGeometry&, const SavedGeometry&) = default;
};

// Thread safety: every member may be called from any thread. Movable only
// until it is shared (the registry moves it in once).
class OverlayState {
  public:
    static constexpr std::string_view kStateKey = "state";

    OverlayState() = default;
    OverlayState(OverlayState&& other) noexcept
        : mode_(other.mode()), geometry_(other.take_geometry()) {}

    OverlayMode mode() const {
        std::lock_guard lock(mode_mutex_);
        return mode_;
    }
    void set_mode(OverlayMode mode) {
        std::lock_guard lock(mode_mutex_);
        mode_ = mode;
    }

    void save_geometry(SavedGeometry geometry) {
        std::lock_guard lock(geometry_mutex_);
        geometry_ = geometry;
    }
    // The saved geometry, leaving none.
    std::optional<SavedGeometry> take_geometry() {
        std::lock_guard lock(geometry_mutex_);
        return std::exchange(geometry_, std::nullopt);
    }
    std::optional<SavedGeometry> saved_geometry() const {
        std::lock_guard lock(geometry_mutex_);
        return geometry_;
    }

  private:
    mutable std::mutex mode_mutex_;
    OverlayMode mode_ = OverlayMode::Normal;  // guarded by mode_mutex_
    mutable std::mutex geometry_mutex_;
    std::optional<SavedGeometry> geometry_;  // guarded by geometry_mutex_
};

}  // namespace kyv::overlay
