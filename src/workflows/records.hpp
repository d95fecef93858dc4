// Workflows and their runs as records: a workflow is a named list of typed
// steps (a note, or a one-time reminder to create), each with a time limit;
// a run holds one result per step. This header holds the records, their one
// JSON form (command replies, and the steps_json texts stored by
// workflows/store), the strict readers of that form, the making of a new
// workflow's steps from what the front end sends, and the validation a new
// workflow passes before it is stored.
//
// JSON form: compact, every key always written, a record's keys in the order
// of its members below. The two tagged kinds are objects whose tag comes
// first: StepKind tagged by "kind" ("note" / "createReminder"), StepStatus by
// "state" ("succeeded", "failed", "timedOut", "cancelled", "skipped"). So a
// note step is {"id":"…","kind":{"kind":"note","message":"…"},"timeoutMs":…}.
// RunStatus is a plain string.
//
// Reading is strict and alike for every record: every key is required, null
// fits nothing, unknown keys are dropped, a tag must name a variant exactly,
// integers must be JSON integers within u64 ("timeoutMs") or i64 (the rest).
// A failure is one text, in the reader's words: "missing field `k`",
// "invalid type: string \"x\", expected u64", "unknown variant `X`, expected
// `note` or `createReminder`", "invalid value: integer `-1`, expected u64".
// The readers of stored texts also refuse a key given twice and add where the
// fault stands (" at line 1 column 57"); nothing is half read.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::workflows {

// ---- Steps ---------------------------------------------------------------

// "note": the step succeeds with the message as its detail.
struct NoteStep {
    std::string message;
    bool operator==(const NoteStep&) const = default;
};

// "createReminder": the step schedules a one-time reminder due `in_ms` after
// it runs.
struct ReminderStep {
    std::string title;
    std::string note;
    std::int64_t in_ms = 0;
    bool operator==(const ReminderStep&) const = default;
};

// What a step does.
using StepKind = std::variant<NoteStep, ReminderStep>;

// One step as the front end sends it to create a workflow (no id yet).
struct StepInput {
    StepKind kind;
    std::uint64_t timeout_ms = 0;
    bool operator==(const StepInput&) const = default;
};

// One stored step.
struct WorkflowStep {
    std::string id;
    StepKind kind;
    std::uint64_t timeout_ms = 0;  // 100..60000 once validated
    bool operator==(const WorkflowStep&) const = default;
};

struct Workflow {
    std::string id;
    std::string name;  // as given; validation only asks that it is not blank
    std::vector<WorkflowStep> steps;
    std::int64_t created_at = 0;
    bool operator==(const Workflow&) const = default;
};

// ---- Runs ------------------------------------------------------------------

struct StepSucceeded {
    std::string detail;
    bool operator==(const StepSucceeded&) const = default;
};
struct StepFailed {
    std::string because;
    bool operator==(const StepFailed&) const = default;
};
// No result within the time limit, or the step's thread ended without one.
struct StepTimedOut {
    bool operator==(const StepTimedOut&) const = default;
};
// The run was found cancelled when this step was due; it did not run.
struct StepCancelled {
    bool operator==(const StepCancelled&) const = default;
};
// An earlier step ended the run; this one never started.
struct StepSkipped {
    bool operator==(const StepSkipped&) const = default;
};

// How a step ended, in declaration order.
using StepStatus =
    std::variant<StepSucceeded, StepFailed, StepTimedOut, StepCancelled, StepSkipped>;

struct StepResult {
    std::string step_id;
    StepStatus status;
    std::int64_t started_at = 0;
    std::int64_t finished_at = 0;
    bool operator==(const StepResult&) const = default;
};

enum class RunStatus : std::uint8_t { Succeeded, Failed, Cancelled, TimedOut };

// "succeeded", "failed", "cancelled", "timedOut".
std::string_view to_string(RunStatus status);
// Exactly one of those four words, letter case included.
std::optional<RunStatus> parse_run_status(std::string_view word);

struct WorkflowRun {
    std::string id;  // chosen by whoever starts the run
    std::string workflow_id;
    std::string workflow_name;  // the name when it ran
    RunStatus status = RunStatus::Succeeded;
    std::int64_t started_at = 0;
    std::int64_t finished_at = 0;
    std::vector<StepResult> steps;  // one per step, in step order
    bool operator==(const WorkflowRun&) const = default;
};

// ---- JSON ------------------------------------------------------------------

void to_json(nlohmann::ordered_json& out, const StepKind& kind);
void to_json(nlohmann::ordered_json& out, const WorkflowStep& step);
void to_json(nlohmann::ordered_json& out, const Workflow& workflow);
void to_json(nlohmann::ordered_json& out, const StepStatus& status);
void to_json(nlohmann::ordered_json& out, const StepResult& result);
void to_json(nlohmann::ordered_json& out, RunStatus status);
void to_json(nlohmann::ordered_json& out, const WorkflowRun& run);

// The compact texts of the steps_json columns; the serialiser's error for a
// text that is not valid UTF-8.
Result<std::string> write_steps(std::span<const WorkflowStep> steps);
Result<std::string> write_step_results(std::span<const StepResult> results);

// The stored texts read back; the error says what and where.
Result<std::vector<WorkflowStep>> read_steps(std::string_view text);
Result<std::vector<StepResult>> read_step_results(std::string_view text);

// One step input of a command's "steps" argument (found by the argument
// reader; see command/command_args.hpp).
Result<StepInput> parse_arg(std::type_identity<StepInput>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<StepInput>);

// ---- A new workflow --------------------------------------------------------

inline constexpr std::size_t kMaxSteps = 20;
inline constexpr std::uint64_t kMinTimeoutMs = 100;
inline constexpr std::uint64_t kMaxTimeoutMs = 60'000;
inline constexpr std::int64_t kMaxReminderDelayMs = 2'592'000'000;  // 30 days

// Each input as a step with a fresh id (util::new_id), in order.
std::vector<WorkflowStep> make_steps(std::vector<StepInput> inputs);

// The first of these that fails, in this order ("blank": empty once Unicode
// white space is trimmed): a blank name; no steps; more than kMaxSteps; then
// step by step, every check of one step before the next: a blank id, a
// timeout outside [MIN, MAX], a note's blank message, a reminder's blank
// title, then its delay outside [1, kMaxReminderDelayMs]; only when every
// step passed, the first id an earlier step already has (compared exactly).
// Nothing is changed or trimmed.
Result<void> validate(std::string_view name, std::span<const WorkflowStep> steps);

}  // namespace kyv::workflows
