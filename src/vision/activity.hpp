// The vision indicator: whether anybody may look at the screen, and whether a
// look is under way or failed, as one stage for the front end.
//
// The watchers are the agents holding a live OBSERVE_SCREEN grant. Without
// watchers the stage is INACTIVE and the activity table is not read. With
// watchers, every activity row of a watcher is weighed by rank (CAPTURING 2,
// ANALYZING 3, FAILED 4; GRANTED and INACTIVE rows count for nothing), the
// first row read of the highest rank decides, and without one the stage is
// GRANTED. A CAPTURING or ANALYZING row older than kStaleAfterMs is a look
// that never finished and reads as FAILED; any stage word other than the
// five (matched exactly) reads as FAILED too. A FAILED answer always carries
// a note. The indicator only reads; it never mends a stale row.
// Thread safety: none needed; a connection belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/connection.hpp"
#include "environment/observation.hpp"
#include "ipc/managed_state.hpp"
#include "util/result.hpp"
#include "vision/sight.hpp"

namespace kyv::vision::activity {

// A CAPTURING or ANALYZING row older than this is a look that never finished.
inline constexpr std::int64_t kStaleAfterMs = 180'000;
// The note of a failed answer whose row carries none.
inline constexpr std::string_view kNeverFinished = "a look started and never finished";

struct VisionIndicator {
    sight::VisionStage stage = sight::VisionStage::Inactive;
    std::vector<std::string> watchers;  // names, as capability::observer_names gives them
    std::string note;
    std::optional<std::int64_t> since;  // the deciding row's at; none for INACTIVE and GRANTED
    std::optional<std::int64_t> last_capture_at;
    bool operator==(const VisionIndicator&) const = default;
};
// {"stage","watchers","note","since","lastCaptureAt"}
void to_json(nlohmann::ordered_json& out, const VisionIndicator& indicator);

// The indicator at `now`, without last_capture_at. Fails with the database's
// text when the watchers or the activity rows cannot be read; their texts
// read with U+FFFD where they are not UTF-8, as observation rows do.
Result<VisionIndicator> indicator(db::Connection& conn, std::int64_t now);

// The newest capture time; none when there is none or it cannot be read.
using environment::observation::last_capture_at;

// Command `vision_indicator`: the indicator now, with the newest capture time.
Result<VisionIndicator> vision_indicator(const ipc::DbPath& db);

}  // namespace kyv::vision::activity
