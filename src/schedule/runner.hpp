// ScheduleRunner: the managed state through which the scheduler starts
// workflows. It is the WorkflowLauncher (schedule/delivery.hpp) over the
// database path; its launch is workflows::launch_for_schedule
// (workflows/runner.hpp), which runs the workflow to its end, stores the run
// and files its notice before it answers, so a tick that launches waits for
// the run (at most the sum of its steps' limits, plus storing).
//
// Thread safety: it holds only the path; launch may run on several threads
// at once.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "schedule/delivery.hpp"

namespace kyv::schedule {

class ScheduleRunner final : public WorkflowLauncher {
  public:
    static constexpr std::string_view kStateKey = "runner";

    explicit ScheduleRunner(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

    const std::filesystem::path& db_path() const { return db_path_; }

    // Runs the workflow `workflow_id` as the run `task_id`.
    DeliveryOutcome launch(std::string_view workflow_id, std::string_view task_id) override;

  private:
    std::filesystem::path db_path_;
};

}  // namespace kyv::schedule
