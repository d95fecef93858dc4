// The overlay's modes and the switch between them (contracts in state.hpp
// and commands.hpp).
#include "overlay/commands.hpp"

#include <string>

#include <fmt/format.h>

#include "command/command_args.hpp"

namespace kyv::overlay {

// These words are used for parsing, JSON output, the error text and the argument shape alike, so
// changing one here changes it in all four.
std::string_view to_string(OverlayMode mode) {
    switch (mode) {
        case OverlayMode::Normal:
            return "normal";
        case OverlayMode::Overlay:
            return "overlay";
        case OverlayMode::Interactive:
            return "interactive";
        case OverlayMode::ClickThrough:
            return "clickThrough";
        case OverlayMode::GameMode:
            return "gameMode";
        case OverlayMode::TransparentScreen:
            break;
    }
    return "transparentScreen";
}

// Compares against to_string for each listed mode, so there is no second table of words to keep in
// step. The match is exact: clickThrough is found, clickthrough gives nullopt.
std::optional<OverlayMode> parse_mode(std::string_view word) {
    for (const OverlayMode mode : kOverlayModes)
        if (to_string(mode) == word) return mode;
    return std::nullopt;
}

void to_json(nlohmann::ordered_json& out, OverlayMode mode) {
    out = to_string(mode);
}

Result<OverlayMode> parse_arg(std::type_identity<OverlayMode>, const nlohmann::json& value) {
    // Has to precede get_ref, which throws when the value is not a string.
    if (!value.is_string()) return fail(command::invalid_type_text(value, "variant identifier"));
    const auto& word = value.get_ref<const std::string&>();
    if (const auto mode = parse_mode(word)) return *mode;
    std::string expected;
    // The separator is left out while the list is still empty, so the words are joined without a
    // leading or trailing comma.
    for (const OverlayMode mode : kOverlayModes)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", to_string(mode));
    return fail(fmt::format("unknown variant `{}`, expected one of {}", word, expected));
}

const command::ArgShape& arg_shape(std::type_identity<OverlayMode>) {
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid.
    static const command::ArgShape shape = command::word_shape(
        "OverlayMode", kOverlayModes, [](OverlayMode m) { return to_string(m); });
    return shape;
}

// Maps a mode to its window settings without touching a window. Overlay, clickThrough and
// transparentScreen share the set after the switch; what sets transparentScreen apart is the move
// made by move_for_mode.
OverlayWindowProperties properties_of(OverlayMode mode) {
    switch (mode) {
        case OverlayMode::Normal:
            return {.visible = false,
                    .ignore_cursor_events = true,
                    .always_on_top = false,
                    .skip_taskbar = false,
                    .can_take_focus = true,
                    .reduced_motion = false,
                    .gpu_heavy_allowed = true};
        // The one mode whose window receives cursor events.
        case OverlayMode::Interactive:
            return {.visible = true,
                    .ignore_cursor_events = false,
                    .always_on_top = true,
                    .skip_taskbar = true,
                    .can_take_focus = true,
                    .reduced_motion = false,
                    .gpu_heavy_allowed = true};
        // Matches the shared set at the end except for the last two fields: motion is reduced and
        // heavy GPU work is not allowed.
        case OverlayMode::GameMode:
            return {.visible = true,
                    .ignore_cursor_events = true,
                    .always_on_top = true,
                    .skip_taskbar = true,
                    .can_take_focus = false,
                    .reduced_motion = true,
                    .gpu_heavy_allowed = false};
        case OverlayMode::Overlay:
        case OverlayMode::ClickThrough:
        case OverlayMode::TransparentScreen:
            break;
    }
    return {.visible = true,
            .ignore_cursor_events = true,
            .always_on_top = true,
            .skip_taskbar = true,
            .can_take_focus = false,
            .reduced_motion = false,
            .gpu_heavy_allowed = true};
}

void to_json(nlohmann::ordered_json& out, const OverlayWindowProperties& p) {
    out = {{"visible", p.visible},
           {"ignoreCursorEvents", p.ignore_cursor_events},
           {"alwaysOnTop", p.always_on_top},
           {"skipTaskbar", p.skip_taskbar},
           {"canTakeFocus", p.can_take_focus},
           {"reducedMotion", p.reduced_motion},
           {"gpuHeavyAllowed", p.gpu_heavy_allowed}};
}

void to_json(nlohmann::ordered_json& out, const OverlayModeReply& reply) {
    out = {{"mode", reply.mode}, {"properties", reply.properties}};
}

}  // namespace kyv::overlay

namespace kyv::overlay::commands {
namespace {

// Entering transparentScreen: remember where the window was (when both reads
// work), then cover its monitor. Leaving it: go back to what was remembered,
// or to the configured start place. Every failure here is ignored.
void move_for_mode(OverlayState& state, shell::Window& window, OverlayMode requested,
                   OverlayMode current) {
    const bool entering = requested == OverlayMode::TransparentScreen;
    const bool covering = current == OverlayMode::TransparentScreen;
    // Asking for transparentScreen while already in it runs neither branch, so the remembered
    // place is not overwritten with the monitor-sized one.
    if (entering && !covering) {
        // Both reads come before the window is moved, since afterwards they would report the
        // covering geometry.
        const auto position = window.outer_position();
        const auto size = window.outer_size();
        if (position && size)
            state.save_geometry({position->x, position->y, size->width, size->height});
        // The first test covers a failed lookup, the second a lookup that found no monitor; in
        // either case the window stays where it is.
        if (const auto monitor = window.current_monitor(); monitor && *monitor) {
            (void)window.set_position((*monitor)->position);
            (void)window.set_size((*monitor)->size);
        }
    } else if (!entering && covering) {
        const SavedGeometry back = state.take_geometry().value_or(kFallbackGeometry);
        (void)window.set_position({back.x, back.y});
        (void)window.set_size({back.width, back.height});
    }
}

}  // namespace

OverlayMode overlay_mode(OverlayState& state) {
    return state.mode();
}

Result<OverlayModeReply> overlay_set_mode(shell::AppHandle app, OverlayState& state,
                                          OverlayMode mode, bool operator_initiated) {
    // Read once before anything changes, so the refusal and the move are both judged against the
    // same previous mode.
    const OverlayMode current = state.mode();
    // Only the direct step from gameMode to interactive is refused, and only when the operator did
    // not ask for it. The check comes before any window call, so a refusal changes nothing.
    if (!operator_initiated && mode == OverlayMode::Interactive && current == OverlayMode::GameMode)
        return fail(std::string(kGameModeRefusal));
    auto window = app.get_window(kOverlayLabel);
    if (!window) return fail(std::string(kMissingOverlayWindow));

    move_for_mode(state, *window, mode, current);

    const OverlayWindowProperties properties = properties_of(mode);
    // From here a failed call returns early: no event is sent and the stored mode stays the
    // previous one, though window changes already made are not undone.
    TRY(window->set_ignore_cursor_events(properties.ignore_cursor_events));
    TRY(window->set_always_on_top(properties.visible));
    TRY(window->set_skip_taskbar(properties.visible));
    // Showing comes after the settings above, so a window that was hidden in normal mode appears
    // with them already applied.
    if (properties.visible) {
        TRY(window->show());
        // Failing to get the focus is tolerated, unlike failing to show the window.
        if (mode == OverlayMode::Interactive) (void)window->set_focus();
    } else {
        TRY(window->hide());
    }

    // Listeners get the mode alone; the properties go only into the reply to the caller.
    nlohmann::ordered_json event;
    event["mode"] = mode;
    app.emit(kOverlayModeEvent, event);
    // Reached only when every required window call has succeeded. The next switch reads this value
    // to decide whether the window is covering a monitor.
    state.set_mode(mode);
    return OverlayModeReply{mode, properties};
}

}  // namespace kyv::overlay::commands
