// The workflow runner: runs one stored workflow's steps in order, each on a
// thread of its own ("workflow step") under the step's time limit, and gives
// the run with one result per step; files the inbox notice of a finished
// run; and launches a workflow for the scheduler.
//
// A run (run_steps):
//   - before each step: when an earlier step failed, timed out or found the
//     run cancelled, the step is "skipped" (the cancel check is not asked);
//     else the cancel check is asked once, and a yes makes the step
//     "cancelled" without running it. A cancel that comes while a step runs
//     therefore lets that step end with its own result.
//   - a step runs on a new thread and the run waits for its outcome until
//     the monotonic deadline (thread start + timeoutMs; a limit that cannot
//     be added to the clock's reading waits without bound). A detail is
//     "succeeded", a reason "failed", nothing by the deadline (or a thread
//     that ends without an answer) "timedOut"; the run does not wait for the
//     thread, which finishes its work on its own and is never joined.
//   - a step whose thread cannot be started is "failed" with "could not start
//     the step: {why}", and the steps after it are skipped.
//   - status: timedOut, else cancelled, else failed, else succeeded, by the
//     mark the steps left (at most one is ever set).
// Times are util::now_ms wall-clock milliseconds.
//
// The two starters: `workflows_run` (workflows/commands) with a cancel check
// on the run's registry entry, and the scheduler, through the Launcher below,
// whose launch is launch_for_schedule: the hook the scheduler engine calls for
// a due WORKFLOW occurrence (app/ hands it to the scheduler). Each starter
// stores the finished run itself, then files its notice; nothing is kept in
// memory.
//
// Threads: every function may run on any thread, several at once. Each step
// and each store operation opens its own connection.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "schedule/delivery.hpp"
#include "util/result.hpp"
#include "workflows/records.hpp"

namespace kyv::workflows {

// What a step's work gave: its detail, or the reason it failed.
using StepOutcome = Result<std::string>;

// Whether the run has been cancelled; asked before each step.
using CancelCheck = std::function<bool()>;

// Does one step's work. execute_step in the system; tests pass their own.
using StepWork = std::function<StepOutcome(const std::filesystem::path&, const StepKind&)>;

// The thread name of a running step.
inline constexpr std::string_view kStepThreadName = "workflow step";

// A note: succeeds with its message. A reminder: stores a one-time NOTIFY
// schedule by "workflow" in zone UTC, due inMs after now, the note as its
// description, and succeeds with "reminder \"{title}\" scheduled"; fails with
// the database's or the schedule store's text.
StepOutcome execute_step(const std::filesystem::path& db_path, const StepKind& kind);

// Runs the workflow's steps; never fails.
WorkflowRun run_steps(const std::filesystem::path& db_path, std::string run_id,
                      const Workflow& workflow, const CancelCheck& cancelled,
                      const StepWork& work = execute_step);

// Files the run's WORKFLOW_RUN notification (once per run id) at its
// finishedAt: the title says how it ended ("Workflow \"W\" failed"), the body
// of a failed run is its failed step's reason. Failures are dropped.
void notify_finished(const std::filesystem::path& db_path, const WorkflowRun& run);

// Runs the workflow `workflow_id` as run `run_id` (the occurrence task's id),
// never cancelled, stores it and files its notice. Delivered ("workflow",
// "Succeeded, 3 step(s)"), with " (not recorded: {why})" after the detail when
// the run could not be stored (no notice then); Failed when the workflow
// cannot be read ("no workflow with id {id}"); never Retry.
schedule::DeliveryOutcome launch_for_schedule(const std::filesystem::path& db_path,
                                              std::string_view workflow_id,
                                              std::string_view run_id);

// The scheduler's workflow launcher over the database at `db_path`: its
// launch is launch_for_schedule. Keeps no state but the path.
class Launcher final : public schedule::WorkflowLauncher {
  public:
    explicit Launcher(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
    schedule::DeliveryOutcome launch(std::string_view workflow_id,
                                     std::string_view task_id) override {
        return launch_for_schedule(db_path_, workflow_id, task_id);
    }

  private:
    std::filesystem::path db_path_;
};

}  // namespace kyv::workflows
