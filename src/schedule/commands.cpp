/*
 * Runs the schedule commands as short sequences over the store and the engine, keeping no state of
 * its own between calls. Both creating commands share one path: refuse the zone word LOCAL, build
 * a draft in memory, add the timing, and only then open a connection and insert. Listing and
 * updating open one connection, while cancel, history, skip and tick build a throwaway engine on
 * two. A failed step returns through TRY at once, so the steps after it don't run.
 */
#include "schedule/commands.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "db/connection.hpp"
#include "schedule/calendar.hpp"
#include "util/clock.hpp"

namespace kyv::schedule {
namespace {

// Built anew for each use, so commands share no calendar. With it, a zone of exactly LOCAL reads
// as UTC: 09:00 there is 32400000 ms into the UTC day.
calendar::Calendar utc_calendar() {
    return calendar::Calendar("UTC");
}

// Steps shared by both creating commands, after the draft is made.
store::NewSchedule with_timing(store::NewSchedule draft, std::string_view rule,
                               std::optional<std::string> rule_detail,
                               std::optional<std::string> local_time,
                               std::optional<std::string> description,
                               std::optional<std::int64_t> first_fire_at,
                               std::optional<std::string> catch_up,
                               std::optional<std::int64_t> grace_ms) {
    // set_rule takes plain texts, so an absent detail or time is handed over as an empty one and
    // the two cases look the same from here on.
    draft =
        store::set_rule(std::move(draft), rule, rule_detail.value_or(""), local_time.value_or(""));
    // This and the next three steps touch the draft only when the argument was given; otherwise
    // the value already in the draft stands.
    if (description) draft = store::set_description(std::move(draft), std::move(*description));
    if (first_fire_at) draft.first_fire_at = first_fire_at;
    if (catch_up) draft = store::set_catch_up(std::move(draft), *catch_up);
    if (grace_ms) draft.grace_ms = *grace_ms;
    return draft;
}

Result<store::TaskSchedule> insert(const ipc::DbPath& db, const store::NewSchedule& draft) {
    auto conn = TRY(store::open(db.path));
    // The clock is read after the connection is open, so time spent opening it doesn't make the
    // insert's notion of now stale.
    return store::insert(conn, draft, utc_calendar(), util::now_ms());
}

// The engine of one command: the schedules connection first, then the tasks
// connection, with the runner's deliverer and launcher.
Result<ScheduleEngine> build_engine(const ipc::DbPath& db, ScheduleRunner& runner) {
    // Either open can fail and end the command before an engine exists. On success both
    // connections are moved into the engine, so they live as long as the caller's local engine
    // object.
    auto schedules = TRY(store::open(db.path));
    auto tasks = TRY(store::open(db.path));
    return ScheduleEngine{utc_calendar(), runner.deliverer(), runner.launcher(),
                          std::move(schedules), std::move(tasks)};
}

}  // namespace

Result<std::vector<store::TaskSchedule>> schedules_list(const ipc::DbPath& db) {
    auto conn = TRY(store::open(db.path));
    return store::list_active(conn);
}

Result<store::TaskSchedule> schedules_create(
    const ipc::DbPath& db, std::string title, std::optional<std::string> description,
    std::string rule, std::optional<std::string> rule_detail, std::optional<std::string> local_time,
    std::string tz, std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms, std::optional<std::vector<std::string>> channels,
    std::optional<std::string> assign_to, std::optional<std::string> assign_team) {
    // The draft is finished before insert is entered, so a refused draft never opens the database.
    return insert(
        db, TRY(create_draft(std::move(title), std::move(description), std::move(rule),
                             std::move(rule_detail), std::move(local_time), std::move(tz),
                             first_fire_at, std::move(catch_up), grace_ms, std::move(channels),
                             std::move(assign_to), std::move(assign_team))));
}

Result<store::NewSchedule> create_draft(
    std::string title, std::optional<std::string> description, std::string rule,
    std::optional<std::string> rule_detail, std::optional<std::string> local_time, std::string tz,
    std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms, std::optional<std::vector<std::string>> channels,
    std::optional<std::string> assign_to, std::optional<std::string> assign_team) {
    // Must come before the draft is made, because tz is moved into it there.
    TRY(calendar::reject_local_zone(tz));
    auto draft =
        with_timing(store::new_draft(std::string(kOperator), std::move(title), std::move(tz)), rule,
                    std::move(rule_detail), std::move(local_time), std::move(description),
                    first_fire_at, std::move(catch_up), grace_ms);
    if (channels) draft.channels = std::move(*channels);
    // An agent takes precedence: with agent "ana" and team "ops" the draft is made for ana and ops
    // is only recorded as its team. The team alone makes it a team draft, and with neither the
    // draft keeps the kind it started with.
    auto [agent, team] = store::trim_assignees(assign_to, assign_team);
    if (agent) {
        draft = store::for_agent(std::move(draft), std::move(*agent));
        if (team) draft.assigned_team = std::move(team);
    } else if (team) {
        draft = store::for_team(std::move(draft), std::move(*team));
    }
    return draft;
}

Result<store::TaskSchedule> schedules_create_for_workflow(
    const ipc::DbPath& db, std::string workflow_id, std::string title,
    std::optional<std::string> description, std::string rule,
    std::optional<std::string> rule_detail, std::optional<std::string> local_time, std::string tz,
    std::optional<std::int64_t> first_fire_at, std::optional<std::string> catch_up,
    std::optional<std::int64_t> grace_ms) {
    TRY(calendar::reject_local_zone(tz));
    // The workflow is bound before the timing is added. No channels or assignees follow, since
    // this command doesn't accept them.
    auto draft = store::for_workflow(
        store::new_draft(std::string(kOperator), std::move(title), std::move(tz)),
        std::move(workflow_id));
    draft = with_timing(std::move(draft), rule, std::move(rule_detail), std::move(local_time),
                        std::move(description), first_fire_at, std::move(catch_up), grace_ms);
    return insert(db, draft);
}

Result<std::optional<store::TaskSchedule>> schedules_update(
    const ipc::DbPath& db, std::string schedule_id, std::optional<std::string> title,
    std::optional<std::string> rule, std::optional<std::string> rule_detail,
    std::optional<std::string> local_time, std::optional<std::string> tz) {
    // Checked only when a zone is given, and before tz is moved into the change below.
    if (tz) TRY(calendar::reject_local_zone(*tz));
    auto conn = TRY(store::open(db.path));
    // Arguments not given stay empty optionals, so the store can tell an absent field from an
    // empty text, unlike on creation.
    const store::TimingChange change{.title = std::move(title),
                                     .rule = std::move(rule),
                                     .rule_detail = std::move(rule_detail),
                                     .local_time = std::move(local_time),
                                     .tz = std::move(tz)};
    return store::update(conn, schedule_id, change, utc_calendar(), util::now_ms());
}

Result<bool> schedules_cancel(const ipc::DbPath& db, ScheduleRunner& runner,
                              std::string schedule_id) {
    auto built = TRY(build_engine(db, runner));
    return engine::cancel(built, schedule_id, util::now_ms());
}

Result<std::vector<ScheduledTask>> schedules_history(const ipc::DbPath& db, ScheduleRunner& runner,
                                                     std::string schedule_id) {
    // Reading the history also goes through the engine, so it fails if either connection can't be
    // opened.
    auto built = TRY(build_engine(db, runner));
    return engine::history(built, schedule_id);
}

Result<std::optional<std::string>> schedules_skip_next(const ipc::DbPath& db,
                                                       ScheduleRunner& runner,
                                                       std::string schedule_id) {
    auto built = TRY(build_engine(db, runner));
    return engine::skip_next(built, schedule_id, util::now_ms());
}

Result<TickSummary> schedules_tick(const ipc::DbPath& db, ScheduleRunner& runner) {
    auto built = TRY(build_engine(db, runner));
    // One reading of the clock is passed in for the whole pass, taken once the engine is ready.
    return engine::tick(built, util::now_ms());
}

}  // namespace kyv::schedule
