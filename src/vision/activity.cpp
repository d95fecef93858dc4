// The vision indicator's weighing of the activity rows.
#include "vision/activity.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "environment/capability.hpp"
#include "json/write.hpp"
#include "util/clock.hpp"
#include "vision/look.hpp"

namespace kyv::vision::activity {
namespace {

using sight::VisionStage;

struct ActivityRow {
    std::string agent_id;
    std::string stage;
    std::string note;
    std::int64_t at = 0;
};

// Reads by position: the order here must match the column list of the SELECT in `indicator`.
Result<ActivityRow> read_activity(const db::Row& row) {
    ActivityRow activity;
    activity.agent_id = TRY(row.lenient_text(0));
    activity.stage = TRY(row.lenient_text(1));
    activity.note = TRY(row.lenient_text(2));
    activity.at = TRY(row.checked_int64(3));
    return activity;
}

// now - at, held at the limits of a signed 64-bit integer.
std::int64_t saturating_age(std::int64_t now, std::int64_t at) {
    std::int64_t age = 0;
    if (!__builtin_sub_overflow(now, at, &age)) return age;
    // Subtracting a negative `at` can only overflow upwards, a positive one only downwards. A
    // hugely negative `at` thus reads as very old, not as a wrapped negative age.
    return at < 0 ? std::numeric_limits<std::int64_t>::max()
                  : std::numeric_limits<std::int64_t>::min();
}

// The stage a row stands for at `now`; none for a row that counts for nothing.
std::optional<VisionStage> weigh_activity(const ActivityRow& row, std::int64_t now) {
    if (row.stage == "GRANTED" || row.stage == "INACTIVE") return std::nullopt;
    if (row.stage == "CAPTURING" || row.stage == "ANALYZING") {
        // The limit itself still counts as running: with now = 200000, a row at 20000 (age 180000)
        // keeps its stage and one at 19999 is FAILED. A row dated in the future has a negative age
        // and is never stale.
        if (saturating_age(now, row.at) > kStaleAfterMs) return VisionStage::Failed;
        return row.stage == "CAPTURING" ? VisionStage::Capturing : VisionStage::Analyzing;
    }
    return VisionStage::Failed;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const VisionIndicator& indicator) {
    out = nlohmann::ordered_json::object();
    out["stage"] = sight::to_string(indicator.stage);
    out["watchers"] = indicator.watchers;
    out["note"] = indicator.note;
    out["since"] = kyv::json::or_null(indicator.since);
    out["lastCaptureAt"] = kyv::json::or_null(indicator.last_capture_at);
}

Result<VisionIndicator> indicator(db::Connection& conn, std::int64_t now) {
    VisionIndicator answer;
    answer.watchers = TRY(environment::capability::observer_names(conn, now));
    // Leaves the defaults: Inactive, an empty note and no `since`.
    if (answer.watchers.empty()) return answer;

    const auto rows = TRY(conn.query_all(
        "SELECT agent_id, stage, note, at FROM agent_vision_activity", read_activity));
    // The floor for the ranking below: a row must outrank Granted to change the answer.
    answer.stage = VisionStage::Granted;
    for (const ActivityRow& row : rows) {
        // A row can outlive its agent's grant; without this check it would show a look by somebody
        // who may no longer watch.
        if (!environment::capability::live_grant(
                conn, row.agent_id, environment::capability::Capability::ObserveScreen, now))
            continue;
        const auto stage = weigh_activity(row, now);
        // Needs VisionStage declared in rank order. After an ANALYZING row, a CAPTURING one or a
        // second ANALYZING one changes nothing, while a FAILED one replaces stage, note and
        // `since` together, so all three come from the same row.
        if (!stage || *stage <= answer.stage) continue;  // the first of a rank stays
        answer.stage = *stage;
        answer.note = row.note;
        answer.since = row.at;
    }
    // Also reached by a row with an unknown stage word and no note.
    if (answer.stage == VisionStage::Failed && answer.note.empty()) answer.note = kNeverFinished;
    return answer;
}

Result<VisionIndicator> vision_indicator(const command::DbPath& db) {
    auto conn = TRY(look::open_store(db.path));
    VisionIndicator answer = TRY(indicator(conn, util::now_ms()));
    answer.last_capture_at = last_capture_at(conn);
    return answer;
}

}  // namespace kyv::vision::activity
