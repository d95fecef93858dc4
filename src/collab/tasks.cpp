/*
 * Keeps a task queue in agent_tasks and agent_task_deps. A task enters as PENDING through create,
 * is found by next_ready or owned_pending, taken by claim or claim_owned, and ended by complete,
 * fail, close_out or cancel_tree; recover_stale, release_interrupted and fail_unreachable deal
 * with work that stopped or cannot start. State changes are UPDATEs whose WHERE clause names the
 * state, and often the holder, the row must still have, and the changed-row count tells whether
 * the caller won. Full Task rows are read through select_tasks and read_row, which must agree on
 * the columns.
 */
#include "collab/tasks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "collab/teams.hpp"
#include "command/command_args.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"
#include "util/id.hpp"
#include "util/words.hpp"

namespace kyv::collab {
namespace {

using nlohmann::ordered_json;

// These words are what the state column holds. The SQL below repeats them as literals, so a
// changed word has to change there too.
constexpr std::array<std::string_view, 6> kTaskStateWords = {"PENDING", "IN_PROGRESS", "BLOCKED",
                                                             "DONE",    "FAILED",      "CANCELLED"};
constexpr std::array<std::string_view, 4> kPriorityWords = {"LOW", "NORMAL", "HIGH", "URGENT"};
// Spelled like the two task states, because close_out binds this word straight into the state
// column.
constexpr std::array<std::string_view, 2> kCloseWords = {"DONE", "FAILED"};
// An owner's word stands in assigned_to and assignee where an agent's id would otherwise stand.
constexpr std::array<std::string_view, 1> kOwnerWords = {"scheduler"};

// Dependency ids are joined with this character (the unit separator) in the
// select list and split at it when read.
constexpr char kIdSeparator = '\x1f';

// The ready test of the task whose id is the SQL expression `task`: none of
// its dependencies is missing or other than DONE.
std::string ready_test(std::string_view task) {
    // The LEFT JOIN gives a NULL state for a dependency without a task row, which then counts as
    // unfinished. A task with no dependencies is ready, as the inner select is empty. `task` is
    // pasted into the SQL, so it has to be an expression such as t.task_id or ?1 and not the id
    // itself.
    return fmt::format(
        "NOT EXISTS (SELECT 1 FROM agent_task_deps d LEFT JOIN agent_tasks p "
        "ON p.task_id = d.depends_on WHERE d.task_id = {} "
        "AND (p.state IS NULL OR p.state <> 'DONE'))",
        task);
}

constexpr std::string_view kSelectDeps =
    "SELECT depends_on FROM agent_task_deps WHERE task_id = ?1";
// With OR IGNORE a row that would break a uniqueness constraint is skipped without an error;
// create then reads back whichever row holds the id.
constexpr std::string_view kInsertTask =
    "INSERT OR IGNORE INTO agent_tasks (task_id, parent_id, title, description, creator, "
    "assigned_to, assignee, state, priority, priority_rank, attempts, created_at, assigned_team) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'PENDING', ?7, ?8, 0, ?9, ?10)";
// Parameters ?1 to ?10 mean the same as in kInsertTask; only ?11 and ?12 are added. Keep the two
// in step.
constexpr std::string_view kInsertScheduledTask =
    "INSERT OR IGNORE INTO agent_tasks (task_id, parent_id, title, description, creator, "
    "assigned_to, assignee, state, priority, priority_rank, attempts, created_at, assigned_team, "
    "schedule_id, fire_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'PENDING', ?7, ?8, 0, ?9, ?10, ?11, ?12)";
constexpr std::string_view kInsertDep =
    "INSERT OR IGNORE INTO agent_task_deps (task_id, depends_on) VALUES (?1, ?2)";
// The condition of ready_test turned into a list: a task is ready exactly when this returns no
// row. Ids of missing tasks are included.
constexpr std::string_view kSelectUnfinished =
    "SELECT d.depends_on FROM agent_task_deps d LEFT JOIN agent_tasks p "
    "ON p.task_id = d.depends_on WHERE d.task_id = ?1 "
    "AND (p.state IS NULL OR p.state <> 'DONE') ORDER BY d.depends_on";

// The assignee and state tests make this change nothing for a worker whose task was meanwhile
// requeued, cancelled or claimed by another. Clearing failure keeps a DONE row from carrying a
// failure text.
constexpr std::string_view kComplete =
    "UPDATE agent_tasks SET state = 'DONE', result = ?3, failure = NULL, completed_at = ?4 "
    "WHERE task_id = ?1 AND assignee = ?2 AND state = 'IN_PROGRESS'";
constexpr std::string_view kFail =
    "UPDATE agent_tasks SET state = 'FAILED', failure = ?3, completed_at = ?4 "
    "WHERE task_id = ?1 AND assignee = ?2 AND state = 'IN_PROGRESS'";
constexpr std::string_view kIsAgent = "SELECT 1 FROM agents WHERE agent_id = ?1";
// Repeats the checks of close_out inside the write: still open, and directed
// at nobody or at an agent.
constexpr std::string_view kCloseOut =
    "UPDATE agent_tasks SET state = ?2, "
    "result = CASE WHEN ?2 = 'DONE' THEN ?3 ELSE NULL END, "
    "failure = CASE WHEN ?2 = 'FAILED' THEN ?3 ELSE NULL END, "
    "assignee = ?4, completed_at = ?5 "
    "WHERE task_id = ?1 AND state NOT IN ('DONE', 'FAILED', 'CANCELLED') "
    "AND (assigned_to IS NULL OR EXISTS (SELECT 1 FROM agents WHERE agent_id = assigned_to))";
// Finished rows do not match, so they keep their outcome and completed_at and add 0 to the count
// in cancel_tree.
constexpr std::string_view kCancel =
    "UPDATE agent_tasks SET state = 'CANCELLED', completed_at = ?2 "
    "WHERE task_id = ?1 AND state NOT IN ('DONE', 'FAILED', 'CANCELLED')";
constexpr std::string_view kSelectChildren = "SELECT task_id FROM agent_tasks WHERE parent_id = ?1";
// An owner's work (?3, the one TaskOwner's word) is neither abandoned nor
// requeued here: the owner releases its own.
static_assert(kOwnerWords.size() == 1, "the stale sweep names every owner");
// A macro, because adjacent string literals join at compile time and string_view constants do not.
// The IS NULL branches are needed: `<>` against NULL yields NULL, which WHERE takes as false, so
// without them a task directed at nobody would not be swept. ?2 is the cutoff and ?3 the owner's
// word in both statements.
#define KYV_STALE_TASK                                \
    "state = 'IN_PROGRESS' AND started_at <= ?2 "     \
    "AND (assigned_to IS NULL OR assigned_to <> ?3) " \
    "AND (assignee IS NULL OR assignee <> ?3)"
constexpr std::string_view kAbandon =
    "UPDATE agent_tasks SET state = 'FAILED', failure = ?5, completed_at = ?1 "
    "WHERE " KYV_STALE_TASK " AND attempts >= ?4";
// started_at is cleared so that the COALESCE in the next claim sets a fresh time; if it stayed,
// the task would look stale again right after being claimed. attempts is kept, which lets kAbandon
// end a task that keeps going stale.
constexpr std::string_view kRequeueStale =
    "UPDATE agent_tasks SET state = 'PENDING', assignee = NULL, started_at = NULL "
    "WHERE " KYV_STALE_TASK;
#undef KYV_STALE_TASK
constexpr std::string_view kAbandoned = "abandoned by its worker too many times";
// Work of an owner (?2 its word): claimed on its timetable, put back after an
// error (at once), for a retry (not before ?3, below ?4 claims) or after an
// interruption.
constexpr std::string_view kOwnedPending =
    "SELECT task_id, title, description, schedule_id, fire_at FROM agent_tasks "
    "WHERE state = 'PENDING' AND assigned_to = ?1 AND (not_before IS NULL OR not_before <= ?2) "
    "ORDER BY fire_at IS NULL, fire_at ASC, seq ASC";
// Repeats the conditions of kOwnedPending, as the row may have changed since it was listed. The
// releases for owners leave started_at in place, so COALESCE keeps the time of the first claim.
constexpr std::string_view kClaimOwned =
    "UPDATE agent_tasks SET state = 'IN_PROGRESS', assignee = ?2, attempts = attempts + 1, "
    "started_at = COALESCE(started_at, ?3) "
    "WHERE task_id = ?1 AND state = 'PENDING' AND assigned_to = ?2 "
    "AND (not_before IS NULL OR not_before <= ?3)";
// Leaves not_before as it is. A claim needed that time to have passed already, so the task can be
// claimed again at once. The attempt stays counted.
constexpr std::string_view kReleaseOwned =
    "UPDATE agent_tasks SET state = 'PENDING', assignee = NULL "
    "WHERE task_id = ?1 AND assignee = ?2 AND state = 'IN_PROGRESS'";
// With a limit of 3, a task on its first or second claim goes back to PENDING; on its third the
// statement matches nothing and the task stays IN_PROGRESS.
constexpr std::string_view kReleaseForRetry =
    "UPDATE agent_tasks SET state = 'PENDING', assignee = NULL, not_before = ?3 "
    "WHERE task_id = ?1 AND assignee = ?2 AND state = 'IN_PROGRESS' AND attempts < ?4";
constexpr std::string_view kRequeueInterrupted =
    "UPDATE agent_tasks SET state = 'PENDING', assignee = NULL "
    "WHERE assignee = ?1 AND state = 'IN_PROGRESS' AND attempts < ?2";
// Has no attempts test and fails whatever the owner still holds in progress, so it must run after
// kRequeueInterrupted has taken back the tasks below the limit.
constexpr std::string_view kAbandonInterrupted =
    "UPDATE agent_tasks SET state = 'FAILED', failure = ?2, completed_at = ?3 "
    "WHERE assignee = ?1 AND state = 'IN_PROGRESS'";
constexpr std::string_view kScheduleHistory =
    "SELECT task_id, schedule_id, title, state, fire_at, started_at, completed_at,\n"
    "attempts, result, failure\n"
    "FROM agent_tasks\n"
    "WHERE schedule_id = ?1\n"
    "ORDER BY fire_at DESC, seq DESC";
// The state is tested again because a candidate may have been claimed or cancelled after it was
// listed; such a task is left alone.
constexpr std::string_view kFailUnreachable =
    "UPDATE agent_tasks SET state = 'FAILED', failure = ?2, completed_at = ?3 "
    "WHERE task_id = ?1 AND state IN ('PENDING', 'BLOCKED')";

// The alias t is part of the contract: kColumns and the clauses passed as `rest` refer to the
// table by it.
std::string select_tasks(std::string_view rest) {
    return fmt::format("SELECT {} FROM agent_tasks t {}", tasks::kColumns, rest);
}

Result<std::string> read_text(const db::Row& row) {
    return row.checked_text(0);
}

// Empty text must give no ids, while the loop would give one empty id. For "t1" and "t2" joined,
// the first separator is at 2, which yields "t1" and sets start to 3. The next find returns npos;
// npos - start is then longer than what is left, and substr cuts it to the end.
std::vector<std::string> split_ids(std::string_view joined) {
    std::vector<std::string> ids;
    if (joined.empty()) return ids;
    for (std::size_t start = 0;;) {
        const std::size_t end = joined.find(kIdSeparator, start);
        ids.emplace_back(joined.substr(start, end - start));
        if (end == std::string_view::npos) return ids;
        start = end + 1;
    }
}

// Refuses with the first dependency of `input` (whose id is `id`) that fails
// its checks. Runs inside the creation's transaction.
Result<void> check_dependencies(db::Connection& conn, const NewTask& input, const std::string& id) {
    // Tasks already walked without reaching `id`: a later walk that meets
    // one need not go further, as no row changes while the checks run.
    std::unordered_set<std::string> visited;
    // Walks from each dependency through what it depends on in turn; meeting `id` means the new
    // edge would close a loop. If B already depends on A and A is given with B as a dependency,
    // the walk starts at B, reaches A and is refused.
    for (const std::string& dep : input.depends_on) {
        if (dep == id) return fail("a task cannot depend on itself");
        if (!TRY(tasks::get(conn, dep)))
            return fail(fmt::format("dependency {} does not exist", dep));
        std::vector<std::string> stack{dep};
        while (!stack.empty()) {
            std::string at = std::move(stack.back());
            stack.pop_back();
            if (at == id)
                return fail(fmt::format("dependency {} would close a cycle back to {}", dep, id));
            // This also ends the walk when the stored rows themselves contain a loop.
            if (!visited.insert(at).second) continue;
            for (std::string& next : TRY(conn.query_all(kSelectDeps, {at}, read_text)))
                stack.push_back(std::move(next));
        }
    }
    return {};
}

// Looks one level up only: the parent must exist and must not be the task itself. Longer loops of
// parents are not searched for here; cancel_tree ends on them through its own visited set.
Result<void> check_parent(db::Connection& conn, const NewTask& input, const std::string& id) {
    if (!input.parent_id) return {};
    if (*input.parent_id == id) return fail("a task cannot be its own parent");
    if (!TRY(tasks::get(conn, *input.parent_id)))
        return fail(fmt::format("parent {} does not exist", *input.parent_id));
    return {};
}

}  // namespace

std::string_view to_string(TaskState state) {
    return util::word_of(kTaskStateWords, state);
}

std::string_view to_string(Priority priority) {
    return util::word_of(kPriorityWords, priority);
}

// The enumerator's number is stored as priority_rank, and next_ready adds waiting time to it.
// Renumbering the enum would change the queue order and disagree with rows already stored.
int rank(Priority priority) {
    return static_cast<int>(priority);
}

std::string_view to_string(TaskOwner owner) {
    return util::word_of(kOwnerWords, owner);
}

// The state is the stored word itself, not parsed as for a Task, so an unknown word is passed on
// as it stands.
void to_json(ordered_json& out, const ScheduledTask& task) {
    out = ordered_json::object();
    out["taskId"] = task.task_id;
    out["scheduleId"] = json::or_null(task.schedule_id);
    out["title"] = task.title;
    out["state"] = task.state;
    out["fireAt"] = json::or_null(task.fire_at);
    out["startedAt"] = json::or_null(task.started_at);
    out["completedAt"] = json::or_null(task.completed_at);
    out["attempts"] = task.attempts;
    out["result"] = json::or_null(task.result);
    out["failure"] = json::or_null(task.failure);
}

std::string_view to_string(CloseOutcome outcome) {
    return util::word_of(kCloseWords, outcome);
}

Result<CloseOutcome> parse_arg(std::type_identity<CloseOutcome>, const nlohmann::json& value) {
    if (!value.is_string()) return fail(command::invalid_type_text(value, "enum CloseOutcome"));
    // get_ref throws when the value has another type, so the is_string test has to come first.
    const auto& word = value.get_ref<const std::string&>();
    if (auto outcome = util::parse_word<CloseOutcome>(kCloseWords, word)) return *outcome;
    return fail(fmt::format("unknown variant `{}`, expected `DONE` or `FAILED`", word));
}

void to_json(ordered_json& out, const Task& task) {
    out = ordered_json::object();
    out["taskId"] = task.task_id;
    out["parentId"] = json::or_null(task.parent_id);
    out["title"] = task.title;
    out["description"] = task.description;
    out["creator"] = task.creator;
    out["assignedTo"] = json::or_null(task.assigned_to);
    out["assignedTeam"] = json::or_null(task.assigned_team);
    out["assignee"] = json::or_null(task.assignee);
    out["state"] = to_string(task.state);
    out["priority"] = to_string(task.priority);
    out["attempts"] = task.attempts;
    out["dependsOn"] = task.depends_on;
    out["createdAt"] = task.created_at;
    out["startedAt"] = json::or_null(task.started_at);
    out["completedAt"] = json::or_null(task.completed_at);
    out["result"] = json::or_null(task.result);
    out["failure"] = json::or_null(task.failure);
}

// Leaves every other field at its default. Without a task_id, create draws a new id.
NewTask NewTask::make(std::string creator, std::string title) {
    NewTask task;
    task.creator = std::move(creator);
    task.title = std::move(title);
    return task;
}

// Returns the object itself so that calls can be chained. The agent and the team are separate
// fields, and setting one does not clear the other.
NewTask& NewTask::for_agent(std::string agent_id) {
    assigned_to = std::move(agent_id);
    return *this;
}

NewTask& NewTask::for_team(std::string team_id) {
    assigned_team = std::move(team_id);
    return *this;
}

namespace tasks {

// The dependency ids come from a subquery ordered by rowid, so they read back
// in the order their rows were written (an aggregate over an ordered subquery
// is never flattened into it).
const std::string_view kColumns =
    "t.task_id, t.parent_id, t.title, t.description, t.creator, t.assigned_to, t.assignee, "
    "t.state, t.priority, t.attempts, t.created_at, t.started_at, t.completed_at, t.result, "
    "t.failure, (SELECT GROUP_CONCAT(depends_on, char(31)) FROM (SELECT depends_on FROM "
    "agent_task_deps WHERE task_id = t.task_id ORDER BY rowid)), t.assigned_team";

// An unknown stored word reads as Failed, which close_out treats as already ended.
TaskState parse_state(std::string_view word) {
    return util::parse_word<TaskState>(kTaskStateWords, word).value_or(TaskState::Failed);
}

// The fallback only affects the value that is read back; the queue sorts by the stored
// priority_rank, not by this word.
Priority parse_priority(std::string_view word) {
    return util::parse_word<Priority>(kPriorityWords, word).value_or(Priority::Normal);
}

// The indexes follow kColumns by position. A column inserted in the middle there shifts all later
// ones here, so add new ones at the end, as with assigned_team at 16.
Result<Task> read_row(const db::Row& row) {
    Task task;
    task.task_id = TRY(row.checked_text(0));
    task.parent_id = TRY(row.checked_optional_text(1));
    task.title = TRY(row.checked_text(2));
    task.description = TRY(row.checked_text(3));
    task.creator = TRY(row.checked_text(4));
    task.assigned_to = TRY(row.checked_optional_text(5));
    task.assignee = TRY(row.checked_optional_text(6));
    task.state = parse_state(TRY(row.checked_text(7)));
    task.priority = parse_priority(TRY(row.checked_text(8)));
    task.attempts = TRY(row.checked_int64(9));
    task.created_at = TRY(row.checked_int64(10));
    task.started_at = TRY(row.checked_optional_int64(11));
    task.completed_at = TRY(row.checked_optional_int64(12));
    task.result = TRY(row.checked_optional_text(13));
    task.failure = TRY(row.checked_optional_text(14));
    // GROUP_CONCAT over no rows is NULL, which becomes empty text and then an empty list. The
    // char(31) in kColumns and kIdSeparator are the same character and have to change together.
    task.depends_on = split_ids(TRY(row.checked_optional_text(15)).value_or(""));
    task.assigned_team = TRY(row.checked_optional_text(16));
    return task;
}

// The SQL text is built on the first call and reused. An unknown id gives an empty optional, not
// an error.
Result<std::optional<Task>> get(db::Connection& conn, std::string_view task_id) {
    static const std::string sql = select_tasks("WHERE t.task_id = ?1");
    return conn.query_optional(sql, {task_id}, read_row);
}

// The id is settled first, because the cycle check needs it before a row exists. Checks, inserts
// and the read back share one write_atomically call, so the dependencies that were checked and the
// rows written from them belong to the same transaction.
Result<Task> create(db::Connection& conn, const NewTask& input, const util::Clock& clock) {
    const std::string id = input.task_id ? *input.task_id : util::new_id();
    const std::int64_t now = clock();
    return db::write_atomically(conn, [&]() -> Result<Task> {
        TRY(check_dependencies(conn, input, id));
        TRY(check_parent(conn, input, id));
        const std::string_view priority = to_string(input.priority);
        // Either field alone selects the longer statement; the one that is not set is stored as
        // NULL.
        if (input.schedule_id || input.fire_at) {
            TRY(conn.execute(kInsertScheduledTask,
                             {id, input.parent_id, input.title, input.description, input.creator,
                              input.assigned_to, priority, rank(input.priority), now,
                              input.assigned_team, input.schedule_id, input.fire_at}));
        } else {
            TRY(conn.execute(kInsertTask, {id, input.parent_id, input.title, input.description,
                                           input.creator, input.assigned_to, priority,
                                           rank(input.priority), now, input.assigned_team}));
        }
        // Written in the order given, which the subquery in kColumns relies on when it sorts by
        // rowid.
        for (const std::string& dep : input.depends_on) TRY(conn.execute(kInsertDep, {id, dep}));
        // Read back instead of built from `input`: after an ignored insert this is the row stored
        // earlier, and its fields may differ from what was asked for.
        auto stored = TRY(get(conn, id));
        // Within this namespace the plain name `fail` means the task operation, so the error
        // helper needs its kyv:: prefix.
        if (!stored) return kyv::fail(std::string(db::kNoRows));
        return std::move(*stored);
    });
}

Result<std::vector<std::string>> unfinished_dependencies(db::Connection& conn,
                                                         std::string_view task_id) {
    return conn.query_all(kSelectUnfinished, {task_id}, read_text);
}

// Waiting raises a task in the order: integer division adds one rank per full 30000 ms. A task of
// rank 1 that has waited 65000 ms scores 1 + 2 = 3, level with a new one of rank 3, and goes first
// because it was created earlier. This only lists; a task is not held until claim succeeds.
Result<std::vector<Task>> next_ready(db::Connection& conn, std::string_view agent_id,
                                     const util::Clock& clock) {
    // The leading IN narrows the search to the PENDING tasks directed at the
    // agent or at nobody (index idx_task_queue), so one agent's queue costs
    // its own candidates rather than every PENDING task; what follows decides.
    static const std::string sql = select_tasks(fmt::format(
        "WHERE t.rowid IN (SELECT rowid FROM agent_tasks WHERE assigned_to = ?1 "
        "AND state = 'PENDING' UNION ALL SELECT rowid FROM agent_tasks "
        "WHERE assigned_to IS NULL AND state = 'PENDING') "
        "AND t.state = 'PENDING' AND {} AND {} "
        "ORDER BY (t.priority_rank + (?2 - t.created_at) / 30000) DESC, t.created_at ASC, "
        "t.seq ASC",
        teams::task_visibility("t", 1), ready_test("t.task_id")));
    return conn.query_all(sql, {agent_id, clock()}, read_row);
}

// One UPDATE both decides and takes the task. If two workers saw it in next_ready, the second
// finds it no longer PENDING, changes no row and gets an empty optional.
Result<std::optional<Task>> claim(db::Connection& conn, std::string_view agent_id,
                                  std::string_view task_id, const util::Clock& clock) {
    // The agent is ?2 here and ?1 in next_ready, hence the different number passed to
    // task_visibility. Visibility and readiness are tested again because either may have changed
    // since the listing.
    static const std::string sql = fmt::format(
        "UPDATE agent_tasks SET state = ?3, assignee = ?2, attempts = attempts + 1, "
        "started_at = COALESCE(started_at, ?4) "
        "WHERE task_id = ?1 AND state = 'PENDING' AND {} AND {}",
        teams::task_visibility("agent_tasks", 2), ready_test("?1"));
    const int changed =
        TRY(conn.execute(sql, {task_id, agent_id, to_string(TaskState::InProgress), clock()}));
    // Covers an unknown id, a task already taken, one the agent may not see and one with
    // unfinished dependencies; the caller is not told which.
    if (changed != 1) return std::nullopt;
    return get(conn, task_id);
}

// Takes in tasks in any state, finished ones too. A task both directed at the agent and held by it
// appears once, as the OR is tested per row.
Result<std::vector<Task>> for_agent(db::Connection& conn, std::string_view agent_id) {
    static const std::string sql =
        select_tasks("WHERE t.assigned_to = ?1 OR t.assignee = ?1 ORDER BY t.created_at, t.seq");
    return conn.query_all(sql, {agent_id}, read_row);
}

Result<std::vector<Task>> current_work(db::Connection& conn, std::string_view agent_id) {
    static const std::string sql = select_tasks(
        "WHERE t.assignee = ?1 AND t.state IN ('IN_PROGRESS', 'BLOCKED') "
        "ORDER BY t.started_at, t.seq");
    return conn.query_all(sql, {agent_id}, read_row);
}

Result<std::vector<Task>> all(db::Connection& conn) {
    static const std::string sql = select_tasks("ORDER BY t.created_at, t.seq");
    return conn.query_all(sql, read_row);
}

// Gives false, not an error, when `holder` does not have the task in progress; the result text is
// then not stored.
Result<bool> complete(db::Connection& conn, std::string_view task_id, std::string_view holder,
                      std::string_view result, const util::Clock& clock) {
    return TRY(conn.execute(kComplete, {task_id, holder, result, clock()})) == 1;
}

Result<bool> fail(db::Connection& conn, std::string_view task_id, std::string_view holder,
                  std::string_view failure, const util::Clock& clock) {
    return TRY(conn.execute(kFail, {task_id, holder, failure, clock()})) == 1;
}

// The checks up front exist to give each refusal its own message; the write repeats those on state
// and direction, since a worker may finish the task in between. Unlike complete and fail, this
// asks for no holder and closes a task from any open state, PENDING and BLOCKED included.
Result<Task> close_out(db::Connection& conn, std::string_view task_id, std::string_view actor,
                       CloseOutcome outcome, std::string_view note, const util::Clock& clock) {
    const auto task = TRY(get(conn, task_id));
    if (!task) return kyv::fail(fmt::format("there is no task {}", task_id));
    switch (task->state) {
        case TaskState::Done:
        case TaskState::Failed:
        case TaskState::Cancelled:
            return kyv::fail(fmt::format(
                "{} is already {} \u2014 its outcome is recorded and cannot be replaced", task_id,
                to_string(task->state)));
        default:
            break;
    }
    const bool blank = text::is_blank(note);
    if (outcome == CloseOutcome::Failed && blank)
        return kyv::fail("a failure has to say what went wrong");
    // A task directed at nobody passes. One directed at an owner's word such as "scheduler" is
    // refused as long as no agent has that id.
    if (task->assigned_to) {
        const auto agent = TRY(conn.query_optional(kIsAgent, {*task->assigned_to},
                                                   [](const db::Row&) { return true; }));
        if (!agent) {
            return kyv::fail(fmt::format(
                "{} is directed at \"{}\", which is not an agent \u2014 whatever runs that work "
                "records its own outcome",
                task_id, *task->assigned_to));
        }
    }
    // A blank note is stored as NULL and not as empty text. Only DONE gets this far with one, as a
    // blank FAILED has returned above.
    const std::optional<std::string_view> stored_note =
        blank ? std::nullopt : std::optional<std::string_view>(note);
    // The actor becomes the assignee in place of whoever held the task. A worker still busy with
    // it will get false from complete or fail, because the row is no longer IN_PROGRESS.
    const int changed =
        TRY(conn.execute(kCloseOut, {task_id, to_string(outcome), stored_note, actor, clock()}));
    if (changed != 1) {
        return kyv::fail(
            fmt::format("{} changed while it was being closed out; nothing was recorded", task_id));
    }
    auto stored = TRY(get(conn, task_id));
    if (!stored) return kyv::fail(std::string(db::kNoRows));
    return std::move(*stored);
}

// Follows parent_id links downwards with a stack. A finished task is not changed, but its children
// are still visited, so open work below a DONE parent is cancelled as well.
Result<std::int64_t> cancel_tree(db::Connection& conn, std::string_view task_id,
                                 const util::Clock& clock) {
    std::int64_t cancelled = 0;
    std::vector<std::string> stack{std::string(task_id)};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        std::string at = std::move(stack.back());
        stack.pop_back();
        // Ends the walk when parent links form a loop.
        if (!visited.insert(at).second) continue;
        // Each UPDATE is its own statement: unless the caller holds a transaction, an error
        // further on leaves the tasks handled so far cancelled.
        cancelled += TRY(conn.execute(kCancel, {at, clock()}));
        for (std::string& child : TRY(conn.query_all(kSelectChildren, {at}, read_text)))
            stack.push_back(std::move(child));
    }
    return cancelled;
}

// A negative age counts as 0, so the cutoff is not later than `now`. With now 100000 and an age of
// 30000 the cutoff is 70000, and a task started at exactly 70000 is already stale.
std::optional<std::int64_t> stale_cutoff(std::int64_t now, std::int64_t stale_after_ms) {
    return util::checked_sub(now, std::max<std::int64_t>(stale_after_ms, 0));
}

Result<StaleTasks> recover_stale(db::Connection& conn, std::int64_t stale_after_ms,
                                 std::int64_t attempts_limit, const util::Clock& clock) {
    const std::int64_t now = clock();
    const auto cutoff = stale_cutoff(now, stale_after_ms);
    // The subtraction left the 64-bit range, so no start time could be old enough and nothing is
    // stale.
    if (!cutoff) return StaleTasks{};
    StaleTasks recovered;
    const std::string_view owner = to_string(TaskOwner::Scheduler);
    // Must run before the requeue, whose condition does not look at attempts: the other way round,
    // every stale task would go back to PENDING and none would be abandoned.
    recovered.abandoned =
        TRY(conn.execute(kAbandon, {now, *cutoff, owner, attempts_limit, kAbandoned}));
    // kRequeueStale does not use ?1; `now` is bound there to keep the numbering of the shared
    // condition.
    recovered.requeued = TRY(conn.execute(kRequeueStale, {now, *cutoff, owner}));
    return recovered;
}

// Tasks with a fire time come first, earliest first, because `fire_at IS NULL` sorts 0 before 1.
// One put back for a retry is left out until its not_before is reached.
Result<std::vector<OwnedTask>> owned_pending(db::Connection& conn, TaskOwner owner,
                                             std::int64_t now) {
    return conn.query_all(kOwnedPending, {to_string(owner), now},
                          [](const db::Row& row) -> Result<OwnedTask> {
                              OwnedTask task;
                              task.task_id = TRY(row.checked_text(0));
                              task.title = TRY(row.checked_text(1));
                              task.description = TRY(row.checked_text(2));
                              task.schedule_id = TRY(row.checked_optional_text(3));
                              task.fire_at = TRY(row.checked_optional_int64(4));
                              return task;
                          });
}

// The owner's word is both the assigned_to that must match and the new assignee, by which the
// release functions later find the task. Dependencies are not tested here, unlike in claim.
Result<bool> claim_owned(db::Connection& conn, TaskOwner owner, std::string_view task_id,
                         std::int64_t now) {
    return TRY(conn.execute(kClaimOwned, {task_id, to_string(owner), now})) == 1;
}

Result<bool> release(db::Connection& conn, TaskOwner owner, std::string_view task_id) {
    return TRY(conn.execute(kReleaseOwned, {task_id, to_string(owner)})) == 1;
}

// False covers two cases: the owner does not have the task in progress, or its claims have reached
// attempts_limit.
Result<bool> release_for_retry(db::Connection& conn, TaskOwner owner, std::string_view task_id,
                               std::int64_t not_before, std::int64_t attempts_limit) {
    return TRY(conn.execute(kReleaseForRetry,
                            {task_id, to_string(owner), not_before, attempts_limit})) == 1;
}

// The two UPDATEs split the owner's running tasks by attempts, in this order. With a limit of 3, a
// task at 2 attempts is requeued by the first and one at 3 is left for the second, which fails it
// with `failure`.
Result<StaleTasks> release_interrupted(db::Connection& conn, TaskOwner owner,
                                       std::int64_t attempts_limit, std::string_view failure,
                                       std::int64_t now) {
    StaleTasks released;
    released.requeued = TRY(conn.execute(kRequeueInterrupted, {to_string(owner), attempts_limit}));
    released.abandoned = TRY(conn.execute(kAbandonInterrupted, {to_string(owner), failure, now}));
    return released;
}

// Latest fire time first. SQLite sorts NULL lowest, so in this descending order tasks without a
// fire time come last.
Result<std::vector<ScheduledTask>> for_schedule(db::Connection& conn,
                                                std::string_view schedule_id) {
    return conn.query_all(kScheduleHistory, {schedule_id},
                          [](const db::Row& row) -> Result<ScheduledTask> {
                              ScheduledTask task;
                              task.task_id = TRY(row.checked_text(0));
                              task.schedule_id = TRY(row.checked_optional_text(1));
                              task.title = TRY(row.checked_text(2));
                              task.state = TRY(row.checked_text(3));
                              task.fire_at = TRY(row.checked_optional_int64(4));
                              task.started_at = TRY(row.checked_optional_int64(5));
                              task.completed_at = TRY(row.checked_optional_int64(6));
                              task.attempts = TRY(row.checked_int64(7));
                              task.result = TRY(row.checked_optional_text(8));
                              task.failure = TRY(row.checked_optional_text(9));
                              return task;
                          });
}

// One dependency that is FAILED, CANCELLED or has no row is enough. A task whose dependencies are
// merely still open is not a candidate.
Result<std::vector<Task>> unreachable_candidates(db::Connection& conn) {
    static const std::string sql = select_tasks(
        "WHERE t.state IN ('PENDING', 'BLOCKED') AND EXISTS (SELECT 1 FROM agent_task_deps d "
        "LEFT JOIN agent_tasks p ON p.task_id = d.depends_on WHERE d.task_id = t.task_id "
        "AND (p.state IS NULL OR p.state IN ('FAILED', 'CANCELLED'))) "
        "ORDER BY t.created_at, t.seq");
    return conn.query_all(sql, read_row);
}

// Works in passes because failing one task can strand those that depend on it. If C depends on B
// and B on a failed A, the first pass fails B, the second fails C, and the third changes nothing
// and returns 2. Each pass that continues has moved at least one task to FAILED.
Result<std::int64_t> fail_unreachable(db::Connection& conn, const util::Clock& clock) {
    std::int64_t failed = 0;
    for (;;) {
        const std::vector<Task> candidates = TRY(unreachable_candidates(conn));
        std::int64_t this_pass = 0;
        for (const Task& task : candidates) {
            const auto unfinished = TRY(unfinished_dependencies(conn, task.task_id));
            const std::string failure =
                fmt::format("cannot run: depends on work that will never finish ({})",
                            fmt::join(unfinished, ", "));
            this_pass += TRY(conn.execute(kFailUnreachable, {task.task_id, failure, clock()}));
        }
        failed += this_pass;
        // A pass that changed nothing would find the same candidates again.
        if (this_pass == 0) return failed;
    }
}

}  // namespace tasks
}  // namespace kyv::collab
