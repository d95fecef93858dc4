// The scheduler engine: turns stored schedules into work, and the thread
// that does so for the life of the process.
//
// A tick has two phases. Phase 1, on the schedules connection, reads every
// due schedule (next_fire_at <= now), steps through its due occurrences with
// the calendar (at most 10000 steps; the first 64 kept), applies its catch-up
// policy, makes each kept occurrence one task of `agent_tasks` under a fixed
// id (occurrence_task_id) and advances the schedule:
//   LATEST (any word but ALL and SKIP) keeps only the latest due occurrence;
//     one older than grace_ms is claimed and failed "missed: due {local time
//     or "{T} (UTC ms)"}, the app was not running";
//   ALL keeps the earliest 64, in time order;
//   SKIP keeps none.
// Occurrences counted but not kept are added to the schedule's missed_count.
// Phase 2, on the tasks connection, claims each of the scheduler's pending
// tasks (assigned to "scheduler", not_before passed) and hands it to the
// deliverer (reminders) or the launcher (WORKFLOW occurrences), then records
// the outcome: Delivered -> DONE with the detail as result; Retry -> PENDING
// again after the delay, until the 5th attempt fails "delivery failed 5
// times: {reason}"; Failed -> FAILED with the reason. AGENT_TASK occurrences
// wait in the agents' queue and are never delivered here.
//
// Concurrency: the thread and the `schedules_tick` command may tick at once
// on their own connections; no lock is kept in memory. Every write is guarded
// in SQLite: occurrence ids are fixed and inserted or ignored, the advance
// names the next_fire_at it read, a claim names the state, assignee and
// not_before it expects, and completion, failure and release name the holder
// "scheduler" and IN_PROGRESS. So two ticks make each task once, deliver it
// once and count each missed occurrence once.
//
// Errors: the first database error ends a tick and is returned; what was
// written stays and the rest waits for the next tick. A task claimed before
// such an error is released at once (PENDING again, its attempt counted)
// when the database lets us, and otherwise at the next start: start()
// releases the scheduler's IN_PROGRESS tasks before the thread's first pass
// (the 5th attempt fails "delivery failed 5 times: interrupted"), so a crash
// or a kill mid-delivery never strands a reminder. The agents' stale-task
// recovery leaves the scheduler's tasks to this.
//
// Instants are util::now_ms milliseconds; sums and differences of them
// saturate (an occurrence whose lateness overflows counts as late).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collab/tasks.hpp"
#include "db/connection.hpp"
#include "schedule/calendar.hpp"
#include "schedule/delivery.hpp"
#include "schedule/store.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::schedule {

// The scheduler's own tasks are directed at and held by this owner (its word
// is "scheduler"); collab::tasks runs every statement on them.
inline constexpr collab::TaskOwner kOwner = collab::TaskOwner::Scheduler;
inline constexpr std::chrono::seconds kTickPeriod{15};
inline constexpr int kMaxSteps = 10'000;         // calendar steps per schedule per tick
inline constexpr std::size_t kMaxKept = 64;      // occurrences kept per schedule per tick
inline constexpr std::int64_t kMaxAttempts = 5;  // deliveries per task

// What a tick counted.
//   materialised: kept occurrences made into tasks (new or already there);
//   delivered, retried, failed: outcomes recorded in phase 2 (failed also
//     counts phase 1's late occurrences);
//   missed: occurrences dropped by the catch-up policy of schedules whose
//     advance this tick made.
struct TickSummary {
    std::uint64_t materialised = 0;
    std::uint64_t delivered = 0;
    std::uint64_t retried = 0;
    std::uint64_t failed = 0;
    std::uint64_t missed = 0;
    bool operator==(const TickSummary&) const = default;
};
// {"materialised":..,"delivered":..,"retried":..,"failed":..,"missed":..}
void to_json(nlohmann::ordered_json& out, const TickSummary& summary);

// One occurrence task of a schedule, as its history lists it (with its JSON
// form, in the task store).
using collab::ScheduledTask;

// What a tick works on. The two connections are open on one database file
// with the agents and schedule schemas in place; the engine owns them and
// borrows the deliverer and launcher, which must outlive it.
struct ScheduleEngine {
    calendar::Calendar calendar;
    Deliverer& deliverer;
    WorkflowLauncher& launcher;
    db::Connection schedules;  // due query, advance, schedule writes
    db::Connection tasks;      // task creation, claims, outcomes, the pending query
};

namespace engine {
// Uncancelled schedules with next_fire_at <= now, by next_fire_at, then id.
Result<std::vector<store::TaskSchedule>> due(db::Connection& conn, std::int64_t now);

// A connection on `path` (the tables are made at start), or the
// database's error.
Result<db::Connection> open_connection(const std::filesystem::path& path);

// The first 32 hex digits of SHA-256 over "{schedule_id}:{fire_at}" (the
// instant in decimal): the same occurrence always maps to the same task.
std::string occurrence_task_id(std::string_view schedule_id, std::int64_t fire_at);

// Start-up pass: every active schedule whose next_fire_at lies after now is
// set to the calendar's first occurrence after now when that differs (and
// exists); due schedules are left to the tick. Returns how many changed.
Result<std::int64_t> recompute_all(db::Connection& conn, const calendar::Calendar& calendar,
                                   std::int64_t now);

// Makes the occurrence of `schedule` at `fire_at` a PENDING task unless it
// exists (then it is left as it is) and returns its id. NOTIFY and WORKFLOW
// occurrences are assigned to "scheduler", agent work to the schedule's
// agent or team. Writes nothing to task_schedules.
Result<std::string> materialise(ScheduleEngine& engine, const store::TaskSchedule& schedule,
                                std::int64_t fire_at, std::int64_t now);

// One pass of both phases at `now`.
Result<TickSummary> tick(ScheduleEngine& engine, std::int64_t now);

// Cancels the schedule (true when this call did) and then, whether or not
// it did, cancels each of its PENDING, BLOCKED or IN_PROGRESS occurrence
// tasks with their descendants.
Result<bool> cancel(ScheduleEngine& engine, std::string_view schedule_id, std::int64_t now);

// The schedule's occurrence tasks, newest fire time first (then newest
// insertion); empty for an id no task carries.
Result<std::vector<ScheduledTask>> history(ScheduleEngine& engine, std::string_view schedule_id);

// Makes the next occurrence's task (as a tick would) and cancels it, so the
// tick that reaches it delivers nothing and moves on. Returns its id; none
// for an unknown, cancelled or finished schedule. Calling it again before
// that tick answers the same id.
Result<std::optional<std::string>> skip_next(ScheduleEngine& engine, std::string_view schedule_id,
                                             std::int64_t now);

// What releasing the scheduler's interrupted tasks changed: requeued,
// IN_PROGRESS -> PENDING (attempts below 5); abandoned, IN_PROGRESS ->
// FAILED "delivery failed 5 times: interrupted".
using Released = collab::tasks::StaleTasks;
// Puts back every task the scheduler holds IN_PROGRESS: run once at start,
// before any tick of this process can have claimed one.
Result<Released> release_interrupted(db::Connection& conn, std::int64_t now);

// What the thread's passes read and do besides the database, so that a test
// can run them without waiting.
struct ThreadHooks {
    util::Clock now = util::now_ms;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
    };
    // One "[schedule] ..." line without its line end; the default writes it
    // to the runtime log (platform/log.hpp) as an error.
    std::function<void(std::string_view)> log;
};

// The thread's work: the start-up recompute on one connection, then ticks,
// each on two fresh connections, with kTickPeriod of sleep after each;
// `passes` ticks, or for ever when none. Logs "[schedule] could not open the
// database: {}", "[schedule] startup recompute failed: {}", "[schedule] tick
// skipped: database unavailable", "[schedule] tick failed: {}" and, after a
// tick in which due tasks failed for good, "[schedule] {n} due task(s)
// failed; each task holds its reason".
void run_passes(std::string local_zone, const std::filesystem::path& path, Deliverer& deliverer,
                WorkflowLauncher& launcher, const ThreadHooks& hooks,
                std::optional<std::uint64_t> passes);

// run_passes for ever, with the real clock, sleep and stderr.
[[noreturn]] void run_thread(std::string local_zone, const std::filesystem::path& path,
                             Deliverer& deliverer, WorkflowLauncher& launcher);

// The start, in two steps: first release_at_start, on a connection of its
// own on `path` or on the caller's `conn` (release_interrupted at now; a
// failure, of the opening too, is logged "[schedule] could not release
// interrupted deliveries: {}" and the start goes on); then start_thread,
// which starts the detached thread "scheduler" running run_thread with the
// local zone "UTC", owning the deliverer and the launcher. A thread that
// cannot be created ends the process with a panic.
void release_at_start(const std::filesystem::path& path);
void release_at_start(db::Connection& conn);
void start_thread(const std::filesystem::path& path, std::unique_ptr<Deliverer> deliverer,
                  std::unique_ptr<WorkflowLauncher> launcher);

}  // namespace engine
}  // namespace kyv::schedule
