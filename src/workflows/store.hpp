// The workflow store: workflows (one row of `workflows` each) and the records
// of their runs (one row of `workflow_runs` each), the steps and the step
// results kept as the JSON text of workflows/records in `steps_json`.
//
// The tables are not a numbered migration; the start makes them
// (db::schema::kWorkflowTables, with a new file and by the install pass) and
// openers only open. Rows are inserted
// whole; a workflow is deleted whole and never changed; runs are never
// deleted, and no key ties a run to its workflow, so a run outlives the
// workflow it ran.
//
// Errors: SQLite's text unchanged (an insert under a stored id fails on the
// primary key and changes nothing); a stored steps_json that does not read
// as its records fails the read with the reader's text and position; a
// stored status that is not one of the four words fails a run listing with
// "unknown workflow run status \"Failed\" in database". A row never comes
// back half read, and a listing with one bad row returns nothing.
//
// Concurrency: nothing is kept in memory; each operation is one statement
// on the caller's connection, and writers meet in SQLite (busy timeout 5 s).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "workflows/records.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::workflows::store {

// A connection on the database at `path` (busy timeout 5 s).
Result<db::Connection> open(const std::filesystem::path& path);

Result<void> insert(db::Connection& conn, const Workflow& workflow);

// The workflow with exactly this id; none when no row has it.
Result<std::optional<Workflow>> get(db::Connection& conn, std::string_view workflow_id);

// Every workflow, newest created_at first (ties in no set order).
Result<std::vector<Workflow>> list(db::Connection& conn);

// Deletes the workflow: true when a row was deleted. Its runs stay.
Result<bool> remove(db::Connection& conn, std::string_view workflow_id);

Result<void> insert_run(db::Connection& conn, const WorkflowRun& run);

// The runs that finished last, newest first, at most `limit` of them, the
// limit bound as given: 0 gives none, a negative one every run.
Result<std::vector<WorkflowRun>> list_runs(db::Connection& conn, std::int64_t limit);

}  // namespace kyv::workflows::store
