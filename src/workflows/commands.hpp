// Bodies of the front-end commands workflows_create, workflows_list,
// workflows_delete, workflows_run, workflows_cancel and workflows_runs. All
// but workflows_cancel open their own connection with workflows::store::open
// and drop it before they answer. Errors reach the front end as text: the
// validation texts, "no workflow with id {id}", SQLite's text or a stored
// record's reading fault.
//
// Runs started here are registered under their run id in the workflow run
// registry (workflow_runs(), apart from the assistant's streams) from the
// start of workflows_run until its steps have ended; workflows_cancel
// reaches them only in that span. An ending run removes only its own entry,
// so a newer run under the same id stays cancellable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/managed_state.hpp"
#include "command/stream_registry.hpp"
#include "util/result.hpp"
#include "workflows/records.hpp"

namespace kyv::workflows {

inline constexpr std::int64_t kDefaultRunsLimit = 60;

// Gives each step a new id, validates, stores under a new id at now.
Result<Workflow> workflows_create(const command::DbPath& db, std::string name,
                                  std::vector<StepInput> steps);
Result<std::vector<Workflow>> workflows_list(const command::DbPath& db);
// True when a workflow was deleted; its runs and the schedules naming it stay.
Result<bool> workflows_delete(const command::DbPath& db, std::string workflow_id);
// Runs the workflow now (cancellable by run id), stores the run, files its
// notice and answers it. A run that could not be stored is lost (its steps'
// effects stay) and the command fails with the store's text.
Result<WorkflowRun> workflows_run(const command::DbPath& db, std::string workflow_id,
                                  std::string run_id);
// True when a run is registered under the id (its cancel flag is now set).
bool workflows_cancel(std::string run_id);
// The runs that finished last; `limit` absent -> 60, bound as given (0 none,
// negative all).
Result<std::vector<WorkflowRun>> workflows_runs(const command::DbPath& db,
                                                std::optional<std::int64_t> limit);

// The workflow run registry, apart from the assistant's streams
// (agents::commands::assistant_streams).
command::StreamRegistry& workflow_runs();

}  // namespace kyv::workflows
