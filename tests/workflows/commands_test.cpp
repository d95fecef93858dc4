/*
 * Drives the workflow commands by name with JSON arguments, as a caller would, and checks what
 * they answer and what they leave in the database. A workflow is created, then run under a run id
 * the caller chooses; the run is stored and a notice is filed in the inbox. While it lasts, a run
 * is registered under its id so that it can be cancelled, in a registry separate from that of the
 * assistant streams. Several tests open the same database file directly, to set up trouble or to
 * look behind the answers.
 */
#include "workflows/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/commands/say.hpp"
#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "inbox/store.hpp"
#include "schedule/store.hpp"
#include "workflows/store.hpp"

namespace kyv::workflows {
namespace {

using Json = nlohmann::json;

// The keys of extra are merged in at the top level of the step, beside "kind" and "timeoutMs", and
// replace keys of the same name.
Json note_input(std::string message, Json extra = Json::object()) {
    Json input = {{"kind", {{"kind", "note"}, {"message", std::move(message)}}},
                  {"timeoutMs", 1000}};
    input.update(extra);
    return input;
}

// The outer "kind" holds an object whose own "kind" names the type of step. A plain string in the
// outer place is refused, as the create test shows.
Json reminder_input(std::string title) {
    return {
        {"kind",
         {{"kind", "createReminder"}, {"title", std::move(title)}, {"note", ""}, {"inMs", 60000}}},
        {"timeoutMs", 10000}};
}

class WorkflowCommands : public ::testing::Test {
  protected:
    // The commands take the database path from the state managed here, so it has to be in place
    // before the first call.
    WorkflowCommands() { harness_.handle().manage(command::DbPath{db_.path()}); }

    std::string call(std::string command, Json args) {
        return kyv::testing::show(harness_.call(std::move(command), std::move(args)));
    }
    // The resolved value of a call that must resolve.
    Json value(std::string command, Json args) {
        // The command name is copied and not moved, because the failure message below still needs
        // it.
        const auto answer = harness_.call(command, std::move(args));
        if (!answer) {
            ADD_FAILURE() << command << " rejected: " << answer.error().dump();
            return nullptr;
        }
        // The round trip through text gives a plain Json, whose objects compare equal whatever the
        // order of their keys.
        return Json::parse(answer->dump());
    }
    std::string create(std::string name, Json steps) {
        return value("workflows_create", {{"name", std::move(name)}, {"steps", std::move(steps)}})
            .value("id", "");
    }
    std::size_t workflow_count() { return value("workflows_list", Json::object()).size(); }

    // Declared before harness_, so its path is ready for the constructor body and the database is
    // destroyed last.
    kyv::testing::SchemaDb db_;
    kyv::testing::CommandHarness harness_;
};

TEST_F(WorkflowCommands, CreateGivesEachStepANewIdAndStoresTheWorkflow) {
    // The first step brings an id of its own, "mine", and the checks below expect 32 lower-case
    // hex digits in its place. The blanks around the name are kept, although a name made of blanks
    // alone is refused further down.
    const Json created =
        value("workflows_create",
              {{"name", " Morning "},
               {"steps", {note_input("a", {{"id", "mine"}, {"x", 1}}), note_input("b")}}});
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["name"], " Morning ");
    EXPECT_EQ(created["id"].get<std::string>().size(), 32u);
    ASSERT_EQ(created["steps"].size(), 2u);
    for (const Json& step : created["steps"]) {
        const std::string id = step["id"].get<std::string>();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(created["steps"][0]["id"], created["steps"][1]["id"]);
    EXPECT_EQ(created["steps"][0]["kind"], (Json{{"kind", "note"}, {"message", "a"}}));
    EXPECT_EQ(value("workflows_list", Json::object()), Json::array({created}));

    // Refused, and nothing stored.
    Json many = Json::array();
    // One step more than the 20 allowed.
    for (int i = 0; i < 21; ++i) many.push_back(note_input("m"));
    EXPECT_EQ(call("workflows_create", {{"name", "W"}, {"steps", many}}),
              "rejected a workflow may have at most 20 steps");
    EXPECT_EQ(call("workflows_create", {{"name", "\u2003"}, {"steps", {note_input("m")}}}),
              "rejected a workflow needs a name");
    // The items are counted from zero, so "item 1" is the second step, whose kind is a bare
    // string.
    EXPECT_EQ(
        call("workflows_create",
             {{"name", "W"}, {"steps", {note_input("m"), {{"kind", "note"}, {"timeoutMs", 1}}}}}),
        "rejected invalid args `steps` for command `workflows_create`: item 1: invalid "
        "type: string \"note\", expected internally tagged enum StepKind");
    EXPECT_EQ(call("workflows_create", {{"name", "W"}}),
              "rejected invalid args `steps` for command `workflows_create`: command "
              "workflows_create missing required key steps");
    EXPECT_EQ(workflow_count(), 1u);
}

TEST_F(WorkflowCommands, DeleteLeavesTheRuns) {
    const std::string id = create("W", {note_input("m")});
    EXPECT_EQ(value("workflows_run", {{"workflowId", id}, {"runId", "r1"}})["status"], "succeeded");
    EXPECT_EQ(call("workflows_delete", {{"workflowId", id}}), "resolved true");
    // The answer tells whether a workflow was removed, so a repeated delete is false and not an
    // error.
    EXPECT_EQ(call("workflows_delete", {{"workflowId", id}}), "resolved false");
    const Json runs = value("workflows_runs", Json::object());
    ASSERT_EQ(runs.size(), 1u);
    // The run keeps the workflow's name itself, so it can still be listed under it once the
    // workflow is gone.
    EXPECT_EQ(runs[0]["workflowName"], "W");
    EXPECT_EQ(call("workflows_run", {{"workflowId", id}, {"runId", "r2"}}),
              "rejected no workflow with id " + id);
}

TEST_F(WorkflowCommands, RunAnswersTheRunAndFilesItsNotice) {
    // The reminder insert is refused by the database itself.
    {
        // The block closes this connection before the commands run. The text given to RAISE comes
        // back as the step's reason and then as the body of the notice.
        auto conn = schedule::store::open(db_.path()).value();
        ASSERT_TRUE(
            conn.exec_batch("CREATE TRIGGER no_reminders BEFORE INSERT ON task_schedules "
                            "BEGIN SELECT RAISE(ABORT, 'reminders are off'); END"));
    }
    const std::string id = create("Errands", {reminder_input("Shop"), note_input("after")});
    const Json run = value("workflows_run", {{"workflowId", id}, {"runId", "run-1"}});
    EXPECT_EQ(run["id"], "run-1");
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["steps"][0]["status"],
              (Json{{"state", "failed"}, {"because", "reminders are off"}}));
    // After a failed step the later ones are not tried, and they are recorded as skipped.
    EXPECT_EQ(run["steps"][1]["status"], (Json{{"state", "skipped"}}));
    EXPECT_EQ(value("workflows_runs", {{"limit", nullptr}}), Json::array({run}));

    auto conn = inbox::open(db_.path()).value();
    const auto filed = inbox::list_recent(conn, 10).value();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].title, "Workflow \"Errands\" failed");
    EXPECT_EQ(filed[0].body, "reminders are off");
    // The run is over and no longer registered, so there is nothing to cancel.
    EXPECT_EQ(call("workflows_cancel", {{"runId", "run-1"}}), "resolved false");
}

TEST_F(WorkflowCommands, ARunIdAlreadyStoredRunsTheStepsThenFails) {
    const std::string id = create("R", {reminder_input("Water")});
    const Json first = value("workflows_run", {{"workflowId", id}, {"runId", "same"}});
    EXPECT_EQ(first["status"], "succeeded");
    // The repeated id is noticed when the run is inserted, which comes after the steps. A caller
    // must therefore not reuse an id to retry harmlessly.
    EXPECT_EQ(call("workflows_run", {{"workflowId", id}, {"runId", "same"}}),
              "rejected UNIQUE constraint failed: workflow_runs.run_id");
    // Its steps ran: a second reminder exists; the first run and its notice stay.
    auto conn = schedule::store::open(db_.path()).value();
    EXPECT_EQ(schedule::store::list_active(conn).value().size(), 2u);
    EXPECT_EQ(value("workflows_runs", {{"limit", -1}}), Json::array({first}));
    const auto filed = inbox::list_recent(conn, 10).value();
    // Still one notice: a run that could not be stored files none.
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].title, "Workflow \"R\" succeeded");
    // Every way out removed the registration.
    EXPECT_EQ(call("workflows_cancel", {{"runId", "same"}}), "resolved false");
}

TEST_F(WorkflowCommands, UnknownWorkflowAndForeignStreamIds) {
    EXPECT_EQ(call("workflows_run", {{"workflowId", "nope"}, {"runId", "r"}}),
              "rejected no workflow with id nope");
    EXPECT_EQ(call("workflows_cancel", {{"runId", "r"}}), "resolved false");

    // An assistant stream is not a workflow run, and the other way round.
    command::StreamRegistration stream(agents::commands::assistant_streams(), "stream-7");
    // cancel answers whether the id is registered in its own registry. "stream-7" is known to the
    // assistant streams alone, so the answer is false and the stream goes on.
    EXPECT_EQ(call("workflows_cancel", {{"runId", "stream-7"}}), "resolved false");
    EXPECT_FALSE(stream.cancelled());
    command::StreamRegistration run(workflows::workflow_runs(), "run-7");
    EXPECT_EQ(call("workflows_cancel", {{"runId", "run-7"}}), "resolved true");
    EXPECT_TRUE(run.cancelled());
    EXPECT_FALSE(agents::commands::assistant_streams().cancel("run-7"));
}

TEST_F(WorkflowCommands, RunsAreListedUpToTheLimit) {
    {
        auto conn = store::open(db_.path()).value();
        // 61 runs are one more than the default limit of 60. The newest, r60, comes first and r0
        // falls off the list; a limit of -1 brings it back.
        for (int i = 0; i < 61; ++i) {
            ASSERT_TRUE(store::insert_run(
                conn, {"r" + std::to_string(i), "w", "W", RunStatus::Succeeded, i, i, {}}));
        }
    }
    EXPECT_EQ(value("workflows_runs", Json::object()).size(), 60u);
    EXPECT_EQ(value("workflows_runs", Json::object())[0]["id"], "r60");
    EXPECT_EQ(value("workflows_runs", {{"limit", 0}}), Json::array());
    EXPECT_EQ(value("workflows_runs", {{"limit", -1}}).size(), 61u);
    // A fraction is refused and not rounded.
    EXPECT_EQ(call("workflows_runs", {{"limit", 1.5}}),
              "rejected invalid args `limit` for command `workflows_runs`: invalid type: floating "
              "point `1.5`, expected i64");
}

TEST(StreamRegistry, TheAssistantStreamsAndTheWorkflowRunsAreSeparate) {
    command::StreamRegistration stream(agents::commands::assistant_streams(),
                                       "registry-test-shared-id");
    EXPECT_FALSE(workflows::workflow_runs().cancel("registry-test-shared-id"));
    EXPECT_FALSE(stream.cancelled());
    EXPECT_TRUE(agents::commands::assistant_streams().cancel("registry-test-shared-id"));
    // The accessor has to return the same registry on each call; with a new one per call, cancel
    // could not find a stream registered earlier.
    EXPECT_EQ(&agents::commands::assistant_streams(), &agents::commands::assistant_streams());
}

}  // namespace
}  // namespace kyv::workflows
