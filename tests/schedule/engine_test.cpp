/*
 * Exercises the schedule engine from due fire times to filed reminders, with the current instant
 * passed in so that lateness is exact. Tests store schedules through put, call tick, and compare
 * its summary with the schedule row, the task rows and the inbox. Further tests cover retries,
 * release of interrupted work, recomputed fire times and two engines racing on one database. The
 * last group runs whole thread passes with recorded sleeps and log lines in place of real ones.
 */
#include "schedule/engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "agents/tasks.hpp"
#include "db/connection.hpp"
#include "fixtures/civil_time.hpp"
#include "fixtures/lock_holder.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"
#include "inbox/reminder.hpp"
#include "inbox/store.hpp"
#include "workflows/runner.hpp"

namespace kyv::schedule {
namespace {

using I64 = std::int64_t;
using kyv::testing::utc_ms;
using ms = std::chrono::milliseconds;
// Instants and durations here are plain counts of milliseconds, so they can be added to each other
// directly.
constexpr I64 kMinute = 60'000;
constexpr I64 kHour = 60 * kMinute;

// A database with the engine's schemas, the real reminder deliverer and
// workflow launcher over it, and engines on fresh connections.
class EngineTest : public ::testing::Test {
  protected:
    // Without an argument the engine uses the real reminder deliverer. A deliverer passed in is
    // used in place, not copied, so it must outlive the engine; tests read its call count
    // afterwards.
    ScheduleEngine engine(Deliverer* with = nullptr) {
        return ScheduleEngine{calendar::Calendar("UTC"), with ? *with : reminders, workflows,
                              engine::open_connection(db.path()).value(),
                              engine::open_connection(db.path()).value()};
    }

    struct Spec {
        std::string rule = "ONCE";
        std::string detail;
        std::string local_time;
        std::string catch_up = "LATEST";
        I64 first = 0;
        // An occurrence later than this is failed as missed instead of delivered, unless the
        // policy is ALL or the work is for an agent.
        I64 grace = kHour;
        std::string workflow;  // a WORKFLOW schedule for this id; else NOTIFY
    };
    // Writes through the store with 0 as the current time, so updated_at starts at 0 and any later
    // change to it is visible. The fire time is taken from the spec even where the rule would not
    // produce it, which lets tests set up backlogs and outdated times.
    store::TaskSchedule put(const Spec& spec) {
        auto draft = store::set_rule(store::new_draft("operator", "Stretch", "UTC"), spec.rule,
                                     spec.detail, spec.local_time);
        if (!spec.workflow.empty()) draft = store::for_workflow(std::move(draft), spec.workflow);
        draft.catch_up = spec.catch_up;
        draft.grace_ms = spec.grace;
        draft.first_fire_at = spec.first;
        auto conn = engine::open_connection(db.path()).value();
        return store::insert(conn, draft, calendar::Calendar("UTC"), 0).value();
    }
    store::TaskSchedule stored(const std::string& id) {
        auto conn = engine::open_connection(db.path()).value();
        return store::get(conn, id).value().value();
    }
    // The limit of 500 caps what row counts can show, so a test that compares this size with a
    // task count must stay below it.
    std::vector<inbox::Notification> inbox_rows() {
        auto conn = inbox::open(db.path()).value();
        return inbox::list_recent(conn, 500).value();
    }
    // Returns the first column of the query's row, for the COUNT and SUM checks.
    I64 scalar(std::string_view sql) {
        return db.connect().query_one(sql, {}, [](const db::Row& r) { return r.int64(0); }).value();
    }

    kyv::testing::SchemaDb db;
    inbox::ReminderDeliverer reminders{db.path()};
    workflows::Launcher workflows{db.path()};
};

TEST_F(EngineTest, TickAppliesCatchUpPolicies) {
    const I64 day3 = utc_ms(2026, 3, 13);
    const I64 nine = 9 * kHour;
    struct Case {
        const char* name;
        Spec spec;
        I64 now;
        TickSummary summary;
        std::optional<I64> next;
        std::optional<I64> last_fired;
        std::vector<std::string> outcomes;  // "STATE result-or-failure" of each task, newest first
    };
    const std::string filed = "filed in the inbox as ";
    // Gives fire times 07:59:30, 08:59:30 and 09:59:30 for a tick at 10:00. The last is kept but
    // is 30 seconds late against a grace of 1000 ms, so it fails; the other two count as missed
    // and the next is 10:59:30.
    const I64 interval_first = day3 + 10 * kHour - 2 * kHour - 30'000;
    // The first fire is 08:21, so a tick at 10:00 finds 100 due, both ends included. The 64
    // earliest are kept, up to first + 63 minutes, 36 are missed, and the next fire is first + 100
    // minutes, or 10:01.
    const I64 all_first = day3 + 10 * kHour - 99 * kMinute;
    // Subtracting this from the current time does not fit in 64 bits, so the lateness must be
    // handled without overflow and still count as late.
    const I64 min = std::numeric_limits<I64>::min();
    // Summaries read materialised, delivered, retried, failed, missed. The first two daily cases
    // have 09:00 due on the 10th, 11th, 12th and 13th: LATEST keeps the 13th and misses three. At
    // 09:30 that one is within the hour's grace and is delivered; at 11:00 it is two hours late
    // and fails. SKIP misses all four, so no last fire time is recorded.
    const Case cases[] = {
        {"daily three days behind, in grace",
         {.rule = "DAILY", .local_time = "09:00", .first = day3 - 3 * 24 * kHour + nine},
         day3 + nine + 30 * kMinute,
         {1, 1, 0, 0, 3},
         day3 + 24 * kHour + nine,
         day3 + nine,
         {"DONE " + filed}},
        {"daily three days behind, past grace",
         {.rule = "DAILY", .local_time = "09:00", .first = day3 - 3 * 24 * kHour + nine},
         day3 + 11 * kHour,
         {1, 0, 0, 1, 3},
         day3 + 24 * kHour + nine,
         day3 + nine,
         {"FAILED missed: due 09:00, the app was not running"}},
        {"interval without a local time, past grace",
         {.rule = "INTERVAL", .detail = "3600000", .first = interval_first, .grace = 1000},
         day3 + 10 * kHour,
         {1, 0, 0, 1, 2},
         interval_first + 3 * kHour,
         interval_first + 2 * kHour,
         {fmt::format("FAILED missed: due {} (UTC ms), the app was not running",
                      interval_first + 2 * kHour)}},
        {"all keeps the 64 earliest of 100, lateness aside",
         {.rule = "INTERVAL", .detail = "60000", .catch_up = "ALL", .first = all_first},
         day3 + 10 * kHour,
         {64, 64, 0, 0, 36},
         all_first + 100 * kMinute,
         all_first + 63 * kMinute,
         std::vector<std::string>(64, "DONE " + filed)},
        {"skip keeps nothing and still moves on",
         {.rule = "DAILY",
          .local_time = "09:00",
          .catch_up = "SKIP",
          .first = day3 - 3 * 24 * kHour + nine},
         day3 + nine + 30 * kMinute,
         {0, 0, 0, 0, 4},
         day3 + 24 * kHour + nine,
         std::nullopt,
         {}},
        {"once finishes",
         {.rule = "ONCE", .detail = "2026-03-13", .local_time = "09:00", .first = day3 + nine},
         day3 + nine + kMinute,
         {1, 1, 0, 0, 0},
         std::nullopt,
         day3 + nine,
         {"DONE " + filed}},
        {"lateness beyond the range counts as late",
         {.rule = "ONCE", .detail = "never", .first = min},
         day3,
         {1, 0, 0, 1, 0},
         std::nullopt,
         min,
         {fmt::format("FAILED missed: due {} (UTC ms), the app was not running", min)}},
        {"workflow that does not exist",
         {.rule = "ONCE",
          .detail = "2026-03-13",
          .local_time = "09:00",
          .first = day3 + nine,
          .workflow = "wf-gone"},
         day3 + nine,
         {1, 0, 0, 1, 0},
         std::nullopt,
         day3 + nine,
         {"FAILED no workflow with id wf-gone"}},
    };
    // The cases share one database and earlier schedules stay in it, so order matters. The ALL
    // case leaves a fire time of 10:01 on the 13th; a later case ticking at or after that instant
    // would also pick up that schedule and get a different summary.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto schedule = put(c.spec);
        // Counted before the tick because reminders from earlier cases are still in the inbox.
        const std::size_t inbox_before = inbox_rows().size();
        auto e = engine();
        EXPECT_EQ(engine::tick(e, c.now).value(), c.summary);

        const auto after = stored(schedule.schedule_id);
        EXPECT_EQ(after.next_fire_at, c.next);
        EXPECT_EQ(after.last_fired_at, c.last_fired);
        EXPECT_EQ(after.missed_count, static_cast<I64>(c.summary.missed));
        std::vector<std::string> outcomes;
        const auto tasks = engine::history(e, schedule.schedule_id).value();
        for (const ScheduledTask& task : tasks) {
            // A failure takes precedence over a result, and a task with neither yields an empty
            // text.
            const std::string text = task.failure.value_or(task.result.value_or(""));
            // Cuts a successful result down to its fixed prefix, since the notification id that
            // follows differs from run to run.
            outcomes.push_back(task.state + " " + (text.starts_with(filed) ? filed : text));
            EXPECT_EQ(task.task_id,
                      engine::occurrence_task_id(schedule.schedule_id, *task.fire_at));
        }
        EXPECT_EQ(outcomes, c.outcomes);
        // Ties the summary to what really happened: each delivery it reports must have added one
        // inbox row.
        EXPECT_EQ(inbox_rows().size() - inbox_before, c.summary.delivered);

        // A second tick at the same instant finds nothing more to do.
        EXPECT_EQ(engine::tick(e, c.now).value(), TickSummary{});
    }
}

TEST(TickSummaryJson, KeysInOrder) {
    // Five different numbers, so two swapped fields would change the text.
    nlohmann::ordered_json out = TickSummary{1, 2, 3, 4, 5};
    EXPECT_EQ(out.dump(), R"({"materialised":1,"delivered":2,"retried":3,"failed":4,"missed":5})");
}

TEST(OccurrenceTaskId, IsTheHeadOfTheSha256OfIdColonInstant) {
    // The negative instant checks that the minus sign is hashed as part of the decimal text.
    for (const I64 fire_at : {I64{1'700'000'000'000}, I64{-5}}) {
        const std::string text = fmt::format("S:{}", fire_at);
        // An independent computation by the shell's own tool. 32 hex digits are the first 16 bytes
        // of the hash, and cut ends its line with a newline, hence the one added below.
        const auto oracle = kyv::testing::run_program(
            {"sh", "-c", fmt::format("printf '%s' '{}' | sha256sum | cut -c1-32", text)});
        EXPECT_EQ(engine::occurrence_task_id("S", fire_at) + "\n", oracle.out) << text;
    }
    // A literal pins the derivation. If it changed, occurrences already stored would no longer
    // match the ids computed for them.
    EXPECT_EQ(engine::occurrence_task_id("S", 1'700'000'000'000),
              "0f363971dda6eb0300a04d098b59eca1");
}

// Answers Retry with the scripted delays, one per call.
struct RetryingDeliverer final : Deliverer {
    std::vector<I64> delays;
    std::size_t calls = 0;
    // Using at() means a call beyond the script throws instead of reading past the end.
    DeliveryOutcome deliver(const DeliveryRequest&) override {
        return Retry{"inbox busy", delays.at(calls++)};
    }
};

// A retry keeps the same task, raises its attempt count and sets not_before to the current instant
// plus the delay. The fifth attempt is the last, whatever delay the deliverer then asks for.
TEST_F(EngineTest, RetriesUntilTheFifthAttemptFails) {
    const I64 t0 = utc_ms(2026, 3, 13, 9);
    const auto schedule =
        put({.rule = "ONCE", .detail = "2026-03-13", .local_time = "09:00", .first = t0});
    RetryingDeliverer retrying;
    // One delay per attempt: the first is raised to 0, the third would overflow when added to the
    // current time and is capped, and the fifth is never applied because the task fails there.
    retrying.delays = {-5, 30'000, std::numeric_limits<I64>::max(), 30'000, 30'000};
    auto e = engine(&retrying);
    const std::string id = engine::occurrence_task_id(schedule.schedule_id, t0);
    const auto not_before = [&] {
        return db.connect()
            .query_one("SELECT not_before FROM agent_tasks WHERE task_id = ?1", {id},
                       [](const db::Row& r) { return r.optional_int64(0); })
            .value();
    };

    // The first tick both creates the task and tries it, so materialised and retried are each 1.
    // Later ticks create nothing.
    ASSERT_EQ(engine::tick(e, t0).value(), (TickSummary{1, 0, 1, 0, 0}));
    EXPECT_EQ(not_before(), t0);  // a negative delay counts as 0
    // A delay of 0 makes the task eligible again at the same instant, though not within the same
    // tick.
    ASSERT_EQ(engine::tick(e, t0).value(), (TickSummary{0, 0, 1, 0, 0}));
    EXPECT_EQ(not_before(), t0 + 30'000);
    // Not offered before not_before.
    EXPECT_EQ(engine::tick(e, t0 + 29'999).value(), TickSummary{});
    ASSERT_EQ(engine::tick(e, t0 + 30'000).value(), (TickSummary{0, 0, 1, 0, 0}));
    EXPECT_EQ(not_before(), std::numeric_limits<I64>::max());  // saturated
    // Put it back in reach for the fifth attempt.
    ASSERT_TRUE(
        db.connect().execute("UPDATE agent_tasks SET not_before = 0 WHERE task_id = ?1", {id}));
    ASSERT_EQ(engine::tick(e, t0 + 60'000).value(), (TickSummary{0, 0, 1, 0, 0}));
    // The fourth attempt, at t0 + 60 s, asked for 30 s more, so t0 + 90 s is the earliest instant
    // for this one. It is counted as failed and no longer as retried.
    ASSERT_EQ(engine::tick(e, t0 + 90'000).value(), (TickSummary{0, 0, 0, 1, 0}));
    EXPECT_EQ(retrying.calls, 5u);

    const auto tasks = engine::history(e, schedule.schedule_id).value();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].state, "FAILED");
    EXPECT_EQ(tasks[0].attempts, 5);
    // Still the time of the first claim; later attempts do not move it.
    EXPECT_EQ(tasks[0].started_at, t0);
    EXPECT_EQ(tasks[0].failure, "delivery failed 5 times: inbox busy");
}

TEST_F(EngineTest, SchedulerTaskWithoutScheduleIsDeliveredAsReminderAtNow) {
    auto e = engine();
    auto task = agents::NewTask::make("operator", "Water the plants");
    task.task_id = "loose";
    task.description = "the fern too";
    // Ownership by the scheduler is what makes the tick pick this task up, as it has no schedule
    // and no fire time.
    task.assigned_to = std::string(agents::to_string(kOwner));
    ASSERT_TRUE(agents::tasks::create(e.tasks, task));

    // Delivered without being materialised: the task was already there, and the tick only claims
    // it.
    EXPECT_EQ(engine::tick(e, 5000).value(), (TickSummary{0, 1, 0, 0, 0}));
    const auto rows = inbox_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_id, "loose");
    EXPECT_EQ(rows[0].body, "the fern too");
    // With no fire time to use, the reminder is due at the tick's own instant.
    EXPECT_EQ(rows[0].due_at, 5000);
    const auto stored_task = agents::tasks::get(e.tasks, "loose").value().value();
    EXPECT_EQ(stored_task.state, agents::TaskState::Done);
    EXPECT_EQ(stored_task.result,
              "filed in the inbox as " + rows[0].notification_id +
                  " \u2014 recorded where the operator will see it; not shown on screen, not "
                  "read");
}

// The tick comes three hours after the fire time, yet the occurrence is not failed as missed. It
// stays PENDING for the agent, with the schedule's priority and creator carried over.
TEST_F(EngineTest, AgentWorkWaitsInTheQueueEvenWhenLate) {
    {
        auto conn = engine::open_connection(db.path()).value();
        agents::Agent ann = agents::store::new_record("Ann", "tester");
        ann.id = "ann";
        ASSERT_TRUE(agents::store::insert(conn, ann));
    }
    auto draft = store::for_agent(
        store::set_rule(store::new_draft("operator", "Report", "UTC"), "DAILY", "", "09:00"),
        "ann");
    draft.priority = "URGENT";
    draft.first_fire_at = utc_ms(2026, 3, 13, 9);
    auto conn = engine::open_connection(db.path()).value();
    const auto schedule = store::insert(conn, draft, calendar::Calendar("UTC"), 0).value();

    auto e = engine();
    EXPECT_EQ(engine::tick(e, utc_ms(2026, 3, 13, 12)).value(), (TickSummary{1, 0, 0, 0, 0}));
    const auto task = agents::tasks::get(e.tasks, engine::occurrence_task_id(
                                                      schedule.schedule_id, utc_ms(2026, 3, 13, 9)))
                          .value()
                          .value();
    EXPECT_EQ(task.state, agents::TaskState::Pending);
    EXPECT_EQ(task.assigned_to, "ann");
    EXPECT_EQ(task.priority, agents::Priority::Urgent);
    EXPECT_EQ(task.creator, "operator");
}

// Covers the gap between filing the reminder and marking the task DONE. The claim must be undone
// so that a later tick can finish the job, and the second delivery must recognise the reminder
// already filed.
TEST_F(EngineTest, TaskHitByAnErrorAfterItsClaimIsReleasedAndDeliveredOnce) {
    const I64 t0 = utc_ms(2026, 3, 13, 9);
    const auto schedule =
        put({.rule = "ONCE", .detail = "2026-03-13", .local_time = "09:00", .first = t0});
    const std::string id = engine::occurrence_task_id(schedule.schedule_id, t0);
    // The write that completes the task fails after the reminder was filed.
    ASSERT_TRUE(db.connect().exec_batch(
        "CREATE TRIGGER no_done BEFORE UPDATE OF state ON agent_tasks WHEN NEW.state = 'DONE' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
    {
        auto e = engine();
        // The trigger aborts just the update to DONE; the release back to PENDING is another state
        // and passes.
        EXPECT_EQ(engine::tick(e, t0).error(), "disk says no");
        const auto task = agents::tasks::get(e.tasks, id).value().value();
        EXPECT_EQ(task.state, agents::TaskState::Pending);
        EXPECT_EQ(task.assignee, std::nullopt);
        // The release gives up the assignee but keeps the attempt, so a task that hits an error
        // each time still reaches the limit.
        EXPECT_EQ(task.attempts, 1);
    }
    ASSERT_TRUE(db.connect().exec_batch("DROP TRIGGER no_done"));
    auto e = engine();
    // Nothing new is materialised. The repeat counts as delivered although the inbox still holds a
    // single row, and the result text says that nothing was added.
    EXPECT_EQ(engine::tick(e, t0 + 1000).value(), (TickSummary{0, 1, 0, 0, 0}));
    const auto rows = inbox_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(agents::tasks::get(e.tasks, id).value().value().result,
              "already in the inbox as " + rows[0].notification_id +
                  " \u2014 filed once by an earlier delivery; nothing was added");
}

TEST_F(EngineTest, ReleaseInterruptedPutsBackOnlyTheSchedulersWork) {
    auto conn = engine::open_connection(db.path()).value();
    // Creates a task and then forces it into IN_PROGRESS with direct SQL, as if its worker had
    // stopped halfway through.
    const auto make = [&](std::string id, std::string assigned_to, I64 attempts) {
        auto task = agents::NewTask::make("operator", id);
        task.task_id = id;
        task.assigned_to = assigned_to;
        ASSERT_TRUE(agents::tasks::create(conn, task));
        ASSERT_TRUE(
            conn.execute("UPDATE agent_tasks SET state = 'IN_PROGRESS', assignee = ?2, "
                         "attempts = ?3 WHERE task_id = ?1",
                         {id, assigned_to, attempts}));
    };
    make("early", "scheduler", 1);
    // Five attempts are the limit, so this one fails instead of going back to the queue, with the
    // given 777 as its completion time.
    make("worn", "scheduler", 5);
    // Work claimed by an agent may still be running, so releasing the scheduler's tasks must leave
    // it alone.
    make("agents", "ann", 1);

    EXPECT_EQ(engine::release_interrupted(conn, 777).value(), (engine::Released{1, 1}));
    const auto get = [&](const char* id) { return agents::tasks::get(conn, id).value().value(); };
    EXPECT_EQ(get("early").state, agents::TaskState::Pending);
    EXPECT_EQ(get("early").assignee, std::nullopt);
    EXPECT_EQ(get("early").attempts, 1);
    EXPECT_EQ(get("worn").state, agents::TaskState::Failed);
    EXPECT_EQ(get("worn").failure, "delivery failed 5 times: interrupted");
    EXPECT_EQ(get("worn").completed_at, 777);
    EXPECT_EQ(get("agents").state, agents::TaskState::InProgress);
}

TEST_F(EngineTest, RecomputeRefreshesOnlyFutureFireTimesThatMoved) {
    const I64 now = utc_ms(2026, 3, 13, 12);
    // Stored as 13:00 today, while the rule gives 09:00 tomorrow, so this is the one row that gets
    // rewritten.
    const auto moved = put({.rule = "DAILY", .local_time = "09:00", .first = now + kHour});
    // Already equal to what the rule gives. Its updated_at must stay at the 0 from put, which
    // shows that unchanged rows are not written.
    const auto right =
        put({.rule = "DAILY", .local_time = "09:00", .first = utc_ms(2026, 3, 14, 9)});
    // Already due. Recomputing it would jump to tomorrow and lose the occurrence that the next
    // tick still has to handle.
    const auto due = put({.rule = "DAILY", .local_time = "09:00", .first = now - kHour});
    // No fire time can be computed from 25:00. The row keeps its old value and does not stop the
    // others from being refreshed.
    const auto broken = put({.rule = "DAILY", .local_time = "25:00", .first = now + kHour});

    auto conn = engine::open_connection(db.path()).value();
    EXPECT_EQ(engine::recompute_all(conn, calendar::Calendar("UTC"), now).value(), 1);
    EXPECT_EQ(stored(moved.schedule_id).next_fire_at, utc_ms(2026, 3, 14, 9));
    EXPECT_EQ(stored(moved.schedule_id).updated_at, now);
    EXPECT_EQ(stored(right.schedule_id).updated_at, 0);
    EXPECT_EQ(stored(due.schedule_id).next_fire_at, now - kHour);
    EXPECT_EQ(stored(broken.schedule_id).next_fire_at, now + kHour);
}

TEST_F(EngineTest, TwoEnginesTickingOneBacklogMakeAndDeliverEachOccurrenceOnce) {
    // In WAL mode readers do not block the writer, so the two engines mostly contend over writes.
    ASSERT_TRUE(db.connect().exec_batch("PRAGMA journal_mode=WAL"));
    const I64 base = utc_ms(2026, 3, 13, 9);
    // At base this schedule has 201 occurrences due, from 200 minutes earlier up to base itself. A
    // tick keeps 64 of them and counts 137 as missed.
    put({.rule = "INTERVAL", .detail = "60000", .catch_up = "ALL", .first = base - 200 * kMinute});
    put({.rule = "INTERVAL",
         .detail = "60000",
         .catch_up = "LATEST",
         .first = base - 90 * kMinute});
    put({.rule = "INTERVAL", .detail = "120000", .catch_up = "SKIP", .first = base - 30 * kMinute});
    put({.rule = "DAILY",
         .local_time = "08:00",
         .catch_up = "ALL",
         .first = base - 100 * 24 * kHour});

    // Each round builds a new engine on new connections and moves the simulated time on by one
    // minute. Both threads use the same instants, so they compete for the same occurrences.
    const auto run = [&] {
        TickSummary total;
        for (int round = 0; round < 50; ++round) {
            auto e = engine();
            const auto summary = engine::tick(e, base + round * kMinute);
            // Thrown inside the async task, the error is stored in its future and surfaces in the
            // main thread.
            if (!summary) throw std::runtime_error(summary.error());
            total.materialised += summary->materialised;
            total.delivered += summary->delivered;
            total.failed += summary->failed;
            total.missed += summary->missed;
        }
        return total;
    };
    auto one = std::async(std::launch::async, run);
    auto two = std::async(std::launch::async, run);
    const TickSummary a =
        kyv::testing::wait_for_value(one, "the first engine's rounds", ms(120'000));
    const TickSummary b =
        kyv::testing::wait_for_value(two, "the second engine's rounds", ms(120'000));

    const I64 tasks = scalar("SELECT COUNT(*) FROM agent_tasks");
    // Equal counts mean that no pair of schedule and fire time was turned into two tasks.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT schedule_id || ':' || fire_at) FROM agent_tasks"),
              tasks);
    EXPECT_EQ(static_cast<I64>(inbox_rows().size()), tasks);
    // Retries are left out of the totals, but attempts = 1 would expose a task that was claimed
    // twice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks WHERE state = 'DONE' AND attempts = 1"),
              tasks);
    // The engines' own counts must add up to the tasks, so a delivery reported by both would show
    // here.
    EXPECT_EQ(static_cast<I64>(a.delivered + b.delivered), tasks);
    // Missed occurrences must also be counted by one engine and not by both, or the sums would
    // exceed the stored counters.
    EXPECT_EQ(static_cast<I64>(a.missed + b.missed),
              scalar("SELECT SUM(missed_count) FROM task_schedules"));
    // Keeps the equalities above from passing on an almost empty table. The two ALL schedules
    // alone keep 64 tasks each at base, 128 in total.
    EXPECT_GT(tasks, 100);
}

// Runs the thread's passes with a pinned clock and no waiting.
struct Passes {
    std::vector<std::string> logs;
    std::vector<ms> sleeps;
    // The hooks capture this object by pointer, so it must outlive them and stay where it is.
    engine::ThreadHooks hooks(util::Clock now) {
        return {.now = std::move(now),
                .sleep = [this](ms pause) { sleeps.push_back(pause); },
                .log = [this](std::string_view line) { logs.emplace_back(line); }};
    }
};

TEST_F(EngineTest, ThreadPassesDeliverAndSleepTheTickPeriod) {
    const I64 now = utc_ms(2026, 3, 13, 9, 30);
    put({.rule = "ONCE",
         .detail = "2026-03-13",
         .local_time = "09:00",
         .first = utc_ms(2026, 3, 13, 9)});
    Passes passes;
    // The last argument is the number of passes. The second finds nothing due, so the inbox holds
    // one row, and a sleep follows each pass, the last one included.
    engine::run_passes("UTC", db.path(), reminders, workflows, passes.hooks([=] { return now; }),
                       2);
    EXPECT_EQ(passes.logs, std::vector<std::string>{});
    EXPECT_EQ(passes.sleeps, (std::vector<ms>{std::chrono::seconds(15), std::chrono::seconds(15)}));
    EXPECT_EQ(inbox_rows().size(), 1u);
}

// Answers every delivery with a failure.
struct FailingDeliverer final : Deliverer {
    DeliveryOutcome deliver(const DeliveryRequest&) override { return Failed{"no inbox"}; }
};

// Both tasks are within the hour's grace, at 30 and 20 minutes late, so their failures come from
// the deliverer. One line covers both, and the second pass logs nothing because failed tasks are
// not tried again.
TEST_F(EngineTest, ThreadPassesLogTasksThatFailed) {
    const I64 now = utc_ms(2026, 3, 13, 9, 30);
    put({.rule = "ONCE",
         .detail = "2026-03-13",
         .local_time = "09:00",
         .first = utc_ms(2026, 3, 13, 9)});
    put({.rule = "ONCE",
         .detail = "2026-03-13",
         .local_time = "09:10",
         .first = utc_ms(2026, 3, 13, 9, 10)});
    FailingDeliverer failing;
    Passes passes;
    engine::run_passes("UTC", db.path(), failing, workflows, passes.hooks([=] { return now; }), 2);
    EXPECT_EQ(passes.logs, std::vector<std::string>{
                               "[schedule] 2 due task(s) failed; each task holds its reason"});
}

TEST_F(EngineTest, ThreadPassesLogADatabaseTheyCannotOpen) {
    Passes passes;
    // SQLite does not create missing directories, so opening this path fails.
    engine::run_passes("UTC", db.dir() / "missing" / "kyv.db", reminders, workflows,
                       passes.hooks([] { return I64{0}; }), 2);
    // One line for the failed opening and one for each of the two passes: the passes go on without
    // a database instead of ending the run.
    ASSERT_EQ(passes.logs.size(), 3u);
    EXPECT_TRUE(passes.logs[0].starts_with("[schedule] could not open the database: "))
        << passes.logs[0];
    EXPECT_EQ(passes.logs[1], "[schedule] tick skipped: database unavailable");
    EXPECT_EQ(passes.logs[2], "[schedule] tick skipped: database unavailable");
}

TEST_F(EngineTest, PassAfterAnotherProcessHeldTheWriteLockDelivers) {
    ASSERT_TRUE(db.connect().exec_batch("PRAGMA journal_mode=WAL"));
    put({.rule = "ONCE",
         .detail = "2026-03-13",
         .local_time = "09:00",
         .first = utc_ms(2026, 3, 13, 9)});
    // Taken after put, which needs the write lock itself.
    kyv::testing::LockHolder lock(db.path());
    // The first pass outwaits its busy timeout; the lock goes once it has
    // failed, and the next pass delivers.
    Passes passes;
    auto hooks = passes.hooks([] { return utc_ms(2026, 3, 13, 9, 30); });
    // Replaces the recording hook with one that also releases the lock. The failure message is the
    // signal that the first pass has given up, so the test does not depend on timing.
    hooks.log = [&](std::string_view line) {
        passes.logs.emplace_back(line);
        lock.release();
    };
    engine::run_passes("UTC", db.path(), reminders, workflows, hooks, 2);
    EXPECT_EQ(passes.logs, std::vector<std::string>{"[schedule] tick failed: database is locked"});
    // The failed pass left the occurrence due, and the second pass delivered it once.
    EXPECT_EQ(inbox_rows().size(), 1u);
}

}  // namespace
}  // namespace kyv::schedule
