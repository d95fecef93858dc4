// Bodies of the eight schedule commands: schedules_list, schedules_create,
// schedules_create_for_workflow, schedules_update, schedules_cancel,
// schedules_history, schedules_skip_next and schedules_tick. Each is a thin
// layer over the schedule store (schedule/store.hpp) and the scheduler engine
// (schedule/engine.hpp): it opens its own connections with store::open
// (busy timeout 5 s), works with a calendar whose LOCAL is "UTC", and drops
// them before it answers. Errors reach the front end as their text: the
// store's refusals unchanged, SQLite's text otherwise.
//
// A zone of "local" in any letter case, white space around it ignored, is
// refused with calendar::kLocalZoneRefusal before any database work.
// Schedules made here have creator "operator" and priority NORMAL.
//
// The four engine commands build one ScheduleEngine on two connections
// (schedules, then tasks) with the deliverer and the launcher of the managed
// ScheduleRunner; only schedules_tick launches anything, and it waits for the
// workflows it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/managed_state.hpp"
#include "schedule/engine.hpp"
#include "schedule/runner.hpp"
#include "schedule/store.hpp"
#include "util/result.hpp"

namespace kyv::schedule {

inline constexpr std::string_view kOperator = "operator";

// Every active schedule (uncancelled, with a next fire time), by next fire
// time, then id.
Result<std::vector<store::TaskSchedule>> schedules_list(const ipc::DbPath& db);

// A reminder (NOTIFY), or agent work when an agent or a team is named
// (assignTo and assignTeam trimmed; blank counts as absent). catchUp is
// upper-cased; graceMs is taken as given.
Result<store::TaskSchedule> schedules_create(
    const ipc::DbPath& db, std::string title, std::optional<std::string> description,
    std::string rule, std::optional<std::string> rule_detail, std::optional<std::string> local_time,
    std::string tz, std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms, std::optional<std::vector<std::string>> channels,
    std::optional<std::string> assign_to, std::optional<std::string> assign_team);

// What schedules_create stores, from its arguments, before it is stored
// (store::insert, with the UTC calendar and the time of the call).
Result<store::NewSchedule> create_draft(
    std::string title, std::optional<std::string> description, std::string rule,
    std::optional<std::string> rule_detail, std::optional<std::string> local_time, std::string tz,
    std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms, std::optional<std::vector<std::string>> channels,
    std::optional<std::string> assign_to, std::optional<std::string> assign_team);

// A WORKFLOW schedule for the workflow id as given (not looked up).
Result<store::TaskSchedule> schedules_create_for_workflow(
    const ipc::DbPath& db, std::string workflow_id, std::string title,
    std::optional<std::string> description, std::string rule,
    std::optional<std::string> rule_detail, std::optional<std::string> local_time, std::string tz,
    std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms);

// New title and timing, next fire time recomputed from now; none for an
// unknown or cancelled schedule.
Result<std::optional<store::TaskSchedule>> schedules_update(
    const ipc::DbPath& db, std::string schedule_id, std::optional<std::string> title,
    std::optional<std::string> rule, std::optional<std::string> rule_detail,
    std::optional<std::string> local_time, std::optional<std::string> tz);

// True when this call cancelled the schedule; its open occurrence tasks are
// closed either way.
Result<bool> schedules_cancel(const ipc::DbPath& db, ScheduleRunner& runner,
                              std::string schedule_id);
Result<std::vector<ScheduledTask>> schedules_history(const ipc::DbPath& db, ScheduleRunner& runner,
                                                     std::string schedule_id);
Result<std::optional<std::string>> schedules_skip_next(const ipc::DbPath& db,
                                                       ScheduleRunner& runner,
                                                       std::string schedule_id);
// One scheduler pass now.
Result<TickSummary> schedules_tick(const ipc::DbPath& db, ScheduleRunner& runner);

}  // namespace kyv::schedule
