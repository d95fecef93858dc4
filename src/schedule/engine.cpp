/*
 * Turns due schedule rows into occurrence tasks and hands the scheduler's own pending tasks to the
 * deliverer or the workflow launcher. tick runs both phases in order: materialise_due writes tasks
 * and then advances the schedule, and deliver_pending routes, claims, hands over and records.
 * Nothing is remembered between ticks; the database holds the shared state, and guarded updates
 * decide which of two concurrent ticks counts a change. At start, release_at_start has to run
 * before start_thread, because it puts back every IN_PROGRESS task the scheduler holds, even one a
 * running tick had just claimed.
 */
#include "schedule/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "collab/tasks.hpp"
#include "platform/log.hpp"
#include "util/checked.hpp"
#include "util/crypto.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace kyv::schedule {
namespace {

using nlohmann::ordered_json;

// Compare and set on next_fire_at: the row moves only if it still holds the value the tick read,
// so the second of two ticks changes 0 rows. A NULL ?4 keeps the old last_fired_at, and a NULL ?3
// ends the schedule, since due skips rows without a next_fire_at.
constexpr std::string_view kAdvance =
    "UPDATE task_schedules SET next_fire_at = ?3, last_fired_at = COALESCE(?4, last_fired_at), "
    "missed_count = missed_count + ?5, updated_at = ?6 "
    "WHERE schedule_id = ?1 AND next_fire_at = ?2 AND cancelled_at IS NULL";
constexpr std::string_view kRefresh =
    "UPDATE task_schedules SET next_fire_at = ?2, updated_at = ?3 "
    "WHERE schedule_id = ?1 AND next_fire_at = ?4 AND cancelled_at IS NULL";
// How an occurrence task is handed over: its schedule's channels, action and
// workflow (a task without a schedule row is a reminder on no channel).
constexpr std::string_view kRoute =
    "SELECT channels, action, assigned_to FROM task_schedules WHERE schedule_id = ?1";
// Clearing next_fire_at along with setting cancelled_at also stops a tick already under way: its
// kAdvance no longer matches, so it cannot give the row a new fire time.
constexpr std::string_view kCancelSchedule =
    "UPDATE task_schedules SET cancelled_at = ?2, next_fire_at = NULL, updated_at = ?2 "
    "WHERE schedule_id = ?1 AND cancelled_at IS NULL";
constexpr std::string_view kInterrupted = "interrupted";

std::string exhausted(std::string_view reason) {
    return fmt::format("delivery failed {} times: {}", kMaxAttempts, reason);
}

util::Clock at(std::int64_t now) {
    return [now] { return now; };
}

// Where a claimed task goes: read_route's row, or these defaults.
struct Route {
    std::string channels;
    std::string action{store::kActionNotify};
    std::optional<std::string> workflow_id;
};

Result<Route> read_route_row(const db::Row& row) {
    Route route;
    route.channels = TRY(row.checked_text(0));
    route.action = TRY(row.checked_text(1));
    route.workflow_id = TRY(row.checked_optional_text(2));
    return route;
}

Result<Route> read_route(db::Connection& conn, const std::optional<std::string>& schedule_id) {
    if (!schedule_id) return Route{};
    auto route = TRY(conn.query_optional(kRoute, {*schedule_id}, read_route_row));
    return route ? std::move(*route) : Route{};
}

Result<bool> claim(db::Connection& tasks, std::string_view task_id, std::int64_t now) {
    return collab::tasks::claim_owned(tasks, kOwner, task_id, now);
}

// Runs `step`, which follows a claim of `task_id`; when it fails, the task
// is put back to PENDING (best effort: the database may still refuse) and
// the step's error is returned.
template <class T>
Result<T> releasing_on_error(db::Connection& tasks, std::string_view task_id, Result<T> step) {
    // The step has already run when this function is entered, as its result is the argument. The
    // release's own result is dropped so that the caller gets the step's error. A false inside a
    // successful Result is not an error, so nothing is released then.
    if (!step) (void)collab::tasks::release(tasks, kOwner, task_id);
    return step;
}

std::string late_failure(const store::TaskSchedule& schedule, std::int64_t fire_at) {
    const std::string due =
        schedule.local_time.empty() ? fmt::format("{} (UTC ms)", fire_at) : schedule.local_time;
    return fmt::format("missed: due {}, the app was not running", due);
}

// Phase 1 for one due schedule.
Result<void> materialise_due(ScheduleEngine& engine, const store::TaskSchedule& schedule,
                             std::int64_t now, TickSummary& summary) {
    if (!schedule.next_fire_at) return {};
    const std::int64_t first = *schedule.next_fire_at;
    const calendar::RuleSpec spec{schedule.rule, schedule.rule_detail, schedule.local_time};

    std::uint64_t count = 1;
    std::int64_t cursor = first;
    std::vector<std::int64_t> kept{first};
    // Walks from one due occurrence to the next. With first 100, a rule firing every 100 and now
    // 350, it visits 200 and 300 and stops at 400: count 3, cursor 300, kept {100, 200, 300}. The
    // *n <= cursor test keeps a calendar that does not move forward from looping in place. Past
    // kMaxKept the walk still counts, so the number dropped stays exact up to the step cap.
    for (int step = 0; step < kMaxSteps; ++step) {
        const auto n = engine.calendar.next_fire(spec, schedule.tz, cursor);
        if (!n || *n > now || *n <= cursor) break;
        if (kept.size() < kMaxKept) kept.push_back(*n);
        ++count;
        cursor = *n;
    }
    // Normally the first occurrence after now (400 above). If the step cap ended the walk it may
    // still be due, and the next tick goes on from there. None ends the schedule.
    const auto next = engine.calendar.next_fire(spec, schedule.tz, cursor);

    const bool skip = schedule.catch_up == store::kCatchUpSkip;
    const bool all = schedule.catch_up == store::kCatchUpAll;
    if (skip)
        kept.clear();
    else if (!all)
        kept.assign({cursor});
    // Cannot wrap below zero: count starts at 1 for the first occurrence and grows with each one
    // visited, and kept never holds more. With the three above, LATEST drops 2, SKIP 3 and ALL 0;
    // ALL over 100 due occurrences keeps 64 and drops 36.
    const std::uint64_t dropped = count - kept.size();

    for (const std::int64_t fire_at : kept) {
        // Tasks are written before the schedule advances. If an error comes between, the next tick
        // walks the same occurrences again and the fixed ids find the tasks already there; the
        // other order would lose them.
        const std::string id = TRY(engine::materialise(engine, schedule, fire_at, now));
        if (!skip && !all) {
            // Exactly grace_ms late is still in time: with a grace of 60000, a lateness of 60000
            // passes and 60001 fails. ALL does not fail an occurrence for its age.
            const auto lateness = util::checked_sub(now, fire_at);
            const bool late = !lateness || *lateness > schedule.grace_ms;
            if (late && TRY(claim(engine.tasks, id, now))) {
                const bool failed = TRY(releasing_on_error(
                    engine.tasks, id,
                    collab::tasks::fail(engine.tasks, id, kOwner, late_failure(schedule, fire_at),
                                        at(now))));
                if (failed) ++summary.failed;
            }
        }
        ++summary.materialised;
    }

    const std::optional<std::int64_t> last_kept =
        kept.empty() ? std::nullopt : std::optional(kept.back());
    // Under SKIP last_kept is none, so last_fired_at stays as it was. 0 rows means the schedule
    // was advanced, cancelled or retimed after due read it; the drops are then left out of this
    // summary, as they are not added to the row either.
    const int advanced =
        TRY(engine.schedules.execute(kAdvance, {schedule.schedule_id, first, next, last_kept,
                                                static_cast<std::int64_t>(dropped), now}));
    if (advanced == 1) summary.missed += dropped;
    return {};
}

DeliveryOutcome hand_over(ScheduleEngine& engine, const collab::tasks::OwnedTask& task,
                          const Route& route, std::int64_t now) {
    if (route.action == store::kActionWorkflow)
        return engine.launcher.launch(route.workflow_id.value_or(""), task.task_id);
    return engine.deliverer.deliver(DeliveryRequest{
        .task_id = task.task_id,
        .title = task.title,
        .description = task.description,
        .channels = store::split_channels(route.channels),
        .schedule_id = task.schedule_id,
        .fire_at = task.fire_at.value_or(now),
        .now = now,
    });
}

// Records a claimed task's outcome on it.
Result<void> record(ScheduleEngine& engine, const std::string& id, const DeliveryOutcome& outcome,
                    std::int64_t now, TickSummary& summary) {
    auto& tasks = engine.tasks;
    if (const auto* done = std::get_if<Delivered>(&outcome)) {
        // Counters rise only when the write reports a change: a task cancelled during its delivery
        // is no longer held by the scheduler, so its outcome is neither stored nor counted.
        if (TRY(collab::tasks::complete(tasks, id, kOwner, done->detail, at(now))))
            ++summary.delivered;
    } else if (const auto* retry = std::get_if<Retry>(&outcome)) {
        // The sum stops at the largest instant rather than wrapping into the past, which would
        // make the task due at once. With now 1000, a delay of 500 gives 1500 and one of -50 gives
        // 1000.
        const std::int64_t not_before =
            util::saturating_add(now, std::max<std::int64_t>(retry->delay_ms, 0));
        // False when the attempts are used up, and also when the task is no longer held. The fail
        // that follows checks the holder itself, so it closes the first case and changes nothing
        // in the second.
        if (TRY(collab::tasks::release_for_retry(tasks, kOwner, id, not_before, kMaxAttempts))) {
            ++summary.retried;
        } else if (TRY(collab::tasks::fail(tasks, id, kOwner, exhausted(retry->reason), at(now)))) {
            ++summary.failed;
        }
    } else {
        const auto& failed = std::get<Failed>(outcome);
        if (TRY(collab::tasks::fail(tasks, id, kOwner, failed.reason, at(now)))) ++summary.failed;
    }
    return {};
}

Result<void> deliver_pending(ScheduleEngine& engine, std::int64_t now, TickSummary& summary) {
    // Read once, after phase 1, so tasks made moments ago in this tick are included. A task put
    // back with no delay does not come up again in this list and waits for the next tick.
    const auto pending = TRY(collab::tasks::owned_pending(engine.tasks, kOwner, now));
    for (const collab::tasks::OwnedTask& task : pending) {
        // Read before the claim, so a failing read leaves the task PENDING with no attempt spent.
        const Route route = TRY(read_route(engine.tasks, task.schedule_id));
        if (!TRY(claim(engine.tasks, task.task_id, now))) continue;
        const DeliveryOutcome outcome = hand_over(engine, task, route, now);
        TRY(releasing_on_error(engine.tasks, task.task_id,
                               record(engine, task.task_id, outcome, now, summary)));
    }
    return {};
}

void log_to_stderr(std::string_view line) {
    platform::log(platform::LogLevel::Error, line);
}

// A tick on two fresh connections, its failures logged.
void one_pass(const calendar::Calendar& calendar, const std::filesystem::path& path,
              Deliverer& deliverer, WorkflowLauncher& launcher, const engine::ThreadHooks& hooks,
              const std::function<void(std::string_view)>& log) {
    auto schedules = engine::open_connection(path);
    if (!schedules) {
        log("[schedule] tick skipped: database unavailable");
        return;
    }
    auto tasks = engine::open_connection(path);
    if (!tasks) {
        log("[schedule] tick skipped: database unavailable");
        return;
    }
    ScheduleEngine engine{calendar, deliverer, launcher, std::move(*schedules), std::move(*tasks)};
    // A deliverer or launcher that throws must not end the thread: the pass
    // ends like one that met a database error.
    try {
        if (auto summary = engine::tick(engine, hooks.now()); !summary)
            log(fmt::format("[schedule] tick failed: {}", summary.error()));
        else if (summary->failed > 0)
            log(fmt::format("[schedule] {} due task(s) failed; each task holds its reason",
                            summary->failed));
    } catch (const std::exception& error) {
        log(fmt::format("[schedule] tick failed: {}", error.what()));
    }
}

}  // namespace

void to_json(ordered_json& out, const TickSummary& summary) {
    out = ordered_json::object();
    out["materialised"] = summary.materialised;
    out["delivered"] = summary.delivered;
    out["retried"] = summary.retried;
    out["failed"] = summary.failed;
    out["missed"] = summary.missed;
}

namespace engine {

Result<std::vector<store::TaskSchedule>> due(db::Connection& conn, std::int64_t now) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM task_schedules WHERE cancelled_at IS NULL AND next_fire_at IS NOT NULL "
        "AND next_fire_at <= ?1 ORDER BY next_fire_at ASC, schedule_id ASC",
        store::kColumns);
    return conn.query_all(sql, {now}, store::read_row);
}

Result<db::Connection> open_connection(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

std::string occurrence_task_id(std::string_view schedule_id, std::int64_t fire_at) {
    return util::sha256_hex(fmt::format("{}:{}", schedule_id, fire_at)).substr(0, 32);
}

Result<std::int64_t> recompute_all(db::Connection& conn, const calendar::Calendar& calendar,
                                   std::int64_t now) {
    std::int64_t changed = 0;
    for (const store::TaskSchedule& schedule : TRY(store::list_active(conn))) {
        if (!schedule.next_fire_at || *schedule.next_fire_at <= now) continue;
        const auto next = calendar.next_fire(
            {schedule.rule, schedule.rule_detail, schedule.local_time}, schedule.tz, now);
        // No later occurrence leaves the stored time in place rather than ending the schedule.
        // Otherwise a stored 5000 for which the calendar now says 4000 is moved to 4000.
        if (!next || *next == *schedule.next_fire_at) continue;
        changed +=
            TRY(conn.execute(kRefresh, {schedule.schedule_id, *next, now, *schedule.next_fire_at}));
    }
    return changed;
}

Result<std::string> materialise(ScheduleEngine& engine, const store::TaskSchedule& schedule,
                                std::int64_t fire_at, std::int64_t now) {
    collab::NewTask task = collab::NewTask::make(schedule.creator, schedule.title);
    task.task_id = occurrence_task_id(schedule.schedule_id, fire_at);
    task.description = schedule.description;
    task.priority = collab::tasks::parse_priority(schedule.priority);
    task.schedule_id = schedule.schedule_id;
    task.fire_at = fire_at;
    if (schedule.action == store::kActionNotify || schedule.action == store::kActionWorkflow) {
        task.assigned_to = std::string(collab::to_string(kOwner));
    } else {
        task.assigned_to = schedule.assigned_to;
        task.assigned_team = schedule.assigned_team;
    }
    TRY(collab::tasks::create(engine.tasks, task, at(now)));
    return std::move(*task.task_id);
}

Result<TickSummary> tick(ScheduleEngine& engine, std::int64_t now) {
    TickSummary summary;
    for (const store::TaskSchedule& schedule : TRY(engine::due(engine.schedules, now)))
        TRY(materialise_due(engine, schedule, now, summary));
    TRY(deliver_pending(engine, now, summary));
    return summary;
}

Result<bool> cancel(ScheduleEngine& engine, std::string_view schedule_id, std::int64_t now) {
    // The schedule goes first so that later ticks make no more tasks while the existing ones are
    // being cancelled. The tasks are cancelled even if this changes no row, which lets a repeated
    // call finish one that failed half-way.
    const bool cancelled = TRY(engine.schedules.execute(kCancelSchedule, {schedule_id, now})) == 1;
    for (const ScheduledTask& task : TRY(history(engine, schedule_id))) {
        if (task.state == "PENDING" || task.state == "BLOCKED" || task.state == "IN_PROGRESS")
            TRY(collab::tasks::cancel_tree(engine.tasks, task.task_id, at(now)));
    }
    return cancelled;
}

Result<std::vector<ScheduledTask>> history(ScheduleEngine& engine, std::string_view schedule_id) {
    return collab::tasks::for_schedule(engine.tasks, schedule_id);
}

Result<std::optional<std::string>> skip_next(ScheduleEngine& engine, std::string_view schedule_id,
                                             std::int64_t now) {
    const auto schedule = TRY(store::get(engine.schedules, schedule_id));
    if (!schedule || schedule->cancelled_at || !schedule->next_fire_at) return std::nullopt;
    std::string id = TRY(materialise(engine, *schedule, *schedule->next_fire_at, now));
    TRY(collab::tasks::cancel_tree(engine.tasks, id, at(now)));
    return id;
}

Result<Released> release_interrupted(db::Connection& conn, std::int64_t now) {
    return collab::tasks::release_interrupted(conn, kOwner, kMaxAttempts, exhausted(kInterrupted),
                                              now);
}

void run_passes(std::string local_zone, const std::filesystem::path& path, Deliverer& deliverer,
                WorkflowLauncher& launcher, const ThreadHooks& hooks,
                std::optional<std::uint64_t> passes) {
    const auto log = hooks.log ? hooks.log : log_to_stderr;
    const calendar::Calendar calendar(std::move(local_zone));
    // Failures here are only logged: the passes start anyway, working from the stored next_fire_at
    // values. The connection lives only for this statement.
    if (auto conn = open_connection(path); !conn) {
        log(fmt::format("[schedule] could not open the database: {}", conn.error()));
    } else if (auto changed = recompute_all(*conn, calendar, hooks.now()); !changed) {
        log(fmt::format("[schedule] startup recompute failed: {}", changed.error()));
    }
    for (std::uint64_t pass = 0; !passes || pass < *passes; ++pass) {
        one_pass(calendar, path, deliverer, launcher, hooks, log);
        hooks.sleep(kTickPeriod);
    }
}

void run_thread(std::string local_zone, const std::filesystem::path& path, Deliverer& deliverer,
                WorkflowLauncher& launcher) {
    run_passes(std::move(local_zone), path, deliverer, launcher, ThreadHooks{}, std::nullopt);
    std::terminate();  // run_passes without a count never returns
}

namespace {

void log_release_failure(const std::string& error) {
    log_to_stderr(fmt::format("[schedule] could not release interrupted deliveries: {}", error));
}

}  // namespace

void release_at_start(const std::filesystem::path& path) {
    auto conn = open_connection(path);
    if (!conn) return log_release_failure(conn.error());
    release_at_start(*conn);
}

void release_at_start(db::Connection& conn) {
    if (const auto released = release_interrupted(conn, util::now_ms()); !released)
        log_release_failure(released.error());
}

void start_thread(const std::filesystem::path& path, std::unique_ptr<Deliverer> deliverer,
                  std::unique_ptr<WorkflowLauncher> launcher) {
    try {
        // The lambda holds its own copy of the path and a share in both hands, so the references
        // passed down through run_thread stay valid for as long as the thread runs.
        std::thread thread = util::spawn_named(
            "scheduler", [path, deliverer = std::shared_ptr<Deliverer>(std::move(deliverer)),
                          launcher = std::shared_ptr<WorkflowLauncher>(std::move(launcher))] {
                run_thread("UTC", path, *deliverer, *launcher);
            });
        thread.detach();
    } catch (const std::exception& error) {
        util::panic(fmt::format("failed to spawn the scheduler thread: {}", error.what()));
    }
}

}  // namespace engine
}  // namespace kyv::schedule
