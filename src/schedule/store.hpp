// The schedule store: stored schedules (reminders, recurring agent work,
// recurring workflow runs), one row of `task_schedules` each, and the three
// columns that link an occurrence task of `agent_tasks` back to its schedule
// (schedule_id, fire_at, not_before). This header holds the record as stored
// and sent (`TaskSchedule`), the record a caller fills before an insert
// (`NewSchedule`) with its builders, and the operations on one connection:
// schema, insert with its checks, read, list, change of timing.
//
// Words are exact upper-case texts, stored as they are: actions NOTIFY,
// AGENT_TASK, WORKFLOW; catch-up policies LATEST, ALL, SKIP; rules ONCE,
// DAILY, WEEKLY, MONTHLY, INTERVAL (the calendar reads them); priorities LOW,
// NORMAL, HIGH, URGENT. The builders never validate; the insert does.
//
// Channels are stored as one text, the names joined by U+001F with nothing
// after the last ("" is the empty list); reading splits at every U+001F and
// drops empty pieces. A name holding U+001F is refused by the insert, so no
// name is ever split into two.
//
// Fire times come only from the calendar (schedule/calendar.hpp), which
// answers "no occurrence" where a sum would leave the 64-bit range.
//
// Errors: every operation returns its value, a refusal of its own (the exact
// message, nothing written), or SQLite's error text unchanged; nothing is
// retried. Refusals come before any write.
//
// Concurrency: nothing is kept in memory and no lock is taken. Writes are
// guarded on the row's state (an update changes only an uncancelled row), so
// the scheduler's connections and a command's meet safely in SQLite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::schedule::calendar {
class Calendar;
}

namespace kyv::command {
struct ArgShape;
}
namespace kyv::schedule::store {

inline constexpr std::string_view kActionNotify = "NOTIFY";         // a reminder in the inbox
inline constexpr std::string_view kActionAgentTask = "AGENT_TASK";  // work for an agent or team
inline constexpr std::string_view kActionWorkflow = "WORKFLOW";     // a stored workflow is run

inline constexpr std::string_view kCatchUpLatest = "LATEST";
inline constexpr std::string_view kCatchUpAll = "ALL";
inline constexpr std::string_view kCatchUpSkip = "SKIP";
// The three policies, as a text argument's fixed words.
const command::ArgShape& catch_up_words();

// The character between two stored channel names.
inline constexpr char kChannelSeparator = '\x1f';

// One row of `task_schedules`, its members in column order.
struct TaskSchedule {
    std::string schedule_id;
    std::string title;
    std::string description;
    std::string creator;  // "operator" or "workflow"
    std::string action;
    std::optional<std::string> assigned_to;    // AGENT_TASK: the agent; WORKFLOW: the workflow
    std::optional<std::string> assigned_team;  // AGENT_TASK: the team
    std::string priority;
    std::string rule;
    std::string rule_detail;
    std::string local_time;
    std::string tz;
    std::optional<std::int64_t> next_fire_at;  // none: finished or cancelled
    std::optional<std::int64_t> last_fired_at;
    std::int64_t grace_ms = 0;
    std::string catch_up;
    std::int64_t missed_count = 0;
    std::vector<std::string> channels;  // never holds an empty name
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> cancelled_at;

    bool operator==(const TaskSchedule&) const = default;
};

// The record as the front end receives it, every key always present (absent
// values as null): "scheduleId", "title", "description", "creator", "action",
// "assignedTo", "assignedTeam", "priority", "rule", "ruleDetail",
// "localTime", "tz", "nextFireAt", "lastFiredAt", "graceMs", "catchUp",
// "missedCount", "channels", "createdAt", "updatedAt", "cancelledAt".
void to_json(nlohmann::ordered_json& out, const TaskSchedule& schedule);

// What an insert takes. Texts are stored as given, except the rule, which
// the insert upper-cases (ASCII letters).
struct NewSchedule {
    std::optional<std::string> schedule_id;  // none: a new identifier
    std::string title;
    std::string description;
    std::string creator;
    std::string action{kActionNotify};
    std::string priority = "NORMAL";
    std::string rule = "ONCE";
    std::string rule_detail;
    std::string local_time;
    std::string tz;
    std::string catch_up{kCatchUpLatest};
    std::vector<std::string> channels;
    std::optional<std::string> assigned_to;
    std::optional<std::string> assigned_team;
    std::int64_t grace_ms = 3'600'000;
    std::optional<std::int64_t> first_fire_at;  // none: the calendar's first occurrence after now

    bool operator==(const NewSchedule&) const = default;
};

// ---- Builders: each takes the record and returns it changed --------------

// A NOTIFY draft with the defaults above.
NewSchedule new_draft(std::string creator, std::string title, std::string tz);
// WORKFLOW for that workflow id (assigned_to).
NewSchedule for_workflow(NewSchedule schedule, std::string workflow_id);
// AGENT_TASK for an agent (assigned_to) or a team (assigned_team). Each sets
// only its own field: calling both leaves both set, which the insert refuses.
NewSchedule for_agent(NewSchedule schedule, std::string agent_id);
NewSchedule for_team(NewSchedule schedule, std::string team_id);
// The rule upper-cased (ASCII letters), detail and local time as given.
NewSchedule set_rule(NewSchedule schedule, std::string_view rule, std::string rule_detail,
                     std::string local_time);
// The catch-up policy upper-cased (ASCII letters).
NewSchedule set_catch_up(NewSchedule schedule, std::string_view catch_up);
NewSchedule set_description(NewSchedule schedule, std::string description);

// Each given id trimmed of Unicode white space; one empty after trimming
// counts as not given: ("  a1  ", "   ") -> ("a1", none).
std::pair<std::optional<std::string>, std::optional<std::string>> trim_assignees(
    std::optional<std::string_view> agent_id, std::optional<std::string_view> team_id);

// ---- Opening and rows --------------------------------------------------------

// A new connection on the database at `path` (busy timeout 5 s; the tables
// are made at start), or the database's error text.
Result<db::Connection> open(const std::filesystem::path& path);

// The 21 columns of every schedule query, in TaskSchedule's order.
extern const std::string_view kColumns;

// A stored channels text as its list: split at every U+001F, empty pieces
// dropped.
std::vector<std::string> split_channels(std::string_view stored);

// One row selected with COLUMNS. A NULL or a value of another type where the
// record needs a text or an integer fails the read.
Result<TaskSchedule> read_row(const db::Row& row);

// ---- Operations -------------------------------------------------------------

// The schedule with this id, cancelled or not; none when no row has it.
Result<std::optional<TaskSchedule>> get(db::Connection& conn, std::string_view schedule_id);

// Every uncancelled schedule with a next fire time, by next_fire_at, then id.
Result<std::vector<TaskSchedule>> list_active(db::Connection& conn);

// Refusals of an AGENT_TASK schedule's assignees (taken as given), in order:
//   neither -> "scheduled agent work has to say who does it: name an agent or
//   a team"; both -> "scheduled agent work names an agent or a team, not
//   both"; an agent that is missing or archived -> "there is no active agent
//   {id}: ..."; a team without a member whose agent and team are both
//   unarchived -> "team {id} has no active member: ...".
Result<void> check_assignee(db::Connection& conn, const NewSchedule& schedule);

// Stores the schedule and returns it as stored: rule upper-cased, created_at
// = updated_at = now, next_fire_at = first_fire_at as given (not checked) or
// else the calendar's first occurrence after now. Checked first, in order,
// the first failure refusing it: action ("unknown action {}"; a WORKFLOW
// without a non-empty assigned_to: "a workflow schedule needs a workflow id
// in assigned_to"), catch-up ("unknown catch_up policy {}"), zone ("unknown
// time zone {}"), assignees of AGENT_TASK (check_assignee), first occurrence
// ("rule {} '{}' at '{}' never fires"), channel names ("a channel name cannot
// contain U+001F"). Under an id that exists the stored row is returned
// unchanged.
Result<TaskSchedule> insert(db::Connection& conn, const NewSchedule& schedule,
                            const calendar::Calendar& calendar, std::int64_t now);

// The timing fields an update may change; an absent one keeps its stored
// value, an empty text is a value.
struct TimingChange {
    std::optional<std::string> title;
    std::optional<std::string> rule;
    std::optional<std::string> rule_detail;
    std::optional<std::string> local_time;
    std::optional<std::string> tz;
};

// Changes title and timing (the rule upper-cased) and sets next_fire_at to
// the calendar's first occurrence after now, or NULL when there is none (the
// schedule is then finished until a later update gives it one), and
// updated_at to now. Nothing else changes. An unresolvable zone is refused
// ("unknown time zone {}"). None, with nothing written, when no row has the
// id or it is cancelled (also when a cancel lands between read and write).
Result<std::optional<TaskSchedule>> update(db::Connection& conn, std::string_view schedule_id,
                                           const TimingChange& change,
                                           const calendar::Calendar& calendar, std::int64_t now);

}  // namespace kyv::schedule::store
