// The task store: the work that agents, the operator and the scheduler hand
// out, one row of `agent_tasks` per task and one row of `agent_task_deps` per
// dependency ("task may not start before depends_on is DONE"). This header
// holds the record and its enumerations, creation with its checks, the
// queue (who may take a task, which tasks are ready, the order in which ready
// work is offered, and the guarded claim), and every way a task ends: done or
// failed by its holder, closed out by the operator, cancelled with its
// descendants, the recovery sweeps for stalled and unreachable work, and the
// work of an owner that is not an agent (the scheduler): every statement on
// `agent_tasks` is in tasks.cpp.
//
// Every operation runs on its caller's connection (agents schema in place)
// and returns its value, a refusal, or SQLite's error unchanged. A refusal is
// its exact text and comes before anything is written. Times come from the
// `clock` parameter (util::now_ms unless a test pins it).
//
// Concurrency: nothing is kept in memory and no lock is taken; connections
// meet only in SQLite. A state change is one UPDATE that names the state it
// expects and re-tests who may make it, so of several agents claiming one
// task on their own connections exactly one gets it and the others get
// nothing (not an error); the same holds for complete, fail and close-out.
// Cancellation and the sweeps are a series of such UPDATEs without a
// transaction: an error stops them and what was changed before it stays. Creation writes the task
// and its dependency rows in one BEGIN IMMEDIATE transaction, its checks included: no connection
// ever sees a task without the dependencies it was created with.
//
// Queue order: effective priority = the priority's rank + one step for every
// whole 30000 ms since creation (integer division), highest first; then older
// first; then lower insertion order (seq).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::collab {

// DONE, FAILED and CANCELLED are final. Nothing writes BLOCKED; a row that
// carries it is held-up work of its holder.
enum class TaskState { Pending, InProgress, Blocked, Done, Failed, Cancelled };
// Ranks 0 to 3, in this order. Messages use the same words and ranks.
enum class Priority { Low, Normal, High, Urgent };

// The stored and JSON words: the upper-case names.
std::string_view to_string(TaskState state);
std::string_view to_string(Priority priority);
// LOW 0, NORMAL 1, HIGH 2, URGENT 3.
int rank(Priority priority);

struct Task {
    std::string task_id;
    std::optional<std::string> parent_id;
    std::string title;
    std::string description;
    std::string creator;
    std::optional<std::string> assigned_to;    // the agent it is directed at; none: any agent
    std::optional<std::string> assigned_team;  // only this team's active members may take it
    std::optional<std::string> assignee;       // who holds it now
    TaskState state = TaskState::Pending;
    Priority priority = Priority::Normal;
    std::int64_t attempts = 0;            // how many times it was claimed
    std::vector<std::string> depends_on;  // in the order the rows were written
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> result;
    std::optional<std::string> failure;

    bool operator==(const Task&) const = default;
};

// The record as the front end receives it, every key always present:
// "taskId", "parentId", "title", "description", "creator", "assignedTo",
// "assignedTeam", "assignee", "state", "priority", "attempts", "dependsOn",
// "createdAt", "startedAt", "completedAt", "result", "failure".
void to_json(nlohmann::ordered_json& out, const Task& task);

// A holder of tasks that is not an agent: its tasks are directed at and held
// by its word, it claims them on its own timetable (not_before), and it, not
// the stale sweep, puts back what it left interrupted (tasks::release_*).
enum class TaskOwner { Scheduler };
// "scheduler".
std::string_view to_string(TaskOwner owner);

// One occurrence task of a schedule, as its history lists it: the state word
// as stored.
struct ScheduledTask {
    std::string task_id;
    std::optional<std::string> schedule_id;
    std::string title;
    std::string state;
    std::optional<std::int64_t> fire_at;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::int64_t attempts = 0;
    std::optional<std::string> result;
    std::optional<std::string> failure;
    bool operator==(const ScheduledTask&) const = default;
};
// Keys "taskId", "scheduleId", "title", "state", "fireAt", "startedAt",
// "completedAt", "attempts", "result", "failure", every one always present.
void to_json(nlohmann::ordered_json& out, const ScheduledTask& task);

// How the operator closes out an open task.
enum class CloseOutcome { Done, Failed };
std::string_view to_string(CloseOutcome outcome);
// A command argument: exactly the text "DONE" or "FAILED"; any other text,
// or a value that is not a text, is refused with the reader's reason.
Result<CloseOutcome> parse_arg(std::type_identity<CloseOutcome>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<CloseOutcome>);

// What creation takes. Titles, creators and addressees are stored as given:
// callers clean and check them.
struct NewTask {
    std::optional<std::string> task_id;  // none: a new identifier
    std::optional<std::string> parent_id;
    std::string title;
    std::string description;
    std::string creator;
    std::optional<std::string> assigned_to;
    std::optional<std::string> assigned_team;
    Priority priority = Priority::Normal;
    std::vector<std::string> depends_on;  // checked and written in this order
    std::optional<std::string> schedule_id;
    std::optional<std::int64_t> fire_at;

    // From a creator and a title: empty description, NORMAL, no dependencies,
    // every optional field absent.
    static NewTask make(std::string creator, std::string title);
    // Directs the task at one agent, or restricts it to one team.
    NewTask& for_agent(std::string agent_id);
    NewTask& for_team(std::string team_id);
};

namespace tasks {

// Exact, case-sensitive words. Unknown stored words fall back: any other
// state reads as FAILED, any other priority (lower case included) as NORMAL.
TaskState parse_state(std::string_view word);
Priority parse_priority(std::string_view word);

// The select list of every task query: 17 columns of `agent_tasks` under the
// alias t, the dependency ids joined by character 31 among them. Map each
// row with read_row.
extern const std::string_view kColumns;

// One row selected with COLUMNS. A value of another type, or a NULL where a
// value is required, fails the read.
Result<Task> read_row(const db::Row& row);

// The task with this id; none when no row has it.
Result<std::optional<Task>> get(db::Connection& conn, std::string_view task_id);

// Stores a PENDING task (attempts 0, created now) with its dependency rows
// and returns it as stored. Checked first, in this order, the first failure
// refusing the whole creation:
//   each dependency in list order: itself -> "a task cannot depend on
//   itself"; no row -> "dependency {id} does not exist"; stored dependencies
//   lead from it back to the new task's id -> "dependency {id} would close a
//   cycle back to {task id}" (a dependency in any state passes otherwise);
//   then the parent: itself -> "a task cannot be its own parent"; no row ->
//   "parent {id} does not exist".
// Under an id that already exists the checks still run; the row is returned
// as stored, unchanged, and listed dependencies it lacks are added. The
// schedule columns are written only when schedule_id or fire_at is given.
Result<Task> create(db::Connection& conn, const NewTask& input,
                    const util::Clock& clock = util::now_ms);

// Ids of the task's dependencies that are missing or not DONE, ascending.
// Empty: the task is ready.
Result<std::vector<std::string>> unfinished_dependencies(db::Connection& conn,
                                                         std::string_view task_id);

// Every PENDING task that the agent may take (teams::kTaskVisibility) and
// whose dependencies are all DONE, in queue order. No length limit.
Result<std::vector<Task>> next_ready(db::Connection& conn, std::string_view agent_id,
                                     const util::Clock& clock = util::now_ms);

// Takes the task for the agent: PENDING -> IN_PROGRESS, assignee = agent,
// attempts + 1, started_at = now unless already set. Returns the task as
// stored after the claim, or none when it did not take place (unknown task,
// not PENDING, not open to the agent, archived or unknown agent, unfinished
// dependencies, or another claim was first).
Result<std::optional<Task>> claim(db::Connection& conn, std::string_view agent_id,
                                  std::string_view task_id,
                                  const util::Clock& clock = util::now_ms);

// Tasks directed at the agent or held by it, whatever their state, oldest
// first (created_at, then seq). Tasks open to it only through a team, or to
// anyone, are not among them.
Result<std::vector<Task>> for_agent(db::Connection& conn, std::string_view agent_id);

// Tasks the agent holds unfinished (IN_PROGRESS or BLOCKED), by started_at
// (none first), then seq.
Result<std::vector<Task>> current_work(db::Connection& conn, std::string_view agent_id);

// Every task, oldest first (created_at, then seq).
Result<std::vector<Task>> all(db::Connection& conn);

// ---- endings ----

// The holder finishes its task: IN_PROGRESS held by `holder` -> DONE with
// `result` (written even when empty; failure cleared) or FAILED with
// `failure` (result kept); completed_at = now, assignee kept. False, and
// nothing changed, when the task is not IN_PROGRESS or held by another.
Result<bool> complete(db::Connection& conn, std::string_view task_id, std::string_view holder,
                      std::string_view result, const util::Clock& clock = util::now_ms);
Result<bool> fail(db::Connection& conn, std::string_view task_id, std::string_view holder,
                  std::string_view failure, const util::Clock& clock = util::now_ms);

// The operator records the outcome of an open task (PENDING, IN_PROGRESS or
// BLOCKED, whoever holds it): state = outcome, the note as result (DONE) or
// failure (FAILED), stored as given and NULL when it is blank, the other of
// the two cleared, assignee = `actor`, completed_at = now. Returns the task
// as stored. Refused, in this order, before anything is written:
//   "there is no task {id}";
//   "{id} is already {STATE} — its outcome is recorded and cannot be replaced";
//   FAILED with a blank note: "a failure has to say what went wrong";
//   directed at an id with no agent row (archived agents count as agents):
//   "{id} is directed at "{assigned_to}", which is not an agent — whatever
//   runs that work records its own outcome" (the scheduler's work);
// and after the guarded update found the task changed by another writer:
//   "{id} changed while it was being closed out; nothing was recorded".
Result<Task> close_out(db::Connection& conn, std::string_view task_id, std::string_view actor,
                       CloseOutcome outcome, std::string_view note,
                       const util::Clock& clock = util::now_ms);

// Cancels the task and every descendant (by parent_id), a task before its
// children, each still open one -> CANCELLED with completed_at = now; a
// final task is left as it is but its descendants are still cancelled.
// Returns how many tasks changed (0 for an unknown id). Tasks that merely
// depend on a cancelled one are left to fail_unreachable.
Result<std::int64_t> cancel_tree(db::Connection& conn, std::string_view task_id,
                                 const util::Clock& clock = util::now_ms);

// The instant at or before which work started `stale_after_ms` ago counts
// as stale, shared by the task and the message recovery: now - stale_after,
// a negative stale-after counting as 0; none when that instant lies before
// the first representable one (then nothing is stale).
std::optional<std::int64_t> stale_cutoff(std::int64_t now, std::int64_t stale_after_ms);

struct StaleTasks {
    std::int64_t requeued = 0;
    std::int64_t abandoned = 0;

    bool operator==(const StaleTasks&) const = default;
};

// Work whose holder went quiet: every IN_PROGRESS task started at or before
// stale_cutoff. First those claimed `attempts_limit` times or more -> FAILED
// "abandoned by its worker too many times" (assignee kept); then the rest
// -> PENDING with assignee and started_at cleared (attempts kept, so each
// requeue brings the task one claim closer to being abandoned). Tasks
// directed at or held by a TaskOwner are left alone: the owner releases its
// own interrupted work (release_interrupted).
Result<StaleTasks> recover_stale(db::Connection& conn, std::int64_t stale_after_ms,
                                 std::int64_t attempts_limit,
                                 const util::Clock& clock = util::now_ms);

// ---- work of an owner that is not an agent ----

// A PENDING task directed at an owner whose not_before has passed.
struct OwnedTask {
    std::string task_id;
    std::string title;
    std::string description;
    std::optional<std::string> schedule_id;
    std::optional<std::int64_t> fire_at;
};

// The owner's PENDING tasks whose not_before is none or at or before now, by
// fire_at (none last), then insertion order.
Result<std::vector<OwnedTask>> owned_pending(db::Connection& conn, TaskOwner owner,
                                             std::int64_t now);

// Takes one of the owner's tasks: PENDING, directed at the owner and
// not_before passed -> IN_PROGRESS held by the owner, attempts + 1,
// started_at = now unless already set. False when it did not take place.
// Dependencies and teams play no part.
Result<bool> claim_owned(db::Connection& conn, TaskOwner owner, std::string_view task_id,
                         std::int64_t now);

// The owner's holder word for complete and fail.
inline Result<bool> complete(db::Connection& conn, std::string_view task_id, TaskOwner owner,
                             std::string_view result, const util::Clock& clock = util::now_ms) {
    return complete(conn, task_id, to_string(owner), result, clock);
}
inline Result<bool> fail(db::Connection& conn, std::string_view task_id, TaskOwner owner,
                         std::string_view failure, const util::Clock& clock = util::now_ms) {
    return fail(conn, task_id, to_string(owner), failure, clock);
}

// Puts a task the owner holds IN_PROGRESS back to PENDING (assignee cleared,
// attempts and started_at kept) to be offered again at once, after an error
// that followed its claim. False when it holds no such task.
Result<bool> release(db::Connection& conn, TaskOwner owner, std::string_view task_id);

// As release, but only while the task was claimed fewer than
// `attempts_limit` times, and not offered again before `not_before`.
Result<bool> release_for_retry(db::Connection& conn, TaskOwner owner, std::string_view task_id,
                               std::int64_t not_before, std::int64_t attempts_limit);

// Puts back every task the owner holds IN_PROGRESS, for an owner that starts
// again after a crash or a kill: those claimed fewer than `attempts_limit`
// times -> PENDING (assignee cleared), then the rest -> FAILED with
// `failure`, completed_at = now.
Result<StaleTasks> release_interrupted(db::Connection& conn, TaskOwner owner,
                                       std::int64_t attempts_limit, std::string_view failure,
                                       std::int64_t now);

// The tasks made for a schedule's occurrences, newest fire time first (then
// newest insertion); empty for an id no task carries.
Result<std::vector<ScheduledTask>> for_schedule(db::Connection& conn, std::string_view schedule_id);

// PENDING and BLOCKED tasks with a dependency that is missing, FAILED or
// CANCELLED: they can never run. Oldest first (created_at, then seq).
Result<std::vector<Task>> unreachable_candidates(db::Connection& conn);

// Fails every unreachable task with "cannot run: depends on work that will
// never finish ({ids})", the ids being its unfinished_dependencies joined by
// ", ". Repeats until a pass finds nothing, as a failed task can make its
// dependants unreachable in turn. Returns how many tasks it failed.
Result<std::int64_t> fail_unreachable(db::Connection& conn,
                                      const util::Clock& clock = util::now_ms);

}  // namespace tasks
}  // namespace kyv::collab
