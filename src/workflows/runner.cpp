/*
 * Runs a workflow's steps one after another, each on a detached thread, and condenses their
 * outcomes into one run record. run_steps walks the steps and hands each to run_step, which waits
 * on a future for the thread's outcome; a Marks value shared by the two stops further steps from
 * running once one has gone wrong. For the scheduler, launch_for_schedule loads the workflow, runs
 * it, stores the run and then files its notice, in that order.
 */
#include "workflows/runner.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "inbox/store.hpp"
#include "schedule/calendar.hpp"
#include "schedule/store.hpp"
#include "util/checked.hpp"
#include "util/clock.hpp"
#include "util/thread.hpp"
#include "workflows/store.hpp"

namespace kyv::workflows {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The creator and the channel are the same word in separate roles: the first goes into the
// schedule a reminder step stores, the second into the delivery result given to the scheduler.
constexpr std::string_view kReminderCreator = "workflow";
constexpr std::string_view kZone = "UTC";
constexpr std::string_view kChannel = "workflow";

// The step's outcome by its deadline: the outcome, or none when it did not
// come in time or the step's thread ended without sending one.
std::optional<StepOutcome> await_outcome(std::future<StepOutcome>& outcome,
                                         SteadyClock::time_point started,
                                         std::uint64_t timeout_ms) {
    // The longest wait that can still be added to `started` without overflowing the clock. It is
    // computed first because the sum below would otherwise overflow for a huge timeout_ms.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        SteadyClock::time_point::max() - started);
    if (timeout_ms > static_cast<std::uint64_t>(room.count())) {
        // No deadline can be expressed, so this waits until an outcome arrives or the promise is
        // destroyed without one.
        outcome.wait();
    } else if (outcome.wait_until(started + std::chrono::milliseconds(timeout_ms)) !=
               std::future_status::ready) {
        return std::nullopt;
    }
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the thread ended without an answer
    }
}

// The body of a step's thread: does the work and sends the outcome. When the
// run has stopped waiting, the outcome is dropped with the channel.
void step_thread(const std::filesystem::path& db_path, const StepKind& kind, const StepWork& work,
                 std::promise<StepOutcome>& sender) {
    sender.set_value(work(db_path, kind));
}

// What has ended the run so far. Once one mark is set, run_steps skips the remaining steps, so a
// second mark is not set in the same run.
struct Marks {
    bool timed_out = false;
    bool cancelled = false;
    bool failed = false;
    bool any() const { return timed_out || cancelled || failed; }
};

// Runs one step to its result, setting the mark its result calls for.
StepResult run_step(const std::filesystem::path& db_path, const WorkflowStep& step,
                    const StepWork& work, Marks& marks) {
    // Recorded times come from the wall clock, while the limit is measured on the steady clock, so
    // a change of system time can shift the recorded times but not the deadline.
    StepResult result{.step_id = step.id, .started_at = util::now_ms()};
    // The thread owns the sending end: when it ends without sending, the
    // channel is broken and the wait ends at once.
    auto sender = std::make_shared<std::promise<StepOutcome>>();
    // The future has to be taken before the thread is started, because the closure below takes
    // over `sender` and leaves it null.
    std::future<StepOutcome> receiver = sender->get_future();
    try {
        // Everything is captured by value: after a timeout this function returns while the
        // detached thread may still be working, and references to the caller's path, step or work
        // could dangle.
        util::spawn_named(std::string(STEP_THREAD_NAME), [db_path, kind = step.kind, work,
                                                          sender = std::move(sender)] {
            step_thread(db_path, kind, work, *sender);
        }).detach();
    } catch (const std::exception& e) {
        marks.failed = true;
        result.status = StepFailed{fmt::format("could not start the step: {}", e.what())};
        result.finished_at = util::now_ms();
        return result;
    }
    // The clock is read after the thread has been started, so the time spent starting it does not
    // count against the step's limit.
    const auto outcome = await_outcome(receiver, SteadyClock::now(), step.timeout_ms);
    // There are two layers: an empty optional means no answer came, and a present one holds either
    // the detail or the error. A step that timed out is not stopped, so its work, such as storing
    // a reminder, may still complete afterwards.
    if (!outcome) {
        marks.timed_out = true;
        result.status = StepTimedOut{};
    } else if (*outcome) {
        result.status = StepSucceeded{**outcome};
    } else {
        marks.failed = true;
        result.status = StepFailed{outcome->error()};
    }
    result.finished_at = util::now_ms();
    return result;
}

// With no mark set the run succeeded, which also holds for a workflow without steps.
RunStatus status_of(const Marks& marks) {
    if (marks.timed_out) return RunStatus::TimedOut;
    if (marks.cancelled) return RunStatus::Cancelled;
    if (marks.failed) return RunStatus::Failed;
    return RunStatus::Succeeded;
}

// "Succeeded", "Failed", "Cancelled", "TimedOut": the launcher's detail words.
std::string_view detail_word(RunStatus status) {
    // Kept apart from to_string, whose words start in lower case: "TimedOut" here is "timedOut"
    // there.
    switch (status) {
        case RunStatus::Succeeded:
            return "Succeeded";
        case RunStatus::Failed:
            return "Failed";
        case RunStatus::Cancelled:
            return "Cancelled";
        case RunStatus::TimedOut:
            return "TimedOut";
    }
    return "Failed";
}

std::string notice_title(const WorkflowRun& run) {
    switch (run.status) {
        case RunStatus::Succeeded:
            return fmt::format("Workflow \"{}\" succeeded", run.workflow_name);
        case RunStatus::Failed:
            return fmt::format("Workflow \"{}\" failed", run.workflow_name);
        case RunStatus::Cancelled:
            return fmt::format("Workflow \"{}\" was cancelled", run.workflow_name);
        case RunStatus::TimedOut:
            return fmt::format("Workflow \"{}\" timed out", run.workflow_name);
    }
    return {};
}

std::string notice_body(const WorkflowRun& run) {
    if (run.status != RunStatus::Failed) return {};
    // At most one step can have failed, since the steps after it are skipped; the first match is
    // therefore the reason for the whole run.
    for (const StepResult& step : run.steps) {
        if (const auto* failed = std::get_if<StepFailed>(&step.status)) return failed->because;
    }
    return {};
}

StepOutcome create_reminder(const std::filesystem::path& db_path, const ReminderStep& step) {
    // The agents, schedule and notification tables, in that order.
    auto conn = TRY(schedule::store::open(db_path));
    const std::int64_t now = util::now_ms();
    auto draft =
        schedule::store::new_draft(std::string(kReminderCreator), step.title, std::string(kZone));
    draft.description = step.note;
    // Saturates instead of wrapping, so a huge delay cannot turn into a date in the past; steps
    // are not validated again before they run. With now at 1000000 and a delay of 60000, the
    // reminder is due at 1060000.
    draft.first_fire_at = util::saturating_add(now, step.in_ms);
    const schedule::calendar::Calendar calendar{std::string(kZone)};
    const auto stored = TRY(schedule::store::insert(conn, draft, calendar, util::now_ms()));
    return fmt::format("reminder \"{}\" scheduled", stored.title);
}

}  // namespace

StepOutcome execute_step(const std::filesystem::path& db_path, const StepKind& kind) {
    // A note needs no database, so it is answered before anything is opened.
    if (const auto* note = std::get_if<NoteStep>(&kind)) return note->message;
    return create_reminder(db_path, std::get<ReminderStep>(kind));
}

WorkflowRun run_steps(const std::filesystem::path& db_path, std::string run_id,
                      const Workflow& workflow, const CancelCheck& cancelled,
                      const StepWork& work) {
    WorkflowRun run{.id = std::move(run_id),
                    .workflow_id = workflow.id,
                    .workflow_name = workflow.name,
                    .started_at = util::now_ms()};
    Marks marks;
    for (const WorkflowStep& step : workflow.steps) {
        if (marks.any()) {
            // One clock reading serves as both start and end, so a step that did not run shows a
            // duration of zero.
            const std::int64_t now = util::now_ms();
            run.steps.push_back({step.id, StepSkipped{}, now, now});
            continue;
        }
        // Asked only between steps, so a cancel that arrives during the last step is not noticed,
        // and the run ends with that step's own status.
        if (cancelled()) {
            marks.cancelled = true;
            const std::int64_t now = util::now_ms();
            run.steps.push_back({step.id, StepCancelled{}, now, now});
            continue;
        }
        run.steps.push_back(run_step(db_path, step, work, marks));
    }
    run.finished_at = util::now_ms();
    run.status = status_of(marks);
    return run;
}

void notify_finished(const std::filesystem::path& db_path, const WorkflowRun& run) {
    auto conn = inbox::open(db_path);
    if (!conn) return;
    auto draft =
        inbox::new_notification(std::string(inbox::KIND_WORKFLOW_RUN), run.id, notice_title(run));
    draft.body = notice_body(run);
    // The notice is dated by the end of the run and not by the moment of filing.
    draft.fired_at = run.finished_at;
    (void)inbox::file(*conn, draft, run.finished_at);
}

schedule::DeliveryOutcome launch_for_schedule(const std::filesystem::path& db_path,
                                              std::string_view workflow_id,
                                              std::string_view run_id) {
    // Declared outside the block so that the workflow outlives the connection, which goes out of
    // scope before the steps run and open their own.
    std::optional<Workflow> workflow;
    {
        auto conn = db::Connection::open(db_path);
        if (!conn) {
            return schedule::Failed{fmt::format("could not open the database: {}", conn.error())};
        }
        auto found = store::get(*conn, workflow_id);
        // A failed read and an absent workflow are separate cases: the outer result holds the
        // error, the inner optional is empty when no such id exists.
        if (!found) return schedule::Failed{std::move(found).error()};
        if (!*found) return schedule::Failed{fmt::format("no workflow with id {}", workflow_id)};
        workflow = std::move(**found);
    }
    const WorkflowRun run =
        run_steps(db_path, std::string(run_id), *workflow, [] { return false; });
    // Skipped and cancelled steps are counted too: three steps of which the first fails give
    // "Failed, 3 step(s)". Such a run still counts as delivered.
    std::string detail = fmt::format("{}, {} step(s)", detail_word(run.status), run.steps.size());

    // The lambda gives TRY a Result to return into, so that a storage error can be added to the
    // detail below instead of ending the launch.
    const auto stored = [&]() -> Result<void> {
        auto conn = TRY(store::open(db_path));
        return store::insert_run(conn, run);
    }();
    if (!stored) {
        // Returns before notify_finished, so no notice is filed for a run that was not stored.
        return schedule::Delivered{std::string(kChannel),
                                   fmt::format("{} (not recorded: {})", detail, stored.error())};
    }
    notify_finished(db_path, run);
    return schedule::Delivered{std::string(kChannel), std::move(detail)};
}

}  // namespace kyv::workflows
