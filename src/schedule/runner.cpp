/*
 * Passes a workflow occurrence on to the workflows module and returns its outcome.
 */
#include "schedule/runner.hpp"

#include "workflows/runner.hpp"

namespace kyv::schedule {

DeliveryOutcome ScheduleRunner::launch(std::string_view workflow_id, std::string_view task_id) {
    return workflows::launch_for_schedule(*this, workflow_id, task_id);
}

}  // namespace kyv::schedule
