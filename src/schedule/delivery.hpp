// What the scheduler hands over when an occurrence is due, and what comes
// back. A deliverer (reminders) or a workflow launcher takes one occurrence
// task and answers with a DeliveryOutcome; the engine records it on the task:
//   Delivered - done; `detail` becomes the task's result text (the channel is
//               not stored);
//   Retry     - a passing failure; the task is offered again after delay_ms
//               (a negative delay counts as 0), up to the engine's attempt cap;
//   Failed    - a lasting failure; `reason` becomes the task's failure text.
// A deliverer never fails a tick: every failure of its own is an outcome.
// Implementations are called from the scheduler thread and from on-demand
// ticks, possibly at once, so they keep no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kyv::schedule {

// One claimed occurrence task, as the engine reads it.
struct DeliveryRequest {
    std::string task_id;
    std::string title;
    std::string description;
    std::vector<std::string> channels;  // the schedule's channel names, none empty
    std::optional<std::string> schedule_id;
    std::int64_t fire_at = 0;  // the task's fire time, or `now` when it has none
    std::int64_t now = 0;      // the tick's current time (ms since the epoch)
};

struct Delivered {
    std::string channel;
    std::string detail;
    bool operator==(const Delivered&) const = default;
};
struct Retry {
    std::string reason;
    std::int64_t delay_ms = 0;
    bool operator==(const Retry&) const = default;
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};

using DeliveryOutcome = std::variant<Delivered, Retry, Failed>;

// Delivers reminder occurrences (NOTIFY schedules, and scheduler tasks
// without a schedule row).
class Deliverer {
  public:
    virtual ~Deliverer() = default;
    virtual DeliveryOutcome deliver(const DeliveryRequest& request) = 0;
};

// Runs the workflow of a WORKFLOW occurrence for the task `task_id`.
class WorkflowLauncher {
  public:
    virtual ~WorkflowLauncher() = default;
    virtual DeliveryOutcome launch(std::string_view workflow_id, std::string_view task_id) = 0;
};

}  // namespace kyv::schedule
