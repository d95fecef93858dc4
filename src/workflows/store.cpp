/*
 * Moves workflows and run records between their structs and SQL rows. A write first turns the
 * steps into JSON text and then binds it with the other fields in one INSERT, so a failure to
 * serialise returns before any statement runs. A read hands the connection a row callback that
 * takes columns by position, so each SELECT list and its callback must keep the same order.
 */
#include "workflows/store.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "text/text.hpp"

namespace kyv::workflows::store {
namespace {

// read_workflow reads these as columns 0 to 3, and both get and list splice them into their
// SELECT, so a column moved here must move there too.
constexpr std::string_view kWorkflowColumns = "workflow_id, name, steps_json, created_at";

Result<Workflow> read_workflow(const db::Row& row) {
    Workflow workflow;
    workflow.id = TRY(row.checked_text(0));
    workflow.name = TRY(row.checked_text(1));
    const std::string steps = TRY(row.checked_text(2));
    workflow.steps = TRY(read_steps(steps));
    workflow.created_at = TRY(row.checked_int64(3));
    return workflow;
}

// The positions follow the SELECT in list_runs, which spells out its own list: status is 3, the
// two times are 4 and 5, and steps_json comes last at 6.
Result<WorkflowRun> read_run(const db::Row& row) {
    WorkflowRun run;
    run.id = TRY(row.checked_text(0));
    run.workflow_id = TRY(row.checked_text(1));
    run.workflow_name = TRY(row.checked_text(2));
    const std::string status = TRY(row.checked_text(3));
    const auto parsed = parse_run_status(status);
    if (!parsed) {
        // An unknown word ends the read instead of becoming some default status.
        return fail(
            fmt::format("unknown workflow run status {} in database", text::debug_quoted(status)));
    }
    run.status = *parsed;
    run.started_at = TRY(row.checked_int64(4));
    run.finished_at = TRY(row.checked_int64(5));
    const std::string steps = TRY(row.checked_text(6));
    run.steps = TRY(read_step_results(steps));
    return run;
}

}  // namespace

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

Result<void> insert(db::Connection& conn, const Workflow& workflow) {
    const std::string steps = TRY(write_steps(workflow.steps));
    TRY(
        conn.execute("INSERT INTO workflows (workflow_id, name, steps_json, created_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     {workflow.id, workflow.name, steps, workflow.created_at}));
    return {};
}

Result<std::optional<Workflow>> get(db::Connection& conn, std::string_view workflow_id) {
    return conn.query_optional(
        fmt::format("SELECT {} FROM workflows WHERE workflow_id = ?1", kWorkflowColumns),
        {workflow_id}, read_workflow);
}

Result<std::vector<Workflow>> list(db::Connection& conn) {
    return conn.query_all(
        fmt::format("SELECT {} FROM workflows ORDER BY created_at DESC", kWorkflowColumns),
        read_workflow);
}

Result<bool> remove(db::Connection& conn, std::string_view workflow_id) {
    // An id that no row has changes 0 rows and gives false, which is an answer and not an error.
    return TRY(conn.execute("DELETE FROM workflows WHERE workflow_id = ?1", {workflow_id})) > 0;
}

// The status is stored as its to_string word, which read_run must be able to parse back.
Result<void> insert_run(db::Connection& conn, const WorkflowRun& run) {
    const std::string steps = TRY(write_step_results(run.steps));
    TRY(conn.execute(
        "INSERT INTO workflow_runs (run_id, workflow_id, workflow_name, status, started_at, "
        "finished_at, steps_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {run.id, run.workflow_id, run.workflow_name, to_string(run.status), run.started_at,
         run.finished_at, steps}));
    return {};
}

Result<std::vector<WorkflowRun>> list_runs(db::Connection& conn, std::int64_t limit) {
    return conn.query_all(
        "SELECT run_id, workflow_id, workflow_name, status, started_at, finished_at, steps_json "
        "FROM workflow_runs ORDER BY finished_at DESC LIMIT ?1",
        {limit}, read_run);
}

}  // namespace kyv::workflows::store
