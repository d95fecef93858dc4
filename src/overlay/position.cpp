// The overlay window's remembered position (contract in position.hpp).
#include "overlay/position.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command/command_args.hpp"
#include "json/reader.hpp"
#include "overlay/commands.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::overlay::position {
namespace {

using nlohmann::json;

// Takes either {"x","y"} or [x, y]; an array must hold exactly two elements, and null, text or a
// bare number is refused. Each TRY returns at the first member that is missing or not an i32.
// load_position treats all these errors alike, as no position.
Result<OverlayPosition> read_position(const json& value) {
    if (value.is_array()) {
        if (value.size() != 2) return fail("invalid length");
        OverlayPosition position;
        position.x = TRY(command::read_i32(value[0]));
        position.y = TRY(command::read_i32(value[1]));
        return position;
    }
    if (!value.is_object()) return fail("invalid type");
    const json* x = TRY(command::record_member(value, "x"));
    const json* y = TRY(command::record_member(value, "y"));
    OverlayPosition position;
    position.x = TRY(command::read_i32(*x));
    position.y = TRY(command::read_i32(*y));
    return position;
}

// Both ends are included: 19999 and -19999 pass, 20000 does not.
bool within_limit(std::int32_t v) {
    return v >= -kPositionLimit && v <= kPositionLimit;
}

// Beyond the threshold in either axis (widened: the difference of two i32
// values does not fit an i32).
bool moved_far(OverlayPosition last, OverlayPosition now) {
    // With a last x of 100, 107 is not far (7 is not above 7) but 108 is. The axes are not added
    // up, so 7 px in both at once still does not count.
    return std::llabs(std::int64_t{last.x} - now.x) > kMoveThresholdPx ||
           std::llabs(std::int64_t{last.y} - now.y) > kMoveThresholdPx;
}

// The move handler's memory: the last position it stored.
struct MoveTracker {
    std::filesystem::path db_path;
    std::mutex mutex;
    std::optional<OverlayPosition> last_stored;  // guarded by mutex

    void on_moved(OverlayPosition now) {
        {
            // The lock covers only the comparison and is released before the database is opened
            // and written, so a slow write does not hold it.
            std::lock_guard lock(mutex);
            if (last_stored && !moved_far(*last_stored, now)) return;
        }
        auto settings = settings::open(db_path);
        if (!settings) return;
        if (!save_position(*settings, now.x, now.y, util::now_ms())) return;
        // Reached only after a successful write. The early returns above leave the old value, so
        // later moves are still measured against what was really stored.
        std::lock_guard lock(mutex);
        last_stored = now;
    }
};

}  // namespace

std::optional<OverlayPosition> load_position(db::Connection& settings) {
    const auto stored = settings::get(settings, settings::kOverlayPositionKey);
    if (!stored) return std::nullopt;
    const auto document = kyv::json::read(*stored);
    if (!document) return std::nullopt;
    const auto position = read_position(*document);
    // The test for an error comes first, since the position may be read only when parsing
    // succeeded.
    if (!position || !within_limit(position->x) || !within_limit(position->y)) return std::nullopt;
    return *position;
}

Result<void> save_position(db::Connection& settings, std::int32_t x, std::int32_t y,
                           std::int64_t now_ms) {
    nlohmann::ordered_json value;
    value["x"] = x;
    value["y"] = y;
    if (auto written = settings::set(settings, settings::kOverlayPositionKey, value.dump(), now_ms);
        !written)
        return fail(written.error().debug());
    return {};
}

void restore_position(const shell::AppHandle& app, const std::filesystem::path& db_path) {
    auto settings = settings::open(db_path);
    if (!settings) return;
    // The optional argument selects the overload below, which does the moving.
    restore_position(app, load_position(*settings));
}

void restore_position(const shell::AppHandle& app, const std::optional<OverlayPosition>& stored) {
    if (!stored) return;
    if (auto window = app.get_window(kOverlayLabel))
        (void)window->set_position({stored->x, stored->y});
}

void track_position(const shell::AppHandle& app, const std::filesystem::path& db_path) {
    auto window = app.get_window(kOverlayLabel);
    if (!window) return;
    // MoveTracker holds a mutex and cannot be copied, so the handler shares ownership of it; that
    // keeps it alive after this function returns. last_stored starts empty, so the first Moved
    // event is stored whatever its distance.
    auto tracker = std::make_shared<MoveTracker>();
    tracker->db_path = db_path;
    window->on_window_event([tracker](const shell::WindowEvent& event) {
        if (event.kind() == shell::WindowEventKind::Moved)
            tracker->on_moved({event.position().x, event.position().y});
    });
}

}  // namespace kyv::overlay::position
