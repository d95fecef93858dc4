/*
 * Turns workflow records into JSON, reads steps and step results back, and builds and checks the
 * steps of a new workflow. Writing goes through the to_json overloads, which nlohmann finds by
 * argument-dependent lookup and which call one another for nested members. Reading starts in
 * read_list or parse_arg and descends through one reader per record, handing down a Where that
 * tells how a fault is located. The first fault ends a read with an error. The tag constants serve
 * both directions, so changing one makes texts already stored under the old word unreadable.
 */
#include "workflows/records.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "command/command_args.hpp"
#include "json/reader.hpp"
#include "text/text.hpp"
#include "util/id.hpp"

namespace kyv::workflows {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kNote = "note";
constexpr std::string_view kCreateReminder = "createReminder";
// The order must match the alternatives of StepStatus: to_json indexes this array with
// status.index(), and read_status tests fixed positions. StepTimedOut is alternative 2, so it is
// written as "timedOut" and read back from kStateNames[2]. RunStatus declares Cancelled before
// TimedOut, so this array cannot serve it.
constexpr std::string_view kStateNames[] = {"succeeded", "failed", "timedOut", "cancelled",
                                            "skipped"};

// Where the value being read stands: in a stored text, its end is added to a
// fault's text; in a command argument nothing is.
struct Where {
    // Borrowed, not owned: the located document must outlive every Where made from it. Null means
    // that faults get no position.
    const json::Locations* locations = nullptr;
    // JSON pointer from the document's root, empty for the root itself; the kind of the first step
    // in a list stands at "/0/kind".
    std::string pointer;

    Where at(std::string_view key) const { return {locations, pointer + json::pointer_step(key)}; }
    Where at(std::size_t index) const { return {locations, fmt::format("{}/{}", pointer, index)}; }
    std::string fault(std::string text) const {
        if (locations != nullptr) text += locations->at(pointer);
        return text;
    }
};

// Has to run before any member lookup: find() on a value that is not an object gives end(), so a
// number or a list would otherwise be reported as a missing field instead of a wrong type.
Result<void> expect_object(const Json& value, std::string_view expected, const Where& where) {
    if (value.is_object()) return {};
    return fail(where.fault(command::invalid_type_text(value, expected)));
}

// The member `key` of an object; `where` is the object's.
Result<const Json*> member(const Json& object, std::string_view key, const Where& where) {
    // The result points into `object` and lives only as long as it does. A key whose value is null
    // counts as present; it is the later type check that refuses it.
    const auto it = object.find(key);
    if (it == object.end()) return fail(where.fault(fmt::format("missing field `{}`", key)));
    return &*it;
}

// A member read by the argument reader's converter for T (the same texts:
// "invalid type: …, expected u64"), its faults at `at`.
template <class T>
Result<T> read_member(const Json& object, std::string_view key, const Where& where,
                      const Where& at) {
    // Two places are needed because a missing key has no value of its own to point at: that fault
    // goes to the object at `where`, while a value of the wrong type or range is reported at `at`.
    const Json* value = TRY(member(object, key, where));
    auto read = command::ArgCodec<T>::read(*value);
    if (!read) return fail(at.fault(std::move(read).error()));
    return read;
}

// A plain member: its faults at its own end.
template <class T>
Result<T> field(const Json& object, std::string_view key, const Where& where) {
    return read_member<T>(object, key, where, where.at(key));
}

// The tag of a tagged object; its faults at the object's end, as every fault
// inside a tagged object.
Result<std::string> tag(const Json& object, std::string_view key, const Where& where) {
    const Json* value = TRY(member(object, key, where));
    if (!value->is_string()) {
        return fail(where.fault(command::invalid_type_text(*value, "variant identifier")));
    }
    return value->get<std::string>();
}

// Passes `where` twice to read_member, so a wrong "message" inside "/0/kind" is located at the end
// of "/0/kind" and not at "/0/kind/message". The variant is chosen from the tag alone; keys that
// belong to the other variant are not looked at.
Result<StepKind> read_kind(const Json& value, const Where& where) {
    TRY(expect_object(value, "internally tagged enum StepKind", where));
    const std::string name = TRY(tag(value, "kind", where));
    if (name == kNote) {
        auto message = TRY(read_member<std::string>(value, "message", where, where));
        return StepKind(NoteStep{std::move(message)});
    }
    if (name == kCreateReminder) {
        ReminderStep step;
        step.title = TRY(read_member<std::string>(value, "title", where, where));
        step.note = TRY(read_member<std::string>(value, "note", where, where));
        step.in_ms = TRY(read_member<std::int64_t>(value, "inMs", where, where));
        return StepKind(std::move(step));
    }
    return fail(where.fault(
        fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, kNote, kCreateReminder)));
}

// Works like read_kind, with "state" as the tag. Only the first two states carry a text, which
// must be present; the other three are complete with the tag alone.
Result<StepStatus> read_status(const Json& value, const Where& where) {
    TRY(expect_object(value, "internally tagged enum StepStatus", where));
    const std::string name = TRY(tag(value, "state", where));
    if (name == kStateNames[0]) {
        auto detail = TRY(read_member<std::string>(value, "detail", where, where));
        return StepStatus(StepSucceeded{std::move(detail)});
    }
    if (name == kStateNames[1]) {
        auto because = TRY(read_member<std::string>(value, "because", where, where));
        return StepStatus(StepFailed{std::move(because)});
    }
    if (name == kStateNames[2]) return StepStatus(StepTimedOut{});
    if (name == kStateNames[3]) return StepStatus(StepCancelled{});
    if (name == kStateNames[4]) return StepStatus(StepSkipped{});
    return fail(where.fault(
        fmt::format("unknown variant `{}`, expected one of `{}`", name,
                    fmt::join(std::begin(kStateNames), std::end(kStateNames), "`, `"))));
}

// The tagged member `key`: its faults at its own end.
template <class T>
Result<T> tagged(const Json& object, std::string_view key, const Where& where,
                 Result<T> (*read)(const Json&, const Where&)) {
    // A missing tagged member is a fault of the outer object, but once found it is read under its
    // own pointer, so faults inside it move there.
    const Json* value = TRY(member(object, key, where));
    return read(*value, where.at(key));
}

// Looks up no "id": one sent along is ignored, and make_steps gives the step its id later. Ranges
// are left to validate, so a timeout of 0 is read without a fault here.
Result<StepInput> read_input(const Json& value, const Where& where) {
    TRY(expect_object(value, "struct StepInput", where));
    StepInput input;
    input.kind = TRY(tagged(value, "kind", where, read_kind));
    input.timeout_ms = TRY(field<std::uint64_t>(value, "timeoutMs", where));
    return input;
}

Result<WorkflowStep> read_step(const Json& value, const Where& where) {
    TRY(expect_object(value, "struct WorkflowStep", where));
    WorkflowStep step;
    step.id = TRY(field<std::string>(value, "id", where));
    step.kind = TRY(tagged(value, "kind", where, read_kind));
    step.timeout_ms = TRY(field<std::uint64_t>(value, "timeoutMs", where));
    return step;
}

Result<StepResult> read_result(const Json& value, const Where& where) {
    TRY(expect_object(value, "struct StepResult", where));
    StepResult result;
    result.step_id = TRY(field<std::string>(value, "stepId", where));
    result.status = TRY(tagged(value, "status", where, read_status));
    result.started_at = TRY(field<std::int64_t>(value, "startedAt", where));
    result.finished_at = TRY(field<std::int64_t>(value, "finishedAt", where));
    return result;
}

// A stored list: strictly read, then each item by `read_item`.
template <class T, class F>
Result<std::vector<T>> read_list(std::string_view text, F read_item) {
    // The document stays a local of this function because `where` keeps a pointer to its
    // locations; both are in use until the last item has been read.
    auto document = json::read_located(text);
    if (!document) return fail(std::move(document).error());
    const Where where{&document->locations, ""};
    const Json& list = document->value;
    if (!list.is_array()) return fail(where.fault(command::invalid_type_text(list, "a sequence")));
    std::vector<T> items;
    items.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // One bad item gives up the whole list, and the items read before it are discarded. The
        // index goes into the pointer, so a fault in the third item is located under "/2".
        items.push_back(TRY(read_item(list[i], where.at(i))));
    }
    return items;
}

template <class T>
Result<std::string> write_list(std::span<const T> items) {
    // Starting from an explicit array makes an empty span come out as "[]". A default value would
    // be written as "null", which read_list refuses.
    Ordered list = Ordered::array();
    for (const T& item : items) list.push_back(Ordered(item));
    // dump() throws when a string is not valid UTF-8. The exception is turned into an error result
    // here, so callers have one way of failing to handle.
    try {
        return list.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

std::string_view to_string(RunStatus status) {
    switch (status) {
        case RunStatus::Succeeded:
            return "succeeded";
        case RunStatus::Failed:
            return "failed";
        case RunStatus::Cancelled:
            return "cancelled";
        case RunStatus::TimedOut:
            return "timedOut";
    }
    // Reached only by a value outside the enumeration; each declared status has returned above.
    return "failed";
}

std::optional<RunStatus> parse_run_status(std::string_view word) {
    // Compares with the words of to_string, so the two directions cannot drift apart. A new status
    // must also be added to this list, or its word would be written but not recognised.
    for (const RunStatus status :
         {RunStatus::Succeeded, RunStatus::Failed, RunStatus::Cancelled, RunStatus::TimedOut}) {
        if (word == to_string(status)) return status;
    }
    return std::nullopt;
}

void to_json(Ordered& out, const StepKind& kind) {
    // The pairs are written in the order listed, since ordered_json keeps insertion order; that is
    // what puts the tag first.
    if (const auto* note = std::get_if<NoteStep>(&kind)) {
        out = {{"kind", kNote}, {"message", note->message}};
        return;
    }
    // Relies on StepKind having exactly two alternatives: a third one would make std::get throw
    // here.
    const auto& reminder = std::get<ReminderStep>(kind);
    out = {{"kind", kCreateReminder},
           {"title", reminder.title},
           {"note", reminder.note},
           {"inMs", reminder.in_ms}};
}

void to_json(Ordered& out, const WorkflowStep& step) {
    out = {{"id", step.id}, {"kind", step.kind}, {"timeoutMs", step.timeout_ms}};
}

void to_json(Ordered& out, const Workflow& workflow) {
    out = {{"id", workflow.id},
           {"name", workflow.name},
           {"steps", workflow.steps},
           {"createdAt", workflow.created_at}};
}

void to_json(Ordered& out, const StepStatus& status) {
    // Built key by key because the second key depends on the variant. A success with detail "ok"
    // gives {"state":"succeeded","detail":"ok"}, a skipped step just {"state":"skipped"}.
    out = Ordered::object();
    out["state"] = kStateNames[status.index()];
    if (const auto* succeeded = std::get_if<StepSucceeded>(&status)) {
        out["detail"] = succeeded->detail;
    } else if (const auto* failed = std::get_if<StepFailed>(&status)) {
        out["because"] = failed->because;
    }
}

void to_json(Ordered& out, const StepResult& result) {
    out = {{"stepId", result.step_id},
           {"status", result.status},
           {"startedAt", result.started_at},
           {"finishedAt", result.finished_at}};
}

void to_json(Ordered& out, RunStatus status) {
    out = to_string(status);
}

void to_json(Ordered& out, const WorkflowRun& run) {
    out = {{"id", run.id},
           {"workflowId", run.workflow_id},
           {"workflowName", run.workflow_name},
           {"status", run.status},
           {"startedAt", run.started_at},
           {"finishedAt", run.finished_at},
           {"steps", run.steps}};
}

Result<std::string> write_steps(std::span<const WorkflowStep> steps) {
    return write_list(steps);
}

Result<std::string> write_step_results(std::span<const StepResult> results) {
    return write_list(results);
}

Result<std::vector<WorkflowStep>> read_steps(std::string_view text) {
    return read_list<WorkflowStep>(text, read_step);
}

Result<std::vector<StepResult>> read_step_results(std::string_view text) {
    return read_list<StepResult>(text, read_result);
}

Result<StepInput> parse_arg(std::type_identity<StepInput>, const nlohmann::json& value) {
    // An empty Where has no locations, so the fault texts carry no line or column.
    return read_input(value, Where{});
}

std::vector<WorkflowStep> make_steps(std::vector<StepInput> inputs) {
    std::vector<WorkflowStep> steps;
    steps.reserve(inputs.size());
    // The inputs are taken by non-const reference so that each kind can be moved out; the vector
    // was passed by value and is not used again.
    for (StepInput& input : inputs) {
        steps.push_back(
            {.id = util::new_id(), .kind = std::move(input.kind), .timeout_ms = input.timeout_ms});
    }
    return steps;
}

Result<void> validate(std::string_view name, std::span<const WorkflowStep> steps) {
    if (text::is_blank(name)) return fail("a workflow needs a name");
    if (steps.empty()) return fail("a workflow needs at least one step");
    // This cap also bounds the pairwise id comparison at the end: 20 steps need at most 190
    // comparisons.
    if (steps.size() > kMaxSteps) {
        return fail(fmt::format("a workflow may have at most {} steps", kMaxSteps));
    }
    for (const WorkflowStep& step : steps) {
        if (text::is_blank(step.id)) return fail("every step needs an id");
        // Both limits are inclusive: 100 and 60000 pass, 99 and 60001 do not.
        if (step.timeout_ms < kMinTimeoutMs || step.timeout_ms > kMaxTimeoutMs) {
            return fail(fmt::format("each step's timeout must be between {} and {} ms",
                                    kMinTimeoutMs, kMaxTimeoutMs));
        }
        if (const auto* note = std::get_if<NoteStep>(&step.kind)) {
            if (text::is_blank(note->message)) return fail("a note step needs a message");
        } else {
            const auto& reminder = std::get<ReminderStep>(step.kind);
            // Only the title is required; the reminder's note may be blank.
            if (text::is_blank(reminder.title)) return fail("a reminder step needs a title");
            // in_ms is signed, so the lower bound refuses negative delays as well as zero.
            if (reminder.in_ms < 1 || reminder.in_ms > kMaxReminderDelayMs) {
                return fail(
                    fmt::format("a reminder step's delay must be positive and at most {} ms",
                                kMaxReminderDelayMs));
            }
        }
    }
    // Each id is compared with those before it, so the first step that repeats one is reported.
    // For ids a, b, b, a the fault is found at i = 2 and names b, not a.
    for (std::size_t i = 1; i < steps.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (steps[j].id == steps[i].id) {
                return fail(fmt::format("step id \"{}\" is used more than once", steps[i].id));
            }
        }
    }
    return {};
}

}  // namespace kyv::workflows
