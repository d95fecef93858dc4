/*
 * Checks how agent tasks are created, read, listed, queued and claimed, with no CollabDb shared
 * between tests. Tasks go in through create; where a test needs a state that creation does not
 * give, SQL rewrites the stored row before the read or claim under test. Setting s.now moves the
 * clock passed as s.clock, so times are exact numbers. What next_ready offers an agent and what
 * claim lets it take are held to the same list, and the last test races claims from several
 * threads.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "collab/collab_db.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "db/schema.hpp"

namespace kyv::collab::tasks {
namespace {

using testing::CollabDb;
using Ids = std::vector<std::string>;

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
Ids ids_of(const std::vector<Task>& list) {
    Ids ids;
    for (const Task& task : list) ids.push_back(task.task_id);
    return ids;
}

class TasksTest : public ::testing::Test {
  protected:
    // A task under a fixed id, created at the pinned time.
    Task add(const std::string& id, Ids deps = {}, Priority priority = Priority::Normal) {
        // A failed create is recorded without stopping the test, and the caller gets an empty
        // Task. GoogleTest evaluates the streamed part only on failure, so error() is not read
        // from a success.
        NewTask input = NewTask::make("operator", "Task " + id);
        input.task_id = id;
        input.depends_on = std::move(deps);
        input.priority = priority;
        auto task = create(s.conn, input, s.clock);
        EXPECT_TRUE(task) << id << ": " << task.error();
        return task.value_or(Task{});
    }

    // Takes the SET part of an UPDATE as SQL text, and so puts a row into states that creating it
    // does not.
    void set(std::string_view id, std::string_view assignments) { s.set_task(id, assignments); }

    // Equal text before and after a refused create shows that no row was added. A row changed in
    // place would not show up here.
    std::string written() {
        return fmt::format("{} tasks, {} dependencies",
                           s.number("SELECT COUNT(*) FROM agent_tasks"),
                           s.number("SELECT COUNT(*) FROM agent_task_deps"));
    }

    CollabDb s;
};

TEST_F(TasksTest, CreatesAPendingTaskAndReadsItBackAsExactJson) {
    s.now = 1700000000000;
    add("a");
    add("b");
    NewTask input = NewTask::make("kyv", "Write \"the\" report");
    input.task_id = "t1";
    input.parent_id = "a";
    input.description = "by Friday";
    input.for_agent("ann").for_team("ops");
    input.priority = Priority::High;
    // Neither alphabetical nor in order of creation, so reading b, a back shows that the given
    // order is kept.
    input.depends_on = {"b", "a"};
    const Task task = create(s.conn, input, s.clock).value();
    // ordered_json writes keys in the order they were inserted, so this fixes the order of the
    // fields too. Fields without a value appear as null and are not left out.
    EXPECT_EQ(
        nlohmann::ordered_json(task).dump(),
        R"({"taskId":"t1","parentId":"a","title":"Write \"the\" report","description":"by Friday",)"
        R"("creator":"kyv","assignedTo":"ann","assignedTeam":"ops","assignee":null,)"
        R"("state":"PENDING","priority":"HIGH","attempts":0,"dependsOn":["b","a"],)"
        R"("createdAt":1700000000000,"startedAt":null,"completedAt":null,"result":null,)"
        R"("failure":null})");
    EXPECT_EQ(get(s.conn, "t1").value(), task);

    const Task plain = create(s.conn, NewTask::make("operator", "")).value();
    EXPECT_EQ(plain.task_id.size(), 32u);
    EXPECT_EQ(plain.task_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(create(s.conn, NewTask::make("operator", "")).value().task_id, plain.task_id);
    EXPECT_EQ(nlohmann::ordered_json(plain)["dependsOn"].dump(), "[]");
    // An unknown id is a successful read with no task in it, so callers have two things to test:
    // the error and the empty optional.
    EXPECT_EQ(get(s.conn, "nope").value(), std::nullopt);
}

TEST_F(TasksTest, RefusalsComeInOrderAndWriteNothing) {
    add("a");
    add("b", {"a"});
    add("c", {"b"});
    const std::string before = written();
    // The stored rows form the chain c needs b, b needs a. Dependencies are taken in list order:
    // {missing, x} fails on missing, {x, missing} fails on x itself, although neither has a row.
    // Re-creating a with c is refused because the way from c through b ends at a. The parent is
    // looked at after the dependencies.
    const struct {
        std::string id;
        Ids deps;
        std::optional<std::string> parent;
        std::string refusal;
    } cases[] = {
        {"x", {"missing", "x"}, {}, "dependency missing does not exist"},
        {"x", {"x", "missing"}, {}, "a task cannot depend on itself"},
        {"x", {"a", "missing"}, "gone", "dependency missing does not exist"},  // before the parent
        {"x", {"a"}, "x", "a task cannot be its own parent"},
        {"x", {"a"}, "gone", "parent gone does not exist"},
        // Re-creating a with a dependency that leads back to it through stored rows.
        {"a", {"b"}, {}, "dependency b would close a cycle back to a"},
        {"a", {"x", "c"}, {}, "dependency x does not exist"},
        {"a", {"a", "c"}, {}, "a task cannot depend on itself"},
        {"a", {"c"}, {}, "dependency c would close a cycle back to a"},
    };
    for (const auto& c : cases) {
        NewTask input = NewTask::make("operator", "t");
        input.task_id = c.id;
        input.depends_on = c.deps;
        input.parent_id = c.parent;
        EXPECT_EQ(create(s.conn, input, s.clock).error(), c.refusal) << c.id;
        EXPECT_EQ(written(), before) << c.refusal;
    }
}

TEST_F(TasksTest, ReCreatingReturnsTheStoredRowAndAddsMissingDependencies) {
    add("a");
    add("b");
    add("x", {"a"});
    set("x", "state = 'DONE', completed_at = 5, result = 'ok'");
    s.now += 60'000;
    NewTask again = NewTask::make("someone", "Other title");
    again.task_id = "x";
    again.priority = Priority::Urgent;
    // For x, a is already stored, while b is new and named twice. One row for b is added behind
    // the one for a, so reading gives a, b although the input starts with b.
    again.depends_on = {"b", "a", "b"};
    const Task task = create(s.conn, again, s.clock).value();
    EXPECT_EQ(task.title, "Task x");
    EXPECT_EQ(task.state, TaskState::Done);
    EXPECT_EQ(task.priority, Priority::Normal);
    EXPECT_EQ(task.created_at, s.now - 60'000);
    EXPECT_EQ(task.depends_on, (Ids{"a", "b"}));  // in the order the rows were written
}

TEST_F(TasksTest, DependenciesInAnyStateAreAcceptedAndReadBackInTheirOrder) {
    for (const char* id : {"c", "a", "b"}) add(id);
    set("a", "state = 'FAILED'");
    set("b", "state = 'CANCELLED'");
    // Creation does not look at how a dependency ended: a has FAILED and b is CANCELLED here.
    // Their state matters only when the task is queued or claimed.
    EXPECT_EQ(add("t", {"c", "a", "b"}).depends_on, (Ids{"c", "a", "b"}));
    EXPECT_EQ(add("u", {"b", "b"}).depends_on, Ids{"b"});
}

TEST_F(TasksTest, StoredWordsAndTheirFallbacks) {
    const Task urgent = add("u", {}, Priority::Urgent);
    EXPECT_EQ(s.number("SELECT priority_rank FROM agent_tasks WHERE task_id = 'u'"), 3);
    EXPECT_EQ(urgent.priority, Priority::Urgent);
    // Words are matched exactly, capitals included: high and Urgent fall back to Normal, pending
    // and SNOOZED to Failed. A row with an unknown word therefore still reads, and does not fail
    // the call.
    const struct {
        const char* state;
        const char* priority;
        TaskState read_state;
        Priority read_priority;
    } cases[] = {
        {"BLOCKED", "LOW", TaskState::Blocked, Priority::Low},
        {"IN_PROGRESS", "high", TaskState::InProgress, Priority::Normal},
        {"FAILED", "NORMAL", TaskState::Failed, Priority::Normal},
        {"SNOOZED", "Urgent", TaskState::Failed, Priority::Normal},
        {"pending", "", TaskState::Failed, Priority::Normal},
    };
    for (const auto& c : cases) {
        // No WHERE is needed with u as the only row. The statement does not set priority_rank, so
        // the Low read here comes from the word and not from the rank of 3 stored at creation.
        ASSERT_TRUE(s.conn.execute("UPDATE agent_tasks SET state = ?1, priority = ?2",
                                   {c.state, c.priority}));
        const Task task = get(s.conn, "u").value().value();
        EXPECT_EQ(task.state, c.read_state) << c.state;
        EXPECT_EQ(task.priority, c.read_priority) << c.priority;
    }
}

TEST_F(TasksTest, ScheduleColumnsAreWrittenOnlyWhenGiven) {
    ASSERT_TRUE(db::schema::add_late_columns(s.conn, db::schema::kScheduleTaskColumns));
    NewTask fired = NewTask::make("scheduler", "Remind");
    fired.task_id = "f";
    fired.fire_at = 123;
    ASSERT_TRUE(create(s.conn, fired, s.clock));
    NewTask both = fired;
    both.task_id = "b";
    both.schedule_id = "s1";
    ASSERT_TRUE(create(s.conn, both, s.clock));
    add("plain");
    // In SQL, joining text with NULL makes the whole string NULL, so coalesce turns a missing
    // value into the word null. Ordering by seq lists the tasks as they were created.
    const auto rows = s.conn.query_all(
        "SELECT task_id || ':' || coalesce(schedule_id, 'null') || ':' || "
        "coalesce(fire_at, 'null') FROM agent_tasks ORDER BY seq",
        [](const db::Row& r) { return r.text(0); });
    EXPECT_EQ(rows.value(), (Ids{"f:null:123", "b:s1:123", "plain:null:null"}));
}

TEST_F(TasksTest, AWronglyTypedColumnFailsTheRead) {
    add("a");
    set("a", "attempts = 'many'");
    // SQLite keeps text that it cannot turn into a number, so the bad value is stored and noticed
    // only on reading. The index is the place of attempts among the columns read, so a change in
    // their order changes both messages.
    EXPECT_EQ(get(s.conn, "a").error(), "Invalid column type Text at index: 9, name: attempts");
    EXPECT_EQ(all(s.conn).error(), "Invalid column type Text at index: 9, name: attempts");
}

// A task and its dependency rows are one write: when a dependency row cannot
// be written, the task row goes too.
TEST_F(TasksTest, AFailedDependencyRowUndoesTheWholeCreation) {
    add("a");
    add("poison");
    // RAISE(ABORT) takes back only the failing statement and leaves an open transaction open. The
    // rows already written for x go away only if create rolls back.
    ASSERT_TRUE(s.conn.exec_batch(
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON agent_task_deps "
        "WHEN NEW.depends_on = 'poison' BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));
    const std::string before = written();
    NewTask input = NewTask::make("operator", "t");
    input.task_id = "x";
    input.depends_on = {"a", "poison"};
    EXPECT_EQ(create(s.conn, input, s.clock).error(), "disk on fire");
    EXPECT_EQ(written(), before);
    EXPECT_FALSE(s.conn.in_transaction());
}

TEST_F(TasksTest, QueueOrderAgesWaitingWork) {
    s.add_agent("ann");
    for (const testing::QueueOrderCase& c : testing::kQueueOrderCases) {
        // An id left over from an earlier case would make create return the old row with its old
        // time and priority.
        ASSERT_TRUE(s.conn.exec_batch("DELETE FROM agent_tasks"));
        for (const auto& [id, priority, created] : c.items) {
            // The clock stands at the creation time for each add and then jumps to c.now, so the
            // waiting time of a task is c.now minus created.
            s.now = created;
            add(id, {}, priority);
        }
        s.now = c.now;
        EXPECT_EQ(ids_of(next_ready(s.conn, "ann", s.clock).value()), c.order) << c.name;
    }
}

// Who may take a task: assigned_to x assigned_team x the agent archived x
// the teams archived. A team's own archived mark never matters.
TEST(TaskVisibility, Matrix) {
    const std::optional<std::string> directed[] = {std::nullopt, "ann", "bob"};
    const std::optional<std::string> restricted[] = {std::nullopt, "mine", "other"};
    for (bool agent_archived : {false, true}) {
        for (bool teams_archived : {false, true}) {
            CollabDb w;
            w.add_agent("ann");
            w.add_agent("bob");
            for (const char* team : {"mine", "other"}) {
                ASSERT_TRUE(
                    teams::create(w.conn, {.name = team, .description = "", .team_id = team}));
            }
            ASSERT_TRUE(teams::add_member(w.conn, "mine", "ann", ""));
            ASSERT_TRUE(teams::add_member(w.conn, "other", "bob", ""));
            Ids expected;
            for (const auto& to : directed) {
                for (const auto& team : restricted) {
                    NewTask input = NewTask::make("operator", "t");
                    input.task_id = fmt::format("{}/{}", to.value_or("-"), team.value_or("-"));
                    input.assigned_to = to;
                    input.assigned_team = team;
                    ASSERT_TRUE(create(w.conn, input, w.clock));
                    // Both conditions must hold. Of the nine tasks four pass: -/-, -/mine, ann/-
                    // and ann/mine. ann/other fails, since being named does not lift the
                    // restriction to a team. An archived ann may take none, so expected stays
                    // empty.
                    const bool open = (!to || to == "ann") && (!team || team == "mine");
                    if (open && !agent_archived) expected.push_back(*input.task_id);
                }
            }
            if (agent_archived) {
                ASSERT_TRUE(agents::store::set_archived(w.conn, "ann", true));
            }
            if (teams_archived) {
                for (const char* team : {"mine", "other"})
                    ASSERT_TRUE(teams::set_archived(w.conn, team, true));
            }
            const std::string world =
                fmt::format("agent archived {}, teams archived {}", agent_archived, teams_archived);
            EXPECT_EQ(ids_of(next_ready(w.conn, "ann", w.clock).value()), expected) << world;
            EXPECT_TRUE(next_ready(w.conn, "nobody", w.clock).value().empty());

            Ids claimed;
            // Every stored task is tried, not just those the queue offered, so claim has to refuse
            // the others by its own check.
            const std::vector<Task> stored = all(w.conn).value();
            for (const Task& task : stored) {
                // Goes before ann's claim, so the refusal is due to the unknown agent and not to
                // the task being taken.
                EXPECT_EQ(claim(w.conn, "nobody", task.task_id, w.clock).value(), std::nullopt);
                if (claim(w.conn, "ann", task.task_id, w.clock).value())
                    claimed.push_back(task.task_id);
            }
            EXPECT_EQ(claimed, expected) << world;
        }
    }
}

TEST_F(TasksTest, OnlyTasksWhoseDependenciesAreAllDoneAreReady) {
    s.add_agent("ann");
    for (const char* id : {"a", "b", "c"}) add(id);
    add("t", {"b", "a", "c"});
    set("b", "state = 'DONE'");
    // The dependency row of t stays behind and now names a task without a row. b is done and drops
    // out, which leaves a and c in the order t named them.
    ASSERT_TRUE(s.conn.execute("DELETE FROM agent_tasks WHERE task_id = 'c'"));
    EXPECT_EQ(unfinished_dependencies(s.conn, "t").value(), (Ids{"a", "c"}));

    for (const char* state : {"PENDING", "IN_PROGRESS", "BLOCKED", "FAILED", "CANCELLED"}) {
        ASSERT_TRUE(
            s.conn.execute("UPDATE agent_tasks SET state = ?1 WHERE task_id = 'a'", {state}));
        const Ids ready = ids_of(next_ready(s.conn, "ann", s.clock).value());
        // While a is PENDING the queue offers a itself, so the check counts t and does not expect
        // an empty queue.
        EXPECT_EQ(std::count(ready.begin(), ready.end(), "t"), 0) << state;
        EXPECT_EQ(claim(s.conn, "ann", "t", s.clock).value(), std::nullopt) << state;
    }
    set("a", "state = 'DONE'");
    EXPECT_EQ(unfinished_dependencies(s.conn, "t").value(), Ids{"c"});  // no row: unfinished
    EXPECT_EQ(claim(s.conn, "ann", "t", s.clock).value(), std::nullopt);

    // A new row under the old id is enough, since dependencies refer to tasks by id.
    add("c");
    set("c", "state = 'DONE'");
    EXPECT_TRUE(unfinished_dependencies(s.conn, "t").value().empty());
    EXPECT_EQ(ids_of(next_ready(s.conn, "ann", s.clock).value()), Ids{"t"});
    EXPECT_TRUE(claim(s.conn, "ann", "t", s.clock).value());
    // An empty answer therefore does not prove that the task exists.
    EXPECT_TRUE(unfinished_dependencies(s.conn, "nope").value().empty());
}

TEST_F(TasksTest, ClaimTakesAPendingTaskOnce) {
    s.add_agent("ann");
    s.add_agent("bob");
    add("t");
    s.now = 5000;
    const Task held = claim(s.conn, "ann", "t", s.clock).value().value();
    EXPECT_EQ(held.state, TaskState::InProgress);
    EXPECT_EQ(held.assignee, "ann");
    EXPECT_EQ(held.attempts, 1);
    EXPECT_EQ(held.started_at, 5000);
    // A second claim gives nothing even to the agent that holds the task, so claim cannot be used
    // to ask whether one still has it.
    EXPECT_EQ(claim(s.conn, "ann", "t", s.clock).value(), std::nullopt);
    EXPECT_EQ(claim(s.conn, "bob", "t", s.clock).value(), std::nullopt);
    EXPECT_EQ(claim(s.conn, "ann", "nope", s.clock).value(), std::nullopt);

    // A PENDING row that still carries a start time keeps it; attempts count every claim.
    set("t", "state = 'PENDING', assignee = NULL");
    s.now = 9000;
    const Task again = claim(s.conn, "bob", "t", s.clock).value().value();
    EXPECT_EQ(again.started_at, 5000);
    EXPECT_EQ(again.attempts, 2);
    EXPECT_EQ(again.assignee, "bob");
}

TEST_F(TasksTest, ListsByAgentHoldingAndAll) {
    s.add_agent("ann");
    const struct {
        const char* id;
        const char* assignments;  // applied after creation
    } rows[] = {
        {"open", "state = 'PENDING'"},
        {"to-ann", "assigned_to = 'ann'"},
        {"team-only", "assigned_team = 'ops'"},
        {"held-for-bob",
         "assigned_to = 'bob', assignee = 'ann', state = 'IN_PROGRESS', started_at = 30"},
        {"blocked", "assignee = 'ann', state = 'BLOCKED'"},
        {"done", "assigned_to = 'ann', assignee = 'ann', state = 'DONE', started_at = 10"},
        {"late", "assignee = 'ann', state = 'IN_PROGRESS', started_at = 20"},
    };
    for (const auto& row : rows) {
        ++s.now;
        add(row.id);
        set(row.id, row.assignments);
    }
    // Equal creation times: insertion order decides.
    set("open", "created_at = 0");
    set("late", "created_at = 0");
    EXPECT_EQ(ids_of(all(s.conn).value()),
              (Ids{"open", "late", "to-ann", "team-only", "held-for-bob", "blocked", "done"}));
    // Being named in assigned_to or holding the task as assignee is enough, in whatever state, so
    // done is listed too. open names nobody and is left out.
    EXPECT_EQ(ids_of(for_agent(s.conn, "ann").value()),
              (Ids{"late", "to-ann", "held-for-bob", "blocked", "done"}));
    // Only BLOCKED and IN_PROGRESS tasks held by ann count, so done drops out. The order follows
    // started_at: blocked has none, and SQLite sorts NULL first, then come 20 and 30.
    EXPECT_EQ(ids_of(current_work(s.conn, "ann").value()),
              (Ids{"blocked", "late", "held-for-bob"}));
    EXPECT_TRUE(for_agent(s.conn, "nobody").value().empty());
}

// Claims race on their own connections: one wins, the others get nothing,
// and nobody sees "database is locked", in either journal mode.
TEST(TaskClaimRace, EightConnectionsOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    for (const char* journal : {"WAL", "DELETE"}) {
        CollabDb s;
        ASSERT_TRUE(s.conn.exec_batch(fmt::format("PRAGMA journal_mode={}", journal)));
        for (int i = 0; i < kThreads; ++i) s.add_agent(fmt::format("agent{}", i));
        for (int round = 0; round < kRounds; ++round) {
            NewTask input = NewTask::make("operator", "race");
            input.task_id = fmt::format("t{}", round);
            ASSERT_TRUE(create(s.conn, input));
        }

        // One barrier serves all rounds and opens when all eight threads have arrived. A thread
        // that left its loop early would keep the others waiting, so errors are noted as text and
        // the loop goes on.
        std::barrier start(kThreads);
        // Sized before the threads start, and each thread appends only to its own inner vector, so
        // no lock is needed.
        std::vector<std::vector<std::string>> outcomes(kThreads);  // per thread, per round
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is copied because the loop changes it while threads run. The rest is used by
            // reference and lives until the join below.
            threads.emplace_back([&, i] {
                auto conn = s.db.connect();
                const std::string agent = fmt::format("agent{}", i);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string id = fmt::format("t{}", round);
                    start.arrive_and_wait();
                    // Read the queue first, as the orchestrator does, then claim.
                    const auto ready = next_ready(conn, agent);
                    const auto claimed = claim(conn, agent, id);
                    if (!ready) {
                        outcomes[i].push_back("error: " + ready.error());
                    } else if (!claimed) {
                        outcomes[i].push_back("error: " + claimed.error());
                    } else if (*claimed) {
                        outcomes[i].push_back(fmt::format("won attempts={} assignee={}",
                                                          (*claimed)->attempts,
                                                          (*claimed)->assignee.value_or("")));
                    } else {
                        outcomes[i].push_back("nothing");
                    }
                }
            });
        }
        for (auto& t : threads) t.join();

        for (int round = 0; round < kRounds; ++round) {
            int winners = 0;
            for (int i = 0; i < kThreads; ++i) {
                const std::string& outcome = outcomes[i][static_cast<std::size_t>(round)];
                if (outcome == "nothing") continue;
                // An error text ends up here as well: it fails the comparison and is counted as a
                // winner.
                EXPECT_EQ(outcome, fmt::format("won attempts=1 assignee=agent{}", i))
                    << journal << " round " << round;
                ++winners;
            }
            EXPECT_EQ(winners, 1) << journal << " round " << round;
        }
        // Checks the stored rows besides the returned values: 25 tasks in progress with one
        // attempt each means that no losing claim was counted.
        EXPECT_EQ(s.number("SELECT COUNT(*) FROM agent_tasks WHERE state = 'IN_PROGRESS' "
                           "AND attempts = 1"),
                  kRounds);
    }
}

}  // namespace
}  // namespace kyv::collab::tasks
