// ScheduleRunner: the managed state the schedule commands take. It holds the
// database path and the two hands an occurrence is delivered by, both given
// at start by the layer above (app/), which knows the modules that implement
// them: the reminder deliverer (inbox/reminder.hpp) and the workflow launcher
// (workflows/runner.hpp). The engine a command builds borrows them; a tick
// that launches a workflow waits for its run.
//
// Thread safety: the path is fixed, and both hands keep no state between
// calls, so every member may be called from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "schedule/delivery.hpp"

namespace kyv::schedule {

class ScheduleRunner {
  public:
    static constexpr std::string_view kStateKey = "runner";

    ScheduleRunner(std::filesystem::path db_path, std::shared_ptr<Deliverer> deliverer,
                   std::shared_ptr<WorkflowLauncher> launcher)
        : db_path_(std::move(db_path)),
          deliverer_(std::move(deliverer)),
          launcher_(std::move(launcher)) {}

    const std::filesystem::path& db_path() const { return db_path_; }
    Deliverer& deliverer() const { return *deliverer_; }
    WorkflowLauncher& launcher() const { return *launcher_; }

  private:
    std::filesystem::path db_path_;
    std::shared_ptr<Deliverer> deliverer_;
    std::shared_ptr<WorkflowLauncher> launcher_;
};

}  // namespace kyv::schedule
