/*
 * Runs workflows through run_steps and the Launcher against temporary databases, and checks what
 * they return and what they leave behind. Most of the control tests pass a scripted function in
 * place of the real step work, so a note's message decides whether its step succeeds, fails, hangs
 * or throws. A finished WorkflowRun is then handed to notify_finished, and the inbox is read back
 * over a separate connection. The Launcher tests cover the whole path by workflow id: look up,
 * run, store, announce, and the outcome given to the scheduler.
 */
#include "workflows/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "inbox/store.hpp"
#include "schedule/store.hpp"
#include "util/clock.hpp"
#include "workflows/store.hpp"

namespace kyv::workflows {
namespace {

using namespace std::chrono_literals;

// The 5000 ms default leaves ample time for scripted notes that answer at once. "sleep" takes 3 s
// and would still answer within it, so a test that wants a timeout must pass a shorter limit, such
// as 100.
WorkflowStep scripted_note(std::string id, std::string message, std::uint64_t timeout = 5000) {
    return {.id = std::move(id), .kind = NoteStep{std::move(message)}, .timeout_ms = timeout};
}

// Scripted work by the note's message: "fail:{why}" fails, "sleep" outlasts
// any limit of a test, "throw" ends the thread without an answer, anything
// else succeeds with the message.
StepOutcome scripted(const std::filesystem::path&, const StepKind& kind) {
    // std::get throws std::bad_variant_access for another kind, so this function serves workflows
    // made of notes only. The reminder tests leave the argument out and use the real work.
    const std::string& message = std::get<NoteStep>(kind).message;
    // "fail:" is five characters, so "fail:no paper" fails with "no paper".
    if (message.starts_with("fail:")) return fail(message.substr(5));
    if (message == "sleep") std::this_thread::sleep_for(3s);
    if (message == "throw") throw std::runtime_error("step broke");
    return message;
}

const CancelCheck kNever = [] { return false; };

// A cancel check that answers no `no_count` times, then yes.
CancelCheck yes_after(int no_count) {
    // The count lives behind a shared_ptr so that copies of the check go on counting together.
    // With yes_after(1) the first question compares 0 >= 1 and gets no, the second compares 1 >= 1
    // and gets yes; yes_after(0) says yes at once.
    auto asked = std::make_shared<int>(0);
    return [asked, no_count] { return (*asked)++ >= no_count; };
}

// Leaves out ids and times, which vary from run to run, so the statuses can be compared as one
// list.
std::vector<StepStatus> statuses(const WorkflowRun& run) {
    std::vector<StepStatus> out;
    for (const auto& step : run.steps) out.push_back(step.status);
    return out;
}

std::vector<inbox::Notification> notices(const std::filesystem::path& path) {
    auto conn = inbox::open(path).value();
    return inbox::list_recent(conn, 100).value();
}

TEST(WorkflowRunner, AFailedStepEndsTheRun) {
    kyv::testing::SchemaDb db;
    // The second of three steps fails. The third must not run, yet it still gets a result, marked
    // as skipped.
    const Workflow workflow{
        "w",
        "W",
        {scripted_note("a", "one"), scripted_note("b", "fail:no paper"), scripted_note("c", "x")},
        1};
    const std::int64_t before = util::now_ms();
    const WorkflowRun run = run_steps(db.path(), "run-1", workflow, kNever, scripted);
    EXPECT_EQ(run.id, "run-1");
    EXPECT_EQ(run.workflow_id, "w");
    EXPECT_EQ(run.workflow_name, "W");
    EXPECT_EQ(run.status, RunStatus::Failed);
    EXPECT_EQ(statuses(run), (std::vector<StepStatus>{StepSucceeded{"one"}, StepFailed{"no paper"},
                                                      StepSkipped{}}));
    EXPECT_EQ(run.steps[1].step_id, "b");
    // The times must not run backwards: test start, run start, first step, last step, run end. A
    // skipped step takes no time, so its start and finish are the same stamp.
    EXPECT_LE(before, run.started_at);
    EXPECT_LE(run.started_at, run.steps[0].started_at);
    EXPECT_EQ(run.steps[2].started_at, run.steps[2].finished_at);
    EXPECT_LE(run.steps[2].finished_at, run.finished_at);

    notify_finished(db.path(), run);
    notify_finished(db.path(), run);  // once per run id
    const auto filed = notices(db.path());
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].kind, "WORKFLOW_RUN");
    EXPECT_EQ(filed[0].source_id, "run-1");
    EXPECT_EQ(filed[0].title, "Workflow \"W\" failed");
    // The body is the failed step's reason, taken over unchanged.
    EXPECT_EQ(filed[0].body, "no paper");
    EXPECT_EQ(filed[0].due_at, std::nullopt);
    // Both times come from the run's finish, not from the moment of filing.
    EXPECT_EQ(filed[0].fired_at, run.finished_at);
    EXPECT_EQ(filed[0].created_at, run.finished_at);
}

TEST(WorkflowRunner, AStepThatOutlastsItsLimitTimesOut) {
    kyv::testing::SchemaDb db;
    const Workflow workflow{
        "w", "Slow", {scripted_note("a", "sleep", 100), scripted_note("b", "x")}, 1};
    const WorkflowRun run = run_steps(db.path(), "run-t", workflow, kNever, scripted);
    EXPECT_EQ(run.status, RunStatus::TimedOut);
    EXPECT_EQ(statuses(run), (std::vector<StepStatus>{StepTimedOut{}, StepSkipped{}}));
    const std::int64_t took = run.steps[0].finished_at - run.steps[0].started_at;
    // Just the lower bound is checked: the step may not be given up before its 100 ms are over,
    // while a busy machine may take longer.
    EXPECT_GE(took, 100);

    notify_finished(db.path(), run);
    // at(0) throws if nothing was filed, so the test fails cleanly instead of reading past an
    // empty vector. A timeout has no reason to give, hence the empty body below.
    EXPECT_EQ(notices(db.path()).at(0).title, "Workflow \"Slow\" timed out");
    EXPECT_EQ(notices(db.path()).at(0).body, "");
}

TEST(WorkflowRunner, AThreadEndingWithoutAnAnswerTimesOutAtOnce) {
    kyv::testing::SchemaDb db;
    // The limit is 60000 ms and the step must end in under 30000, so a runner that sat out the
    // limit would fail here. The exception also must not leave the step's thread, because that
    // would terminate the whole test process.
    const Workflow workflow{
        "w", "W", {scripted_note("a", "throw", 60000), scripted_note("b", "x")}, 1};
    const WorkflowRun run = run_steps(db.path(), "run-x", workflow, kNever, scripted);
    EXPECT_EQ(statuses(run), (std::vector<StepStatus>{StepTimedOut{}, StepSkipped{}}));
    EXPECT_LT(run.steps[0].finished_at - run.steps[0].started_at, 30000);
}

TEST(WorkflowRunner, ACancelIsSeenBeforeTheNextStep) {
    kyv::testing::SchemaDb db;
    const Workflow workflow{
        "w",
        "W",
        {scripted_note("a", "one"), scripted_note("b", "two"), scripted_note("c", "three")},
        1};
    {
        SCOPED_TRACE("cancelled while step 1 runs");
        // With one question before each step, step a gets no and runs, and step b gets yes. Step b
        // is marked cancelled without having started, so its two times are equal, and c is
        // skipped.
        const WorkflowRun run = run_steps(db.path(), "run-c", workflow, yes_after(1), scripted);
        EXPECT_EQ(run.status, RunStatus::Cancelled);
        EXPECT_EQ(statuses(run),
                  (std::vector<StepStatus>{StepSucceeded{"one"}, StepCancelled{}, StepSkipped{}}));
        EXPECT_EQ(run.steps[1].started_at, run.steps[1].finished_at);
        notify_finished(db.path(), run);
        EXPECT_EQ(notices(db.path()).at(0).title, "Workflow \"W\" was cancelled");
    }
    {
        SCOPED_TRACE("cancelled during the last step");
        // Three questions get no, one before each step. A fourth would get yes, but a cancel that
        // arrives once the last step has begun no longer changes the result.
        const WorkflowRun run = run_steps(db.path(), "run-d", workflow, yes_after(3), scripted);
        EXPECT_EQ(run.status, RunStatus::Succeeded);
        EXPECT_EQ(statuses(run),
                  (std::vector<StepStatus>{StepSucceeded{"one"}, StepSucceeded{"two"},
                                           StepSucceeded{"three"}}));
    }
    {
        SCOPED_TRACE("no steps");
        // The check would say yes at the first question, but with no step to stop the run counts
        // as succeeded.
        const WorkflowRun run = run_steps(db.path(), "run-e", {"w", "E", {}, 1}, yes_after(0));
        EXPECT_EQ(run.status, RunStatus::Succeeded);
        EXPECT_TRUE(run.steps.empty());
        notify_finished(db.path(), run);
        // The notice for run-c is in the same database, so at(0) needs list_recent to put the
        // later notice first.
        EXPECT_EQ(notices(db.path()).at(0).title, "Workflow \"E\" succeeded");
    }
}

TEST(WorkflowRunner, HugeLimitsWaitWithoutOverflow) {
    kyv::testing::SchemaDb db;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each limit strains the wait in its own way. The u64 maximum does not fit a signed 64-bit
    // count at all; 2^62 ms fits, but overflows when multiplied by 1000000 to get nanoseconds;
    // 2^40 ms, about 35 years, fits even then. A deadline that wrapped into the past could make
    // these steps time out. validate would refuse such limits, but run_steps is called directly
    // here.
    const Workflow workflow{
        "w",
        "W",
        {scripted_note("a", "real note", max), scripted_note("b", "x", std::uint64_t{1} << 62),
         scripted_note("c", "y", std::uint64_t{1} << 40)},
        1};
    // The real work: a note succeeds with its message, whatever it says.
    const WorkflowRun run = run_steps(db.path(), "run-h", workflow, kNever);
    EXPECT_EQ(statuses(run), (std::vector<StepStatus>{StepSucceeded{"real note"},
                                                      StepSucceeded{"x"}, StepSucceeded{"y"}}));
}

TEST(WorkflowRunner, AReminderStepSchedulesAOneTimeReminder) {
    kyv::testing::SchemaDb db;
    const Workflow workflow{
        "w",
        "W",
        {{.id = "r", .kind = ReminderStep{"Stand up", "stretch", 60000}, .timeout_ms = 10000}},
        1};
    // The moment the step reads the clock is unknown, so it is enclosed: the reminder must fire
    // between t0 + 60000 and t1 + 60000.
    const std::int64_t t0 = util::now_ms();
    const WorkflowRun run = run_steps(db.path(), "run-r", workflow, kNever);
    const std::int64_t t1 = util::now_ms();
    EXPECT_EQ(statuses(run),
              std::vector<StepStatus>{StepSucceeded{"reminder \"Stand up\" scheduled"}});

    auto conn = schedule::store::open(db.path()).value();
    const auto active = schedule::store::list_active(conn).value();
    ASSERT_EQ(active.size(), 1u);
    const auto& made = active[0];
    // Title and description come from the step; the values below are what a workflow's reminder
    // gets without asking for them. The grace of 3600000 ms is one hour.
    EXPECT_EQ(made.title, "Stand up");
    EXPECT_EQ(made.description, "stretch");
    EXPECT_EQ(made.creator, "workflow");
    EXPECT_EQ(made.action, "NOTIFY");
    EXPECT_EQ(made.tz, "UTC");
    EXPECT_EQ(made.rule, "ONCE");
    EXPECT_EQ(made.priority, "NORMAL");
    EXPECT_EQ(made.catch_up, "LATEST");
    EXPECT_EQ(made.grace_ms, 3600000);
    EXPECT_EQ(made.assigned_to, std::nullopt);
    EXPECT_TRUE(made.channels.empty());
    ASSERT_TRUE(made.next_fire_at);
    EXPECT_GE(*made.next_fire_at, t0 + 60000);
    EXPECT_LE(*made.next_fire_at, t1 + 60000);
}

TEST(WorkflowRunner, AReminderStepFailsWithTheDatabasesText) {
    kyv::testing::TempDir dir;
    // A directory stands where the database file should be, so SQLite cannot open it. Its message
    // becomes the step's reason with nothing added.
    std::filesystem::create_directory(dir / "kyv.db");
    const Workflow workflow{
        "w", "W", {{.id = "r", .kind = ReminderStep{"R", "", 5}, .timeout_ms = 10000}}, 1};
    const WorkflowRun run = run_steps(dir / "kyv.db", "run-f", workflow, kNever);
    EXPECT_EQ(run.status, RunStatus::Failed);
    EXPECT_EQ(statuses(run), std::vector<StepStatus>{StepFailed{"unable to open database file"}});
}

TEST(WorkflowLauncher, RunsStoresAndAnnouncesForTheScheduler) {
    kyv::testing::SchemaDb db;
    Launcher runner(db.path());
    // Launches go through the base class, the way the scheduler sees the launcher.
    schedule::WorkflowLauncher& launcher = runner;
    {
        auto conn = store::open(db.path()).value();
        ASSERT_TRUE(store::insert(
            conn, {"w1", "Daily", {scripted_note("a", "one"), scripted_note("b", "two")}, 1}));
    }
    // The id is put into the message as given, so an empty one leaves a trailing blank. "W1" below
    // does not find "w1": the lookup heeds letter case.
    EXPECT_EQ(launcher.launch("", "task-0"),
              schedule::DeliveryOutcome(schedule::Failed{"no workflow with id "}));
    EXPECT_EQ(launcher.launch("W1", "task-0"),
              schedule::DeliveryOutcome(schedule::Failed{"no workflow with id W1"}));

    // The second argument becomes the id of the stored run, as runs[0].id shows.
    EXPECT_EQ(launcher.launch("w1", "task-1"),
              schedule::DeliveryOutcome(schedule::Delivered{"workflow", "Succeeded, 2 step(s)"}));
    auto conn = store::open(db.path()).value();
    const auto runs = store::list_runs(conn, -1).value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, "task-1");
    EXPECT_EQ(runs[0].workflow_name, "Daily");
    auto filed = notices(db.path());
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].title, "Workflow \"Daily\" succeeded");

    // The same run id again: it runs, is not stored, and files nothing (the
    // first notice is gone, so a second filing would show).
    auto inbox_conn = inbox::open(db.path()).value();
    ASSERT_TRUE(inbox::remove(inbox_conn, filed[0].notification_id).value());
    // The steps have run, so the outcome stays Delivered even though storing fails; SQLite's
    // message is added to the detail in brackets.
    EXPECT_EQ(launcher.launch("w1", "task-1"),
              schedule::DeliveryOutcome(schedule::Delivered{
                  "workflow",
                  "Succeeded, 2 step(s) (not recorded: UNIQUE constraint failed: "
                  "workflow_runs.run_id)"}));
    EXPECT_TRUE(notices(db.path()).empty());
    EXPECT_EQ(store::list_runs(conn, -1).value(), runs);
}

TEST(WorkflowLauncher, ADatabaseItCannotUseFailsTheOccurrence) {
    {
        kyv::testing::TempDir dir;
        std::filesystem::create_directory(dir / "kyv.db");
        Launcher runner(dir / "kyv.db");
        EXPECT_EQ(runner.launch("w1", "t"),
                  schedule::DeliveryOutcome(schedule::Failed{
                      "could not open the database: unable to open database file"}));
    }
    {
        kyv::testing::TempDb db;
        std::filesystem::create_directories(db.path().parent_path());
        {
            // SQLite does not read a file's content until the first statement needs it, so junk
            // passes the opening and fails later. That is why this error lacks the "could not open
            // the database" prefix seen above.
            std::FILE* file = std::fopen(db.path().c_str(), "wb");
            ASSERT_NE(file, nullptr);
            const std::string junk(4096, 'x');
            std::fwrite(junk.data(), 1, junk.size(), file);
            // Closing flushes the buffered bytes, so it must come before the launch reads the
            // file.
            std::fclose(file);
        }
        Launcher runner(db.path());
        EXPECT_EQ(runner.launch("w1", "t"),
                  schedule::DeliveryOutcome(schedule::Failed{"file is not a database"}));
    }
}

}  // namespace
}  // namespace kyv::workflows
