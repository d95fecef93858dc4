/*
 * Pins the rules for workflow records: which steps validate accepts, which fault it reports first,
 * and how steps, results and runs turn into JSON and back. Small builders make steps that pass by
 * default, so a table row spells out just what it changes. Errors are compared as text, so new
 * wording or a new order of checks fails here. Reading is tested at two entrances: parse_arg takes
 * JSON that is already parsed and gives bare messages, while read_steps and read_step_results take
 * stored text and add the line and column to errors about its shape.
 */
#include "workflows/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv::workflows {
namespace {

// The defaults satisfy validate: a message that is not blank, and 1000 ms, which lies within 100
// to 60000. A row that overrides one argument is therefore refused for that argument alone.
WorkflowStep note(std::string id, std::string message = "hello", std::uint64_t timeout = 1000) {
    return {.id = std::move(id), .kind = NoteStep{std::move(message)}, .timeout_ms = timeout};
}

// The delay comes before the text here, while ReminderStep itself takes title, text, delay. The
// text defaults to empty, which validate accepts.
WorkflowStep reminder(std::string id, std::string title, std::int64_t in_ms,
                      std::string text = "") {
    return {.id = std::move(id),
            .kind = ReminderStep{std::move(title), std::move(text), in_ms},
            .timeout_ms = 1000};
}

std::vector<WorkflowStep> notes(std::size_t count) {
    std::vector<WorkflowStep> steps;
    // Ids run from s0 to s(count - 1), so they are distinct and a long list cannot be refused for
    // a repeated id.
    for (std::size_t i = 0; i < count; ++i) steps.push_back(note("s" + std::to_string(i)));
    return steps;
}

// Folds both results of validate into one string, so a row can expect either "ok" or the exact
// error.
std::string outcome(std::string_view name, const std::vector<WorkflowStep>& steps) {
    const auto checked = validate(name, steps);
    return checked ? "ok" : checked.error();
}

TEST(WorkflowValidation, ChecksInOrder) {
    const std::string kName = "a workflow needs a name";
    const std::string kNoSteps = "a workflow needs at least one step";
    const std::string kTooMany = "a workflow may have at most 20 steps";
    const std::string kTimeout = "each step's timeout must be between 100 and 60000 ms";
    // 2592000000 is 30 * 24 * 60 * 60 * 1000, thirty days in ms. That is above 2147483647, the
    // largest signed 32-bit value, so a signed delay needs 64 bits.
    const std::string kDelay = "a reminder step's delay must be positive and at most 2592000000 ms";
    const std::string kMessage = "a note step needs a message";
    std::vector<WorkflowStep> many = notes(21);
    many[0].timeout_ms = 1;  // the count is refused whatever the steps hold
    // Rows with two faults fix the order of the checks. For the steps "a" with a blank message and
    // "b" with timeout 1, the message error wins, so step 1 is checked in full before step 2 is
    // looked at. With ids a, a, c and timeout 60001 on c, the timeout wins, so repeated ids are
    // looked for after the checks of the single steps. Ids are compared exactly: "a" and "a " may
    // stand side by side, and the error quotes the id with its blank.
    const struct {
        std::string what;
        std::string name;
        std::vector<WorkflowStep> steps;
        std::string expected;
    } cases[] = {
        {"Unicode spaces as the name, before the missing steps",
         " \t\u00a0\u3000\u2029",
         {},
         kName},
        {"blanks around words pass", "  Morning  run ", {note("a")}, "ok"},
        {"no steps", "W", {}, kNoSteps},
        {"20 steps", "W", notes(20), "ok"},
        {"21 steps", "W", many, kTooMany},
        {"timeout 99", "W", {note("a", "m", 99)}, kTimeout},
        {"timeout 100", "W", {note("a", "m", 100)}, "ok"},
        {"timeout 60000", "W", {note("a", "m", 60000)}, "ok"},
        {"timeout 60001", "W", {note("a", "m", 60001)}, kTimeout},
        {"inMs 0", "W", {reminder("a", "R", 0)}, kDelay},
        {"inMs -1", "W", {reminder("a", "R", -1)}, kDelay},
        {"inMs 1", "W", {reminder("a", "R", 1)}, "ok"},
        {"inMs 30 days", "W", {reminder("a", "R", 2592000000)}, "ok"},
        {"inMs 30 days + 1", "W", {reminder("a", "R", 2592000001)}, kDelay},
        {"a reminder's note may be blank", "W", {reminder("a", "R", 5, " ")}, "ok"},
        {"a reminder's blank title before its delay",
         "W",
         {reminder("a", "\u3000", 0)},
         "a reminder step needs a title"},
        {"a blank id before the timeout", "W", {note(" ", "m", 1)}, "every step needs an id"},
        {"the timeout before the message", "W", {note("a", "", 1)}, kTimeout},
        {"step by step: step 1's message before step 2's timeout",
         "W",
         {note("a", " "), note("b", "m", 1)},
         kMessage},
        {"a duplicate id only after every step's checks",
         "W",
         {note("a"), note("a"), note("c", "m", 60001)},
         kTimeout},
        {"ids differing in case or by a trailing blank are distinct",
         "W",
         {note("a"), note("A"), note("a ")},
         "ok"},
        {"the first repeated id, as it stands",
         "W",
         {note("x"), note("a "), note("b"), note("a ")},
         "step id \"a \" is used more than once"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the rows after a failed one still run, and the label tells which row it was.
        EXPECT_EQ(outcome(c.name, c.steps), c.expected) << c.what;
    }
}

TEST(WorkflowValidation, NewStepsGetFreshIdsInOrder) {
    // The inputs carry a kind and a timeout but no id. The ids are not known beforehand, so the
    // test checks their shape, 32 lowercase hex digits, and that the two differ.
    const auto steps = make_steps({{NoteStep{"one"}, 100}, {ReminderStep{"R", "", 5}, 200}});
    // ASSERT ends the test here on a wrong size, before steps[0] and steps[1] are read out of
    // range.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].id.size(), 32u);
    EXPECT_EQ(steps[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(steps[0].id, steps[1].id);
    EXPECT_EQ(steps[0].kind, StepKind(NoteStep{"one"}));
    EXPECT_EQ(steps[1].timeout_ms, 200u);
}

TEST(WorkflowJson, WritesTheDocumentedForms) {
    const std::vector<WorkflowStep> steps = {
        note("n1", "say \"hi\"", 100),
        reminder("r1", "Stand up", 60000, "stretch"),
    };
    // Key order is part of the expected text. The strings are raw literals, so \" stands for two
    // characters, a backslash and a quote, just as JSON escapes the quote in the message.
    const std::string steps_text =
        R"([{"id":"n1","kind":{"kind":"note","message":"say \"hi\""},"timeoutMs":100},)"
        R"({"id":"r1","kind":{"kind":"createReminder","title":"Stand up","note":"stretch",)"
        R"("inMs":60000},"timeoutMs":1000}])";
    EXPECT_EQ(write_steps(steps).value(), steps_text);
    // Read back and written again, byte for byte.
    EXPECT_EQ(read_steps(steps_text).value(), steps);
    EXPECT_EQ(write_steps(read_steps(steps_text).value()).value(), steps_text);

    // ordered_json keeps keys in the order they were added, where plain nlohmann::json sorts them,
    // so dump can be compared as text. The blanks in the name and the negative creation time come
    // out unchanged: writing does not validate.
    EXPECT_EQ(nlohmann::ordered_json(Workflow{"w1", " W ", {steps[0]}, -5}).dump(),
              R"({"id":"w1","name":" W ","steps":[{"id":"n1","kind":{"kind":"note",)"
              R"("message":"say \"hi\""},"timeoutMs":100}],"createdAt":-5})");

    // One result for each kind of step status. In the text below, succeeded carries "detail",
    // failed carries "because", and the other three have "state" alone.
    const std::vector<StepResult> results = {
        {"a", StepSucceeded{"done"}, 1, 2}, {"b", StepFailed{"no"}, 3, 4},
        {"c", StepTimedOut{}, 5, 6},        {"d", StepCancelled{}, 7, 7},
        {"e", StepSkipped{}, 8, 8},
    };
    const std::string results_text =
        R"([{"stepId":"a","status":{"state":"succeeded","detail":"done"},"startedAt":1,"finishedAt":2},)"
        R"({"stepId":"b","status":{"state":"failed","because":"no"},"startedAt":3,"finishedAt":4},)"
        R"({"stepId":"c","status":{"state":"timedOut"},"startedAt":5,"finishedAt":6},)"
        R"({"stepId":"d","status":{"state":"cancelled"},"startedAt":7,"finishedAt":7},)"
        R"({"stepId":"e","status":{"state":"skipped"},"startedAt":8,"finishedAt":8}])";
    EXPECT_EQ(write_step_results(results).value(), results_text);
    EXPECT_EQ(read_step_results(results_text).value(), results);

    // results[2] is the timed-out step. The run's own status is written as a bare word, while a
    // step's status is an object with a "state" key.
    const WorkflowRun run{"r", "w", "W", RunStatus::TimedOut, 10, 20, {results[2]}};
    EXPECT_EQ(nlohmann::ordered_json(run).dump(),
              R"({"id":"r","workflowId":"w","workflowName":"W","status":"timedOut",)"
              R"("startedAt":10,"finishedAt":20,"steps":[{"stepId":"c","status":)"
              R"({"state":"timedOut"},"startedAt":5,"finishedAt":6}]})");
}

TEST(WorkflowJson, RunStatusWordsAreExact) {
    // Each status must survive the trip to its word and back. The lines after the loop show that
    // the match is exact: a capital letter or a trailing blank gives nullopt, not a near match.
    for (const RunStatus status :
         {RunStatus::Succeeded, RunStatus::Failed, RunStatus::Cancelled, RunStatus::TimedOut}) {
        EXPECT_EQ(parse_run_status(to_string(status)), status);
    }
    EXPECT_EQ(to_string(RunStatus::TimedOut), "timedOut");
    EXPECT_EQ(parse_run_status("TimedOut"), std::nullopt);
    EXPECT_EQ(parse_run_status("failed "), std::nullopt);
}

TEST(WorkflowJson, StepInputsAreReadStrictly) {
    // Returns the error, or the accepted input written out again as a step with the fixed id "x",
    // so a row needs one expected string either way. The text must be well-formed JSON, since
    // nlohmann::json::parse throws on anything else before parse_arg is reached.
    const auto read = [](const char* text) -> std::string {
        const auto value = parse_arg(std::type_identity<StepInput>{}, nlohmann::json::parse(text));
        if (!value) return value.error();
        return nlohmann::ordered_json(WorkflowStep{"x", value->kind, value->timeout_ms}).dump();
    };
    // Numbers are not converted: 100.0 and 1e3 are refused as floating point although both are
    // whole, and "100" is refused as a string. The limits are those of the types:
    // 9223372036854775808 is one past the largest i64, while 18446744073709551615 is the largest
    // u64 and passes. A delay of -5 is read as well, because its range is a matter for validate.
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        // An unknown key, inside and outside the tagged object, is dropped.
        {R"({"kind":{"kind":"note","message":"m","extra":1},"timeoutMs":100,"id":"mine"})",
         R"({"id":"x","kind":{"kind":"note","message":"m"},"timeoutMs":100})"},
        {R"({"kind":"note","message":"m","timeoutMs":100})",
         R"(invalid type: string "note", expected internally tagged enum StepKind)"},
        {R"({"kind":{"kind":"Note","message":"m"},"timeoutMs":100})",
         "unknown variant `Note`, expected `note` or `createReminder`"},
        {R"({"kind":{"message":"m"},"timeoutMs":100})", "missing field `kind`"},
        {R"({"kind":{"kind":7},"timeoutMs":100})",
         "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":{"kind":"note"},"timeoutMs":100})", "missing field `message`"},
        {R"({"kind":{"kind":"note","message":null},"timeoutMs":100})",
         "invalid type: null, expected a string"},
        {R"({"kind":{"kind":"note","message":"m"}})", "missing field `timeoutMs`"},
        {R"({"kind":{"kind":"note","message":"m"},"timeoutMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"kind":{"kind":"note","message":"m"},"timeoutMs":100.0})",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"kind":{"kind":"note","message":"m"},"timeoutMs":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"kind":{"kind":"note","message":"m"},"timeoutMs":"100"})",
         R"(invalid type: string "100", expected u64)"},
        {R"({"kind":{"kind":"createReminder","title":"t","note":"","inMs":9223372036854775808},)"
         R"("timeoutMs":100})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":{"kind":"createReminder","title":"t","inMs":5},"timeoutMs":100})",
         "missing field `note`"},
        {R"({"kind":{"kind":"createReminder","title":"t","note":"n","inMs":-5},)"
         R"("timeoutMs":18446744073709551615})",
         R"({"id":"x","kind":{"kind":"createReminder","title":"t","note":"n","inMs":-5},)"
         R"("timeoutMs":18446744073709551615})"},
        {R"([{"kind":"note","message":"m"},100])",
         "invalid type: a sequence, expected struct StepInput"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(WorkflowJson, StoredTextsSayWhereTheyAreWrong) {
    // Any success becomes "read", so these checks look at error texts and not at the values.
    const auto steps = [](std::string_view text) {
        const auto read = read_steps(text);
        return read ? std::string("read") : read.error();
    };
    const auto results = [](std::string_view text) {
        const auto read = read_step_results(text);
        return read ? std::string("read") : read.error();
    };
    EXPECT_EQ(steps("[]"), "read");
    // Column 15 is the closing quote of the second "id" key, so the repeat is reported before its
    // value is read.
    EXPECT_EQ(steps(R"([{"id":"a","id":"b"}])"), "duplicate field `id` at line 1 column 15");
    EXPECT_EQ(steps("[\n {\"id\":\"a\",\n  \"kind\":{\"kind\":\"note\",\"message\":\"m\"}\n }\n]"),
              "missing field `timeoutMs` at line 4 column 2");
    // A refused number is placed at its last character: the minus sign is column 61 and the 7 is
    // column 62.
    EXPECT_EQ(steps(R"([{"id":"a","kind":{"kind":"note","message":"m"},"timeoutMs":-7}])"),
              "invalid value: integer `-7`, expected u64 at line 1 column 62");
    // The position is the brace that closes the inner object, column 33, not the word "nope",
    // which ends at column 32.
    EXPECT_EQ(steps(R"([{"id":"a","kind":{"kind":"nope"},"timeoutMs":1}])"),
              "unknown variant `nope`, expected `note` or `createReminder` at line 1 column 33");
    EXPECT_EQ(steps(R"({"id":"a"})"),
              "invalid type: a map, expected a sequence at line 1 column 10");
    EXPECT_EQ(steps("[1]"),
              "invalid type: integer `1`, expected struct WorkflowStep at line 1 column 2");
    // Just the prefix is compared for text that is not JSON; the rest of the message is left open.
    EXPECT_TRUE(steps("[{").starts_with("invalid JSON: ")) << steps("[{");
    // As with a step's kind, a wrong word is placed at the end of its tagged object, here the
    // brace at column 58.
    EXPECT_EQ(results(R"([{"stepId":"a","status":{"state":"Succeeded","detail":"d"},)"
                      R"("startedAt":1,"finishedAt":2}])"),
              "unknown variant `Succeeded`, expected one of `succeeded`, `failed`, `timedOut`, "
              "`cancelled`, `skipped` at line 1 column 58");
    EXPECT_EQ(results(R"([{"stepId":"a","status":"skipped","startedAt":1,"finishedAt":2}])"),
              R"(invalid type: string "skipped", expected internally tagged enum StepStatus)"
              " at line 1 column 33");
}

}  // namespace
}  // namespace kyv::workflows
