/*
 * Checks how workflows and their runs are kept in SQLite: the tables made by open, the order and
 * limits of the listings, and the errors for repeated ids and damaged rows. Rows are written
 * through insert and insert_run and read back whole. Raw SQL then plants content that those
 * functions are not asked to write, to show that one bad row fails a listing instead of being left
 * out.
 */
#include "workflows/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::workflows::store {
namespace {

Workflow workflow(std::string id, std::int64_t created_at) {
    // The name is made from the time, so workflow("w1", 100) and workflow("w1", 999) differ in
    // both, and an overwritten row would show.
    return {.id = std::move(id),
            .name = "W " + std::to_string(created_at),
            .steps = {{.id = "s1", .kind = NoteStep{"m"}, .timeout_ms = 100}},
            .created_at = created_at};
}

WorkflowRun run(std::string id, std::int64_t finished_at, RunStatus status = RunStatus::Succeeded) {
    // The start lies 5 ms before the finish, and the one step spans the same time, so a run can be
    // rebuilt from its id and finish time for comparison.
    return {.id = std::move(id),
            .workflow_id = "w1",
            .workflow_name = "Morning",
            .status = status,
            .started_at = finished_at - 5,
            .finished_at = finished_at,
            .steps = {{"s1", StepFailed{"no"}, finished_at - 5, finished_at}}};
}

std::vector<std::string> run_ids(const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> ids;
    for (const auto& r : runs) ids.push_back(r.id);
    return ids;
}

TEST(WorkflowStore, OpeningTwiceMakesOneCopyOfTheTables) {
    kyv::testing::SchemaDb db;
    std::string first;
    {
        // This connection closes at the end of the block, so the second open meets tables that
        // already exist.
        auto conn = open(db.path()).value();
        first = kyv::testing::schema_of(conn);
    }
    auto conn = open(db.path()).value();
    EXPECT_EQ(kyv::testing::schema_of(conn), first);
    EXPECT_NE(first.find("table workflows on workflows"), std::string::npos);
    EXPECT_NE(first.find("table workflow_runs on workflow_runs"), std::string::npos);
    EXPECT_NE(first.find("index idx_workflow_runs_recent on workflow_runs"), std::string::npos);
}

TEST(WorkflowStore, WorkflowsAreStoredWholeAndListedNewestFirst) {
    kyv::testing::SchemaDb db;
    auto conn = open(db.path()).value();
    EXPECT_EQ(list(conn).value(), std::vector<Workflow>{});
    EXPECT_EQ(get(conn, "w1").value(), std::nullopt);

    ASSERT_TRUE(insert(conn, workflow("w1", 100)));
    // The times go in as 100, 300, 200, so a listing in order of insertion would not pass for
    // newest first.
    ASSERT_TRUE(insert(conn, workflow("w3", 300)));
    ASSERT_TRUE(insert(conn, workflow("w2", 200)));
    EXPECT_EQ(get(conn, "w1").value(), workflow("w1", 100));
    EXPECT_EQ(get(conn, "W1").value(), std::nullopt);
    const auto listed = list(conn).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "w3");
    EXPECT_EQ(listed[2].id, "w1");

    auto again = workflow("w1", 999);
    EXPECT_EQ(insert(conn, again).error(), "UNIQUE constraint failed: workflows.workflow_id");
    EXPECT_EQ(get(conn, "w1").value(), workflow("w1", 100));

    // A row with no steps reads back; one whose text is not JSON fails the
    // whole listing, however sound the others are.
    ASSERT_TRUE(conn.execute("INSERT INTO workflows VALUES ('empty', 'E', '[]', 50)"));
    EXPECT_EQ(get(conn, "empty").value()->steps, std::vector<WorkflowStep>{});
    ASSERT_TRUE(conn.execute("INSERT INTO workflows VALUES ('bad', 'B', 'not json', 10)"));
    const auto broken = list(conn);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid JSON: ")) << broken.error();
    // get reads just the row it is asked for, so the broken one does not hinder it.
    EXPECT_EQ(get(conn, "w2").value(), workflow("w2", 200));

    // remove tells whether a row was there. The bad row has to go before the last listing, which
    // then holds w1, w2, w3 and empty.
    EXPECT_EQ(remove(conn, "bad").value(), true);
    EXPECT_EQ(remove(conn, "bad").value(), false);
    EXPECT_EQ(list(conn).value().size(), 4u);
}

TEST(WorkflowStore, RunsAreListedByFinishTimeAndOutliveTheirWorkflow) {
    kyv::testing::SchemaDb db;
    auto conn = open(db.path()).value();
    ASSERT_TRUE(insert(conn, workflow("w1", 1)));
    for (const auto& [id, at] : {std::pair{"r1", 1000}, {"r3", 3000}, {"r2", 2000}}) {
        ASSERT_TRUE(insert_run(conn, run(id, at)));
    }
    ASSERT_TRUE(insert_run(conn, run("r4", 500, RunStatus::TimedOut)));
    ASSERT_TRUE(remove(conn, "w1").value());

    // The limit counts from the newest run; 0 gives none and -1 gives all. r4 was stored last but
    // finished first, at 500, so it comes at the end.
    EXPECT_EQ(run_ids(list_runs(conn, 1).value()), std::vector<std::string>{"r3"});
    EXPECT_EQ(run_ids(list_runs(conn, 0).value()), std::vector<std::string>{});
    EXPECT_EQ(run_ids(list_runs(conn, -1).value()),
              (std::vector<std::string>{"r3", "r2", "r1", "r4"}));
    const auto all = list_runs(conn, 60).value();
    EXPECT_EQ(all[0], run("r3", 3000));
    EXPECT_EQ(all[3].status, RunStatus::TimedOut);

    // A second run under a stored id changes nothing.
    EXPECT_EQ(insert_run(conn, run("r1", 9000, RunStatus::Cancelled)).error(),
              "UNIQUE constraint failed: workflow_runs.run_id");
    // r1 keeps its place at index 2 with its old time; a finish of 9000 would have moved it to the
    // front.
    EXPECT_EQ(list_runs(conn, -1).value()[2], run("r1", 1000));

    // A stored status off by letter case fails the whole listing.
    ASSERT_TRUE(conn.execute("UPDATE workflow_runs SET status = 'TimedOut' WHERE run_id = 'r4'"));
    EXPECT_EQ(list_runs(conn, -1).error(), "unknown workflow run status \"TimedOut\" in database");
    // The stored text is the four characters a, quote, b, backslash. The error shows it with the
    // quote and the backslash escaped.
    ASSERT_TRUE(conn.execute("UPDATE workflow_runs SET status = 'a\"b\\' WHERE run_id = 'r4'"));
    EXPECT_EQ(list_runs(conn, -1).error(), R"(unknown workflow run status "a\"b\\" in database)");
    // The status is made valid again so that reading gets as far as the steps. Column 3 of [{}] is
    // the closing brace, where the missing field is noticed.
    ASSERT_TRUE(conn.execute(
        "UPDATE workflow_runs SET status = 'failed', steps_json = '[{}]' WHERE run_id = 'r4'"));
    EXPECT_EQ(list_runs(conn, -1).error(), "missing field `stepId` at line 1 column 3");
}

}  // namespace
}  // namespace kyv::workflows::store
