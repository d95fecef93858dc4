/*
 * Keeps the task_schedules rows: drafts are built up by value, checked and inserted, and rows are
 * read back, listed, retimed and turned into JSON. A draft passes through the builder functions,
 * which only fill fields; insert then does the checking, computes the first fire time where the
 * draft has none, and returns the row as stored. Reads share kColumns and read_row, which have to
 * agree column by column. A row with a NULL next_fire_at is finished and leaves the active list.
 * No state is kept here besides the database.
 */
#include "schedule/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "json/write.hpp"
#include "schedule/calendar.hpp"
#include "text/text.hpp"
#include "util/id.hpp"

namespace kyv::schedule::store {
namespace {

using nlohmann::ordered_json;

constexpr std::array kActions = {kActionNotify, kActionWorkflow, kActionAgentTask};
constexpr std::array kCatchUps = {kCatchUpAll, kCatchUpSkip, kCatchUpLatest};

bool one_of(std::string_view word, std::span<const std::string_view> words) {
    return std::ranges::find(words, word) != words.end();
}

constexpr std::string_view kNoAssignee =
    "scheduled agent work has to say who does it: name an agent or a team";
constexpr std::string_view kBothAssignees =
    "scheduled agent work names an agent or a team, not both";
constexpr std::string_view kNoWorkflowId = "a workflow schedule needs a workflow id in assigned_to";
constexpr std::string_view kSeparatorInChannel = "a channel name cannot contain U+001F";

constexpr std::string_view kCountActiveAgent =
    "SELECT COUNT(*) FROM agents WHERE agent_id = ?1 AND archived_at IS NULL";
// Inner joins, so a membership counts only if both its agent and its team exist and are
// unarchived; an archived team gives 0 even with active members.
constexpr std::string_view kCountActiveMembers =
    "SELECT COUNT(*) FROM agent_team_members m\n"
    "JOIN agents a ON a.agent_id = m.agent_id\n"
    "JOIN agent_teams t ON t.team_id = m.team_id\n"
    "WHERE m.team_id = ?1 AND a.archived_at IS NULL AND t.archived_at IS NULL";

// Touches timing and title only: last_fired_at, missed_count, the action and the assignee stay.
// The cancelled_at test keeps an edit from giving a cancelled schedule a new fire time.
constexpr std::string_view kUpdateTiming =
    "UPDATE task_schedules\n"
    "SET title = ?2, rule = ?3, rule_detail = ?4, local_time = ?5, tz = ?6,\n"
    "next_fire_at = ?7, updated_at = ?8\n"
    "WHERE schedule_id = ?1 AND cancelled_at IS NULL";

// The list becomes one text: two names give a, U+001F, b, and no names give an empty text.
// split_channels is the way back; it drops empty names, so {a, "", b} returns as {a, b}.
std::string join_channels(const std::vector<std::string>& channels) {
    std::string joined;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) joined += kChannelSeparator;
        joined += channels[i];
    }
    return joined;
}

Result<std::int64_t> count(db::Connection& conn, std::string_view sql, std::string_view id) {
    return conn.query_one(sql, {id}, [](const db::Row& row) { return row.checked_int64(0); });
}

}  // namespace

// The order is a contract: read_row reads these 21 columns by index 0 to 20, and the VALUES list
// in insert follows it. A new column has to be added at the same place in all three.
const std::string_view kColumns =
    "schedule_id, title, description, creator, action, assigned_to, assigned_team, priority, "
    "rule, rule_detail, local_time, tz, next_fire_at, last_fired_at, grace_ms, catch_up, "
    "missed_count, channels, created_at, updated_at, cancelled_at";

std::vector<std::string> split_channels(std::string_view stored) {
    std::vector<std::string> channels;
    while (!stored.empty()) {
        // Without a separator find gives npos, which min turns into the length, so the last name
        // is taken whole. For a, U+001F, b: end is 1, a is kept and two bytes go; then end is 1
        // again, b is kept and the min below stops the removal at the one byte left, since
        // remove_prefix beyond the end is undefined.
        const std::size_t end = std::min(stored.find(kChannelSeparator), stored.size());
        if (end > 0) channels.emplace_back(stored.substr(0, end));
        stored.remove_prefix(std::min(end + 1, stored.size()));
    }
    return channels;
}

void to_json(ordered_json& out, const TaskSchedule& s) {
    out = ordered_json::object();
    out["scheduleId"] = s.schedule_id;
    out["title"] = s.title;
    out["description"] = s.description;
    out["creator"] = s.creator;
    out["action"] = s.action;
    out["assignedTo"] = json::or_null(s.assigned_to);
    out["assignedTeam"] = json::or_null(s.assigned_team);
    out["priority"] = s.priority;
    out["rule"] = s.rule;
    out["ruleDetail"] = s.rule_detail;
    out["localTime"] = s.local_time;
    out["tz"] = s.tz;
    out["nextFireAt"] = json::or_null(s.next_fire_at);
    out["lastFiredAt"] = json::or_null(s.last_fired_at);
    out["graceMs"] = s.grace_ms;
    out["catchUp"] = s.catch_up;
    out["missedCount"] = s.missed_count;
    out["channels"] = s.channels;
    out["createdAt"] = s.created_at;
    out["updatedAt"] = s.updated_at;
    out["cancelledAt"] = json::or_null(s.cancelled_at);
}

// ---- Builders -----------------------------------------------------------------

NewSchedule new_draft(std::string creator, std::string title, std::string tz) {
    return {.title = std::move(title), .creator = std::move(creator), .tz = std::move(tz)};
}

// The workflow id travels in assigned_to, as there is no column of its own, and the engine's
// kRoute reads it from there. insert checks only that it is not empty.
NewSchedule for_workflow(NewSchedule schedule, std::string workflow_id) {
    schedule.action = kActionWorkflow;
    schedule.assigned_to = std::move(workflow_id);
    return schedule;
}

NewSchedule for_agent(NewSchedule schedule, std::string agent_id) {
    schedule.action = kActionAgentTask;
    schedule.assigned_to = std::move(agent_id);
    return schedule;
}

// Leaves assigned_to alone, as for_agent leaves assigned_team: a draft sent through both carries
// both, and check_assignee refuses it.
NewSchedule for_team(NewSchedule schedule, std::string team_id) {
    schedule.action = kActionAgentTask;
    schedule.assigned_team = std::move(team_id);
    return schedule;
}

NewSchedule set_rule(NewSchedule schedule, std::string_view rule, std::string rule_detail,
                     std::string local_time) {
    schedule.rule = text::to_ascii_upper(rule);
    schedule.rule_detail = std::move(rule_detail);
    schedule.local_time = std::move(local_time);
    return schedule;
}

NewSchedule set_catch_up(NewSchedule schedule, std::string_view catch_up) {
    schedule.catch_up = text::to_ascii_upper(catch_up);
    return schedule;
}

NewSchedule set_description(NewSchedule schedule, std::string description) {
    schedule.description = std::move(description);
    return schedule;
}

// Blank input counts as not given, so check_assignee sees no assignee rather than an empty id: "
// a1 " gives a1, and spaces alone give none.
std::pair<std::optional<std::string>, std::optional<std::string>> trim_assignees(
    std::optional<std::string_view> agent_id, std::optional<std::string_view> team_id) {
    const auto trimmed = [](std::optional<std::string_view> id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        const std::string_view t = text::trim(*id);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    return {trimmed(agent_id), trimmed(team_id)};
}

// ---- Opening and rows --------------------------------------------------------------

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

// The first column that cannot be read as expected ends the read with its error, so no half-filled
// schedule gets out. Nullable columns go through the optional readers.
Result<TaskSchedule> read_row(const db::Row& row) {
    TaskSchedule schedule;
    schedule.schedule_id = TRY(row.checked_text(0));
    schedule.title = TRY(row.checked_text(1));
    schedule.description = TRY(row.checked_text(2));
    schedule.creator = TRY(row.checked_text(3));
    schedule.action = TRY(row.checked_text(4));
    schedule.assigned_to = TRY(row.checked_optional_text(5));
    schedule.assigned_team = TRY(row.checked_optional_text(6));
    schedule.priority = TRY(row.checked_text(7));
    schedule.rule = TRY(row.checked_text(8));
    schedule.rule_detail = TRY(row.checked_text(9));
    schedule.local_time = TRY(row.checked_text(10));
    schedule.tz = TRY(row.checked_text(11));
    schedule.next_fire_at = TRY(row.checked_optional_int64(12));
    schedule.last_fired_at = TRY(row.checked_optional_int64(13));
    schedule.grace_ms = TRY(row.checked_int64(14));
    schedule.catch_up = TRY(row.checked_text(15));
    schedule.missed_count = TRY(row.checked_int64(16));
    schedule.channels = split_channels(TRY(row.checked_text(17)));
    schedule.created_at = TRY(row.checked_int64(18));
    schedule.updated_at = TRY(row.checked_int64(19));
    schedule.cancelled_at = TRY(row.checked_optional_int64(20));
    return schedule;
}

// ---- Operations -----------------------------------------------------------------

Result<std::optional<TaskSchedule>> get(db::Connection& conn, std::string_view schedule_id) {
    // Cancelled and finished schedules are returned too; callers that must not act on them test
    // cancelled_at and next_fire_at, as skip_next does.
    return conn.query_optional(
        fmt::format("SELECT {} FROM task_schedules WHERE schedule_id = ?1", kColumns),
        {schedule_id}, read_row);
}

Result<std::vector<TaskSchedule>> list_active(db::Connection& conn) {
    return conn.query_all(fmt::format("SELECT {} FROM task_schedules\n"
                                      "WHERE cancelled_at IS NULL AND next_fire_at IS NOT NULL\n"
                                      "ORDER BY next_fire_at ASC, schedule_id ASC",
                                      kColumns),
                          read_row);
}

Result<void> check_assignee(db::Connection& conn, const NewSchedule& schedule) {
    const auto& agent = schedule.assigned_to;
    const auto& team = schedule.assigned_team;
    if (!agent && !team) return fail(std::string(kNoAssignee));
    if (agent && team) return fail(std::string(kBothAssignees));
    if (agent && TRY(count(conn, kCountActiveAgent, *agent)) == 0) {
        return fail(fmt::format(
            "there is no active agent {}: work directed at an agent that is archived or does "
            "not exist can never be claimed by anyone",
            *agent));
    }
    if (team && TRY(count(conn, kCountActiveMembers, *team)) == 0) {
        return fail(fmt::format(
            "team {} has no active member: work directed at an archived or empty team can "
            "never be claimed by anyone",
            *team));
    }
    return {};
}

Result<TaskSchedule> insert(db::Connection& conn, const NewSchedule& schedule,
                            const calendar::Calendar& calendar, std::int64_t now) {
    // A caller that supplies the id can repeat the call: the insert below ignores an id that
    // exists, and the row already stored is returned.
    const std::string id = schedule.schedule_id ? *schedule.schedule_id : util::new_id();

    if (!one_of(schedule.action, kActions)) {
        return fail(fmt::format("unknown action {}", schedule.action));
    }
    if (schedule.action == kActionWorkflow &&
        (!schedule.assigned_to || schedule.assigned_to->empty())) {
        return fail(std::string(kNoWorkflowId));
    }
    if (!one_of(schedule.catch_up, kCatchUps)) {
        return fail(fmt::format("unknown catch_up policy {}", schedule.catch_up));
    }
    if (!calendar.zone_is_known(schedule.tz)) {
        return fail(fmt::format("unknown time zone {}", schedule.tz));
    }
    // Only agent work is checked here: for a workflow, assigned_to holds a workflow id, which
    // check_assignee would look up among the agents.
    if (schedule.action == kActionAgentTask) TRY(check_assignee(conn, schedule));

    std::optional<std::int64_t> first = schedule.first_fire_at;
    // A given first_fire_at is taken as it is, even one at or before now, which the next tick then
    // finds due. Only without one is the calendar asked for the first occurrence after now.
    if (!first) {
        first = calendar.next_fire({schedule.rule, schedule.rule_detail, schedule.local_time},
                                   schedule.tz, now);
    }
    if (!first) {
        return fail(fmt::format("rule {} '{}' at '{}' never fires", schedule.rule,
                                schedule.rule_detail, schedule.local_time));
    }
    // A separator inside a name would read back as two names.
    for (const std::string& channel : schedule.channels) {
        if (channel.find(kChannelSeparator) != std::string::npos) {
            return fail(std::string(kSeparatorInChannel));
        }
    }

    const std::string rule = text::to_ascii_upper(schedule.rule);
    const std::string channels = join_channels(schedule.channels);
    // OR IGNORE leaves an existing row untouched. The literals set last_fired_at to NULL,
    // missed_count to 0 and cancelled_at to NULL, and ?17 serves created_at and updated_at alike.
    TRY(conn.execute(
        fmt::format("INSERT OR IGNORE INTO task_schedules ({}) VALUES "
                    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,NULL,?14,?15,0,?16,?17,?17,NULL)",
                    kColumns),
        {id, schedule.title, schedule.description, schedule.creator, schedule.action,
         schedule.assigned_to, schedule.assigned_team, schedule.priority, rule,
         schedule.rule_detail, schedule.local_time, schedule.tz, *first, schedule.grace_ms,
         schedule.catch_up, channels, now}));
    // Read back rather than built from the draft, because after an ignored insert the stored row
    // may differ from it. No row at all can mean that the insert was ignored for a reason other
    // than a known id.
    auto stored = TRY(get(conn, id));
    if (!stored) return fail(std::string(db::kNoRows));
    return std::move(*stored);
}

Result<std::optional<TaskSchedule>> update(db::Connection& conn, std::string_view schedule_id,
                                           const TimingChange& change,
                                           const calendar::Calendar& calendar, std::int64_t now) {
    const auto stored = TRY(get(conn, schedule_id));
    if (!stored || stored->cancelled_at) return std::nullopt;

    // Fields missing from the change keep their stored values, so the calendar is asked with the
    // complete, merged rule.
    const std::string title = change.title.value_or(stored->title);
    const std::string rule = text::to_ascii_upper(change.rule.value_or(stored->rule));
    const std::string rule_detail = change.rule_detail.value_or(stored->rule_detail);
    const std::string local_time = change.local_time.value_or(stored->local_time);
    const std::string tz = change.tz.value_or(stored->tz);
    if (!calendar.zone_is_known(tz)) return fail(fmt::format("unknown time zone {}", tz));

    // No occurrence after now leaves the schedule finished, not refused.
    const std::optional<std::int64_t> next =
        calendar.next_fire({rule, rule_detail, local_time}, tz, now);
    // next_fire_at is set anew from now on each update, even when only the title changes. If that
    // alters it, a tick that had read the old value matches no row in its advance.
    const int changed = TRY(conn.execute(
        kUpdateTiming, {schedule_id, title, rule, rule_detail, local_time, tz, next, now}));
    // A cancel that landed after the read: the row is cancelled, not updated.
    if (changed == 0) return std::nullopt;
    return get(conn, schedule_id);
}

}  // namespace kyv::schedule::store
