/*
 * Creates, lists, deletes, runs and cancels workflows over short-lived store connections. A run
 * goes from the stored definition through run_steps to a stored run record and then a notice. The
 * registry behind workflow_runs is the shared state that lets a separate cancel call reach a run
 * by its id.
 */
#include "workflows/commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"
#include "workflows/runner.hpp"
#include "workflows/store.hpp"

namespace kyv::workflows {

Result<Workflow> workflows_create(const command::DbPath& db, std::string name,
                                  std::vector<StepInput> steps) {
    Workflow workflow{.name = std::move(name), .steps = make_steps(std::move(steps))};
    // Validation precedes opening the store, so a rejected workflow never touches the database.
    TRY(validate(workflow.name, workflow.steps));
    workflow.id = util::new_id();
    workflow.created_at = util::now_ms();
    auto conn = TRY(store::open(db.path));
    TRY(store::insert(conn, workflow));
    return workflow;
}

Result<std::vector<Workflow>> workflows_list(const command::DbPath& db) {
    auto conn = TRY(store::open(db.path));
    return store::list(conn);
}

Result<bool> workflows_delete(const command::DbPath& db, std::string workflow_id) {
    auto conn = TRY(store::open(db.path));
    return store::remove(conn, workflow_id);
}

Result<WorkflowRun> workflows_run(const command::DbPath& db, std::string workflow_id,
                                  std::string run_id) {
    // Removed on every way out; the run itself ends it as soon as its steps end.
    command::StreamRegistration registration(workflow_runs(), run_id);
    // Declared outside the block so that the definition outlives the connection, which is closed
    // before the steps start and not held while they run.
    std::optional<Workflow> workflow;
    {
        auto conn = TRY(store::open(db.path));
        workflow = TRY(store::get(conn, workflow_id));
        if (!workflow) return fail(fmt::format("no workflow with id {}", workflow_id));
    }
    const WorkflowRun run = run_steps(db.path, std::move(run_id), *workflow,
                                      [&registration] { return registration.cancelled(); });
    // Ends the registration before the run is stored, so a cancel that comes during the saving is
    // not told it reached a run whose steps are over.
    registration.end();
    {
        auto conn = TRY(store::open(db.path));
        TRY(store::insert_run(conn, run));
    }
    notify_finished(db.path, run);
    return run;
}

bool workflows_cancel(std::string run_id) {
    return workflow_runs().cancel(run_id);
}

// Never destroyed: a task still running while the process exits may touch it.
command::StreamRegistry& workflow_runs() {
    static auto* registry = new command::StreamRegistry;
    return *registry;
}

Result<std::vector<WorkflowRun>> workflows_runs(const command::DbPath& db,
                                                std::optional<std::int64_t> limit) {
    auto conn = TRY(store::open(db.path));
    return store::list_runs(conn, limit.value_or(kDefaultRunsLimit));
}

}  // namespace kyv::workflows
