// How tasks end: the holder's complete and fail, the operator's close-out,
// cancellation of a tree, and the two recovery sweeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <climits>
#include <thread>

#include "collab/collab_db.hpp"
#include "collab/tasks.hpp"

namespace kyv::collab::tasks {
namespace {

using testing::CollabDb;
using Ids = std::vector<std::string>;

// Each test gets its own database through `s`, and the helpers write to it over `s.conn`. Time
// stands still unless a test assigns `s.now`, which is what `s.clock` reports, so recorded times
// can be compared exactly.
class TaskEndingsTest : public ::testing::Test {
  protected:
    // Creates through the real `create` with a fixed id, so that refusals and snapshot lines can
    // be written out as literals. A failed creation is recorded and the test carries on with a
    // default Task.
    Task add(const std::string& id, Ids deps = {}, std::optional<std::string> parent = {}) {
        NewTask input = NewTask::make("operator", "Task " + id);
        input.task_id = id;
        input.depends_on = std::move(deps);
        input.parent_id = std::move(parent);
        auto task = create(s.conn, input, s.clock);
        EXPECT_TRUE(task) << id << ": " << task.error();
        return task.value_or(Task{});
    }

    // `assignments` is the text of an SQL SET list, so string values carry their own quotes. It
    // puts a row straight into a state without going through claim, complete or fail.
    void set(std::string_view id, std::string_view assignments) { s.set_task(id, assignments); }

    // The first value() unwraps the query, the second the task itself, so an id with no row ends
    // the test instead of giving a blank Task.
    Task read(std::string_view task_id) { return get(s.conn, task_id).value().value(); }

    // Every row of agent_tasks as one line, to show that nothing changed.
    std::string snapshot() {
        // In SQL, joining NULL to text gives NULL, so each column tested for absence is coalesced
        // to '-'; otherwise one NULL would blank the whole line. An empty result still shows as
        // empty, distinct from '-'. Rows come in order of creation, which the recovery test relies
        // on.
        const auto rows = s.conn.query_all(
            "SELECT task_id || '|' || state || '|' || coalesce(assignee, '-') || '|' || "
            "coalesce(result, '-') || '|' || coalesce(failure, '-') || '|' || "
            "coalesce(completed_at, '-') || '|' || coalesce(started_at, '-') || '|' || attempts "
            "FROM agent_tasks ORDER BY seq",
            [](const db::Row& r) { return r.text(0); });
        return fmt::format("{}", fmt::join(rows.value(), "\n"));
    }

    CollabDb s;
};

// A refused complete or fail comes back as a value of false, not as an error. The calls before the
// second snapshot cover a task held by somebody else, one never claimed and one that does not
// exist.
TEST_F(TaskEndingsTest, OnlyTheHolderCompletesOrFailsItsRunningTask) {
    s.add_agent("ann");
    s.add_agent("bob");
    add("t");
    add("pending");
    ASSERT_TRUE(claim(s.conn, "ann", "t", s.clock).value());
    const std::string before = snapshot();
    EXPECT_FALSE(complete(s.conn, "t", "bob", "mine", s.clock).value());
    EXPECT_FALSE(fail(s.conn, "t", "bob", "no", s.clock).value());
    EXPECT_FALSE(complete(s.conn, "pending", "ann", "x", s.clock).value());
    EXPECT_FALSE(complete(s.conn, "nope", "ann", "x", s.clock).value());
    EXPECT_EQ(snapshot(), before);

    set("t", "failure = 'earlier'");
    // Moved on after the claim, so that completed_at can only be the time of the ending.
    s.now = 7000;
    EXPECT_TRUE(complete(s.conn, "t", "ann", "", s.clock).value());
    Task done = read("t");
    EXPECT_EQ(done.state, TaskState::Done);
    EXPECT_EQ(done.result, "");  // an empty result is still a result
    // Completing clears the failure text set above.
    EXPECT_EQ(done.failure, std::nullopt);
    EXPECT_EQ(done.assignee, "ann");
    EXPECT_EQ(done.completed_at, 7000);
    // ann is still the assignee here, so it is the final state that refuses her.
    EXPECT_FALSE(complete(s.conn, "t", "ann", "again", s.clock).value());
    EXPECT_FALSE(fail(s.conn, "t", "ann", "again", s.clock).value());

    // Claimed after the clock moved, and failed by its holder. Unlike a close-out, `fail` does not
    // clear the other outcome field.
    ASSERT_TRUE(claim(s.conn, "bob", "pending", s.clock).value());
    set("pending", "result = 'partial'");
    EXPECT_TRUE(fail(s.conn, "pending", "bob", "disk full", s.clock).value());
    const Task failed = read("pending");
    EXPECT_EQ(failed.state, TaskState::Failed);
    EXPECT_EQ(failed.failure, "disk full");
    EXPECT_EQ(failed.result, "partial");  // left as it was
    EXPECT_EQ(failed.completed_at, 7000);
}

// The checks run in a fixed order: the task exists, it is not final, a failure has a note that is
// not blank, and the task is not directed at a non-agent. Several rows break two rules at once to
// show which refusal comes first.
TEST_F(TaskEndingsTest, CloseOutRefusalsComeInOrderAndWriteNothing) {
    s.add_agent("ann");
    add("done");
    set("done", "state = 'DONE'");
    add("failed");
    set("failed", "state = 'FAILED'");
    add("cancelled");
    set("cancelled", "state = 'CANCELLED', assigned_to = 'scheduler'");
    add("open");
    add("scheduled");
    set("scheduled", "assigned_to = 'scheduler'");
    add("ghost");
    set("ghost", "assigned_to = 'deleted-agent', state = 'BLOCKED'");
    const std::string before = snapshot();
    const std::string already = " \u2014 its outcome is recorded and cannot be replaced";
    // Begins with the closing quote, because the rows below open the quote just before the
    // assignee's name.
    const std::string not_agent =
        "\", which is not an agent \u2014 whatever runs that work records its own outcome";
    const struct {
        const char* id;
        CloseOutcome outcome;
        // Blank is judged by Unicode white space, not only ASCII: a note of tab, ideographic
        // space, no-break space and newline counts as empty.
        const char* note;
        std::string refusal;
    } cases[] = {
        {"nope", CloseOutcome::Done, "", "there is no task nope"},
        {"done", CloseOutcome::Failed, "", "done is already DONE" + already},
        {"failed", CloseOutcome::Done, "ok", "failed is already FAILED" + already},
        // Final before "not an agent".
        {"cancelled", CloseOutcome::Done, "ok", "cancelled is already CANCELLED" + already},
        {"open", CloseOutcome::Failed, "", "a failure has to say what went wrong"},
        {"open", CloseOutcome::Failed, " \t\u3000\u00a0\n", "a failure has to say what went wrong"},
        // A blank failure note before "not an agent".
        {"scheduled", CloseOutcome::Failed, " ", "a failure has to say what went wrong"},
        {"scheduled", CloseOutcome::Done, "ok", "scheduled is directed at \"scheduler" + not_agent},
        {"ghost", CloseOutcome::Failed, "gone", "ghost is directed at \"deleted-agent" + not_agent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(close_out(s.conn, c.id, "operator", c.outcome, c.note, s.clock).error(),
                  c.refusal);
        // Compared after each case, so a stray write is pinned to the refusal that caused it.
        EXPECT_EQ(snapshot(), before) << c.refusal;
    }
}

// A close-out needs no claim: it ends a PENDING, an IN_PROGRESS and a BLOCKED task here, and the
// actor becomes the assignee even where ann held the task.
TEST_F(TaskEndingsTest, CloseOutRecordsTheOutcomeForTheActor) {
    s.add_agent("ann");
    s.add_agent("retired", /*archived=*/true);
    add("open");
    add("held");
    set("held", "assigned_to = 'ann', assignee = 'ann', state = 'IN_PROGRESS', result = 'x'");
    add("blocked");
    set("blocked", "state = 'BLOCKED', assigned_to = 'retired', result = 'half'");
    s.now = 42'000;

    // DONE with a blank note stores no result.
    const Task open =
        close_out(s.conn, "open", "operator", CloseOutcome::Done, "  ", s.clock).value();
    EXPECT_EQ(open.state, TaskState::Done);
    EXPECT_EQ(open.result, std::nullopt);
    EXPECT_EQ(open.failure, std::nullopt);
    EXPECT_EQ(open.assignee, "operator");
    EXPECT_EQ(open.completed_at, 42'000);

    // The note is stored as given; the other outcome field is cleared.
    const Task held =
        close_out(s.conn, "held", "operator", CloseOutcome::Failed, "  it broke ", s.clock).value();
    EXPECT_EQ(held.state, TaskState::Failed);
    EXPECT_EQ(held.failure, "  it broke ");
    EXPECT_EQ(held.result, std::nullopt);
    EXPECT_EQ(held.assignee, "operator");

    // Directed at an archived agent: still an agent.
    const Task blocked =
        close_out(s.conn, "blocked", "kyv", CloseOutcome::Done, "finished by hand", s.clock)
            .value();
    EXPECT_EQ(blocked.state, TaskState::Done);
    EXPECT_EQ(blocked.result, "finished by hand");
    EXPECT_EQ(blocked.assignee, "kyv");
    // The returned Task must equal the stored row, not merely carry the new outcome.
    EXPECT_EQ(read("blocked"), blocked);
}

// Another writer finishes the task after close_out has read it and before it
// writes (the clock is read in that gap): the guarded update leaves the
// other writer's outcome in place and close_out reports the race.
TEST_F(TaskEndingsTest, ACloseOutThatLosesARaceRecordsNothing) {
    s.add_agent("ann");
    add("t");
    ASSERT_TRUE(claim(s.conn, "ann", "t", s.clock).value());
    // The competing write needs its own connection, to act as a separate writer.
    auto other = s.db.connect();
    bool raced = false;
    const util::Clock racing_clock = [&] {
        // The flag limits the competing close-out to the first clock reading. On a later reading
        // the task would already be DONE, so the inner call would be refused and its EXPECT_TRUE
        // would fail. The inner call uses `s.clock`, so it does not re-enter this lambda.
        if (!raced) {
            raced = true;
            EXPECT_TRUE(close_out(other, "t", "operator", CloseOutcome::Done, "first", s.clock));
        }
        return s.now;
    };
    // The wording shows where the loss was noticed: "is already DONE" would mean the first read
    // had seen the other outcome, while "changed" comes from the update that matched no open row.
    EXPECT_EQ(close_out(s.conn, "t", "kyv", CloseOutcome::Failed, "second", racing_clock).error(),
              "t changed while it was being closed out; nothing was recorded");
    const Task stored = read("t");
    EXPECT_EQ(stored.state, TaskState::Done);
    EXPECT_EQ(stored.result, "first");
    EXPECT_EQ(stored.failure, std::nullopt);
    EXPECT_EQ(stored.assignee, "operator");
}

// The same race on eight connections at once: exactly one close-out wins,
// each loser gets one of the two refusals and nothing else happens.
TEST(TaskCloseOutRace, OneWinnerAmongEight) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    CollabDb s;
    // WAL lets readers go on while one connection writes. The mode is stored in the database file,
    // so the connections opened in the threads use it too.
    ASSERT_TRUE(s.conn.exec_batch("PRAGMA journal_mode=WAL"));
    for (int round = 0; round < kRounds; ++round) {
        NewTask input = NewTask::make("operator", "race");
        input.task_id = fmt::format("t{}", round);
        ASSERT_TRUE(create(s.conn, input));
    }
    // Lines all eight threads up before each round so that their close-outs overlap. Every thread
    // has to arrive in every round; one that left early would keep the others waiting forever.
    std::barrier start(kThreads);
    // Sized before the threads start, and thread i appends only to outcomes[i], so no lock is
    // needed. Entry `round` of each list belongs to task "t<round>".
    std::vector<std::vector<std::string>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto conn = s.db.connect();
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                const auto closed = close_out(conn, fmt::format("t{}", round),
                                              fmt::format("actor{}", i), CloseOutcome::Done, "");
                outcomes[i].push_back(closed ? "won" : closed.error());
            }
        });
    }
    // The joins come before the outcomes are read and before the locals captured by reference go
    // away.
    for (auto& t : threads) t.join();
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = fmt::format("t{}", round);
        int winners = 0;
        for (int i = 0; i < kThreads; ++i) {
            const std::string& outcome = outcomes[i][static_cast<std::size_t>(round)];
            if (outcome == "won") {
                ++winners;
                // The stored assignee must be the thread that was told it won, which rules out a
                // loser overwriting the winner.
                EXPECT_EQ(get(s.conn, id).value()->assignee, fmt::format("actor{}", i));
                continue;
            }
            // Which refusal a loser gets depends on when it read the task: before the winner's
            // write it finds the change on updating, after it the task is already DONE.
            const bool refused =
                outcome == id + " changed while it was being closed out; nothing was recorded" ||
                outcome ==
                    id + " is already DONE \u2014 its outcome is recorded and cannot be replaced";
            EXPECT_TRUE(refused) << outcome;
        }
        EXPECT_EQ(winners, 1) << id;
    }
}

// The type_identity argument only selects the overload for CloseOutcome. Matching is
// case-sensitive, and a value that is not a string gets a different error from an unknown word.
TEST(CloseOutcomeArgument, ReadsExactlyTheTwoWords) {
    EXPECT_EQ(parse_arg(std::type_identity<CloseOutcome>{}, "DONE").value(), CloseOutcome::Done);
    EXPECT_EQ(parse_arg(std::type_identity<CloseOutcome>{}, "FAILED").value(),
              CloseOutcome::Failed);
    EXPECT_EQ(parse_arg(std::type_identity<CloseOutcome>{}, "done").error(),
              "unknown variant `done`, expected `DONE` or `FAILED`");
    EXPECT_EQ(parse_arg(std::type_identity<CloseOutcome>{}, 1).error(),
              "invalid type: integer `1`, expected enum CloseOutcome");
}

TEST_F(TaskEndingsTest, CancellingATreeCancelsEveryOpenDescendant) {
    add("parent");
    add("child", {}, "parent");
    add("grandchild", {}, "child");
    add("dependant", {"parent"});
    set("child", "state = 'DONE', result = 'kept', assignee = 'ann'");
    s.now = 9000;
    // The count is of tasks changed, not visited: parent and grandchild make 2. The finished child
    // is not counted, yet the walk passes through it to reach the grandchild.
    EXPECT_EQ(cancel_tree(s.conn, "parent", s.clock).value(), 2);
    EXPECT_EQ(read("parent").state, TaskState::Cancelled);
    EXPECT_EQ(read("parent").completed_at, 9000);
    EXPECT_EQ(read("child").state, TaskState::Done);  // final: left alone
    EXPECT_EQ(read("child").result, "kept");
    EXPECT_EQ(read("grandchild").state, TaskState::Cancelled);
    EXPECT_EQ(read("dependant").state, TaskState::Pending);  // left to the sweep
    EXPECT_EQ(cancel_tree(s.conn, "parent", s.clock).value(), 0);

    add("single");
    EXPECT_EQ(cancel_tree(s.conn, "single", s.clock).value(), 1);
    EXPECT_EQ(cancel_tree(s.conn, "single", s.clock).value(), 0);
    // An unknown id is not an error; it cancels nothing, just like a tree that is already final.
    EXPECT_EQ(cancel_tree(s.conn, "nope", s.clock).value(), 0);
}

// Stale means started at or before now minus the stale-after time: 1000000 - 60000 = 940000, so
// 940000 is stale and 940001 is not. A stale task with fewer than 5 attempts is requeued, losing
// its holder and start time but keeping its attempts; at 5 it fails. Rows without a start time,
// and those assigned to or held by the scheduler, stay untouched whatever their attempts.
TEST_F(TaskEndingsTest, RecoveryAbandonsAtTheLimitAndRequeuesBelowIt) {
    s.now = 1'000'000;
    const struct {
        const char* id;
        // Applied after the common IN_PROGRESS and ann assignments, so a row may override them.
        const char* row;  // applied after creation
        // The whole snapshot line: id, state, assignee, result, failure, completed_at, started_at,
        // attempts.
        const char* after;
    } rows[] = {
        {"four", "attempts = 4, started_at = 940000",
         "four|PENDING|-|-|-|-|-|4"},  // started exactly at the cutoff
        {"five", "attempts = 5, started_at = 0",
         "five|FAILED|ann|-|abandoned by its worker too many times|1000000|0|5"},
        {"fresh", "attempts = 1, started_at = 940001", "fresh|IN_PROGRESS|ann|-|-|-|940001|1"},
        {"unstarted", "attempts = 9, started_at = NULL", "unstarted|IN_PROGRESS|ann|-|-|-|-|9"},
        {"for-scheduler", "attempts = 9, started_at = 0, assigned_to = 'scheduler'",
         "for-scheduler|IN_PROGRESS|ann|-|-|-|0|9"},
        {"by-scheduler", "attempts = 1, started_at = 0, assignee = 'scheduler'",
         "by-scheduler|IN_PROGRESS|scheduler|-|-|-|0|1"},
        {"pending", "state = 'PENDING', assignee = NULL, started_at = 0",
         "pending|PENDING|-|-|-|-|0|0"},
    };
    Ids expected;
    for (const auto& row : rows) {
        add(row.id);
        set(row.id, "state = 'IN_PROGRESS', assignee = 'ann'");
        set(row.id, row.row);
        expected.push_back(row.after);
    }
    EXPECT_EQ(recover_stale(s.conn, 60'000, 5, s.clock).value(),
              (StaleTasks{.requeued = 1, .abandoned = 1}));
    EXPECT_EQ(snapshot(), fmt::format("{}", fmt::join(expected, "\n")));
    // A second sweep finds nothing, since the requeued task is PENDING and the abandoned one
    // FAILED.
    EXPECT_EQ(recover_stale(s.conn, 60'000, 5, s.clock).value(), StaleTasks{});
}

// The task starts at `now`, so it is stale only when the cutoff equals `now`, that is, when
// stale-after is zero or negative. With now = -1 and the largest stale-after, the cutoff is
// exactly INT64_MIN: it still fits, but lies before the start.
TEST_F(TaskEndingsTest, RecoveryCutoffNeverOverflows) {
    const struct {
        std::int64_t now;
        std::int64_t stale_after;
        bool stale;  // whether a task started at `now` is stale
    } cases[] = {
        {1'000'000, 0, true},
        {1'000'000, 1, false},
        {1'000'000, -5, true},  // a negative stale-after counts as 0
        {1'000'000, INT64_MIN, true},
        {1'000'000, INT64_MAX, false},
        {INT64_MAX, INT64_MIN, true},
        {INT64_MIN, INT64_MAX, false},  // before the first instant: nothing is stale
        {INT64_MIN, 0, true},
        {-1, INT64_MAX, false},
    };
    for (const auto& c : cases) {
        // Every case reuses the id "t", so the previous row has to go first.
        ASSERT_TRUE(s.conn.exec_batch("DELETE FROM agent_tasks"));
        add("t");
        set("t", "state = 'IN_PROGRESS', assignee = 'ann', attempts = 1");
        ASSERT_TRUE(s.conn.execute("UPDATE agent_tasks SET started_at = ?1", {c.now}));
        s.now = c.now;
        const StaleTasks recovered = recover_stale(s.conn, c.stale_after, 5, s.clock).value();
        EXPECT_EQ(recovered.requeued, c.stale ? 1 : 0) << c.now << " - " << c.stale_after;
        EXPECT_EQ(recovered.abandoned, 0);
    }
    // The lowest cutoff that can be represented; one more millisecond of stale-after and there is
    // no cutoff at all.
    EXPECT_EQ(stale_cutoff(INT64_MIN + 10, 10), INT64_MIN);
    EXPECT_EQ(stale_cutoff(INT64_MIN + 10, 11), std::nullopt);
}

// A cancelled root makes its dependants unreachable, and failing them makes
// theirs unreachable in turn: one sweep follows the chain.
TEST_F(TaskEndingsTest, UnreachableWorkFailsAlongItsChain) {
    add("A");
    add("B", {"A"});
    add("C", {"B"});
    // Only A is cancelled: B and C depend on it but are not its children.
    ASSERT_EQ(cancel_tree(s.conn, "A", s.clock).value(), 1);
    s.now = 5000;
    EXPECT_EQ(fail_unreachable(s.conn, s.clock).value(), 2);
    EXPECT_EQ(read("B").failure, "cannot run: depends on work that will never finish (A)");
    // Each failure names the direct dependency, so C blames B and not the cancelled A at the root.
    EXPECT_EQ(read("C").failure, "cannot run: depends on work that will never finish (B)");
    EXPECT_EQ(read("C").state, TaskState::Failed);
    EXPECT_EQ(read("C").completed_at, 5000);
    EXPECT_EQ(fail_unreachable(s.conn, s.clock).value(), 0);
}

// Only PENDING and BLOCKED tasks are candidates, and one dependency that failed, was cancelled or
// no longer exists is enough. "waiting" depends only on y, which can still finish, so it stays.
TEST_F(TaskEndingsTest, WhatCountsAsUnreachableAndHowItIsNamed) {
    for (const char* id : {"x", "y", "z"}) add(id);
    add("both", {"y", "x"});
    add("blocked", {"z"});
    add("running", {"x"});
    add("finished", {"x"});
    add("waiting", {"y"});
    set("x", "state = 'FAILED'");
    set("blocked", "state = 'BLOCKED'");
    set("running", "state = 'IN_PROGRESS'");
    set("finished", "state = 'DONE'");
    // Leaves "blocked" depending on an id that has no row.
    ASSERT_TRUE(s.conn.execute("DELETE FROM agent_tasks WHERE task_id = 'z'"));

    Ids candidates;
    // This only lists the candidates; the states change in the `fail_unreachable` call below.
    const std::vector<Task> unreachable = unreachable_candidates(s.conn).value();
    for (const Task& task : unreachable) candidates.push_back(task.task_id);
    EXPECT_EQ(candidates, (Ids{"both", "blocked"}));

    EXPECT_EQ(fail_unreachable(s.conn, s.clock).value(), 2);
    // Every unfinished dependency is named, the merely PENDING ones too, in id order.
    EXPECT_EQ(read("both").failure, "cannot run: depends on work that will never finish (x, y)");
    EXPECT_EQ(read("blocked").failure, "cannot run: depends on work that will never finish (z)");
    // "running" and "finished" also depend on the failed x, but work already started or done is
    // not taken back.
    EXPECT_EQ(read("running").state, TaskState::InProgress);
    EXPECT_EQ(read("finished").state, TaskState::Done);
    EXPECT_EQ(read("waiting").state, TaskState::Pending);
}

}  // namespace
}  // namespace kyv::collab::tasks
