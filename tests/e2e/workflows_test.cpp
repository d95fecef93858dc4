// Workflows through the real binary: created, run and listed with `kyv call`,
// a run cancelled from a second client while its first step waits on a
// database that another process holds, and a Kyv killed in the middle of a
// run that starts again with its workflows intact.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/lock_holder.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::KyvClient;
using testing::KyvProcess;
using testing::LockHolder;
using testing::TempDir;
using testing::wait_until;

// The outer `kind` holds the step's action, and the inner one names which action it is.
Json note(std::string message) {
    return {{"kind", {{"kind", "note"}, {"message", std::move(message)}}}, {"timeoutMs", 1000}};
}

// Due in an hour, so the reminder itself does not fire during a test. The one-minute timeout
// leaves the step room to wait on the database lock that the tests hold.
Json reminder(std::string title) {
    return {{"kind",
             {{"kind", "createReminder"},
              {"title", std::move(title)},
              {"note", "n"},
              {"inMs", 3600000}}},
            {"timeoutMs", 60000}};
}

// Whether one of the process's threads is running a workflow step.
bool step_running(pid_t pid) {
    // Linux lists the threads of a process under /proc/PID/task, each with its name in `comm`.
    // Names there hold at most 15 characters, and "workflow step" has 13. The iterator throws if
    // the process is already gone.
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that ended after the listing has no readable `comm`; getline then fails and the
        // loop moves on.
        if (std::getline(comm, name) && name == "workflow step") return true;
    }
    return false;
}

TEST(WorkflowsEndToEnd, CreateRunListAndDelete) {
    TempDir home;
    KyvProcess kyv(home.path());
    const Json workflow =
        kyv.call_resolved("workflows_create", {{"name", "Tick"}, {"steps", {note("tock")}}});
    const std::string id = workflow.value("id", "");
    ASSERT_EQ(id.size(), 32u);
    // One run more than the 60 that the listing returns by default, so that the cut shows.
    for (int i = 0; i < 61; ++i) {
        const Json run = kyv.call_resolved(
            "workflows_run", {{"workflowId", id}, {"runId", "run-" + std::to_string(i)}});
        ASSERT_EQ(run.value("status", ""), "succeeded") << run.dump();
    }
    EXPECT_EQ(kyv.call_resolved("workflows_runs", Json::object()).size(), 60u);
    EXPECT_EQ(kyv.call_resolved("workflows_runs", {{"limit", 0}}), Json::array());
    // A negative limit lifts the cap, while 0 is taken literally.
    EXPECT_EQ(kyv.call_resolved("workflows_runs", {{"limit", -1}}).size(), 61u);
    // Each run's single note leaves one unread message.
    EXPECT_EQ(kyv.call_resolved("inbox_unread", Json::object()), 61);

    EXPECT_EQ(kyv.call("workflows_delete", Json{{"workflowId", id}}.dump()), "resolved true");
    EXPECT_EQ(kyv.call("workflows_delete", Json{{"workflowId", id}}.dump()), "resolved false");
    // The runs outlive their workflow: the delete took none of the 61.
    EXPECT_EQ(kyv.call_resolved("workflows_runs", {{"limit", -1}}).size(), 61u);
    EXPECT_EQ(kyv.call("workflows_run", Json{{"workflowId", id}, {"runId", "late"}}.dump()),
              "rejected no workflow with id " + id);
}

TEST(WorkflowsEndToEnd, ASecondClientCancelsARunInProgress) {
    TempDir home;
    KyvProcess kyv(home.path());
    const Json workflow = kyv.call_resolved(
        "workflows_create",
        {{"name", "Errands"}, {"steps", {reminder("Shop"), note("b"), note("c")}}});
    const std::string args =
        Json{{"workflowId", workflow.value("id", "")}, {"runId", "live"}}.dump();

    // Declared outside the block so that it is still there once the lock holder and the runner are
    // destroyed.
    Json run;
    {
        // The first step waits for the lock; the run is cancelled meanwhile,
        // and the step then completes.
        LockHolder lock(kyv.data_dir() / "kyv.db");
        KyvClient runner(home.path(), {"call", "workflows_run", args}, "runner");
        // A cancel sent before the run is under way could find nothing named `live` and answer
        // false.
        wait_until([&] { return step_running(kyv.pid()); }, "the first step to run");
        // Answered while the lock is still held, so the cancel does not wait for the blocked step
        // to finish.
        EXPECT_EQ(kyv.call("workflows_cancel", R"({"runId":"live"})"), "resolved true");
        lock.release();
        const auto ran = runner.wait();
        ASSERT_EQ(ran.exit_code, 0) << ran.err;
        run = Json::parse(ran.out);
    }
    EXPECT_EQ(run["status"], "cancelled");
    EXPECT_EQ(run["steps"][0]["status"],
              (Json{{"state", "succeeded"}, {"detail", "reminder \"Shop\" scheduled"}}));
    // The cancel takes effect at the next step: that one is marked cancelled and the one after it
    // skipped.
    EXPECT_EQ(run["steps"][1]["status"], (Json{{"state", "cancelled"}}));
    EXPECT_EQ(run["steps"][2]["status"], (Json{{"state", "skipped"}}));
    EXPECT_EQ(kyv.call("workflows_cancel", R"({"runId":"live"})"), "resolved false");
    const Json inbox = kyv.call_resolved("inbox_list", Json::object());
    // Neither note ran and the reminder is not due, so the cancellation notice stands alone.
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["title"], "Workflow \"Errands\" was cancelled");
}

TEST(WorkflowsEndToEnd, AKillMidRunLeavesTheWorkflowsIntact) {
    TempDir home;
    Json listed;
    {
        // The end of the block disposes of the first process and its helpers before a second one
        // opens the same home.
        KyvProcess kyv(home.path());
        kyv.call_resolved("workflows_create", {{"name", "One"}, {"steps", {note("a")}}});
        const Json workflow = kyv.call_resolved(
            "workflows_create", {{"name", "Two"}, {"steps", {reminder("R"), note("b")}}});
        listed = kyv.call_resolved("workflows_list", Json::object());
        ASSERT_EQ(listed.size(), 2u);
        LockHolder lock(kyv.data_dir() / "kyv.db");
        KyvClient runner(
            home.path(),
            {"call", "workflows_run",
             Json{{"workflowId", workflow.value("id", "")}, {"runId", "doomed"}}.dump()},
            "runner");
        wait_until([&] { return step_running(kyv.pid()); }, "the first step to run");
        // The kill comes before the release; in the other order the step could finish its write
        // and the run would no longer be cut short.
        kyv.stop(SIGKILL);
        lock.release();
        // The exit code is not checked, since the process that served the call is dead.
        runner.wait();
    }
    KyvProcess again(home.path());
    EXPECT_EQ(again.call_resolved("workflows_list", Json::object()), listed);
    // The interrupted run is not listed after the restart.
    EXPECT_EQ(again.call_resolved("workflows_runs", Json::object()), Json::array());
    auto conn = db::Connection::open(again.data_dir() / "kyv.db").value();
    // SQLite answers with the single row `ok` when it finds no damage.
    EXPECT_EQ(
        conn.query_one("PRAGMA integrity_check", [](const db::Row& row) { return row.text(0); })
            .value(),
        "ok");
}

}  // namespace
}  // namespace kyv
