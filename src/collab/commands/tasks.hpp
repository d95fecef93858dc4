// Bodies of the four task commands: agents_assign_task, agents_tasks,
// agents_tasks_for and tasks_close. Each cleans its texts
// (assistant::clean_text), refuses a blank title before anything is
// opened, opens its own connection with assistant::open_collaboration,
// makes one call into the task store (collab/tasks.hpp) and answers the
// store's record or its text unchanged (the close's refusals included).
// Identifiers and the creator are used exactly as received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collab/tasks.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::collab::commands {

// agents_assign_task's refusal of a blank title.
inline constexpr std::string_view kNeedsTitle = "a task needs a title";

// A new PENDING task of NORMAL priority: the cleaned title and description,
// the creator as given ("operator" when absent), directed at `agent_id` and
// restricted to `team_id`, each only when it holds more than white space and
// then exactly as given (neither is checked against the stores).
Result<kyv::collab::Task> agents_assign_task(const command::DbPath& db, std::string title,
                                             std::optional<std::string> description,
                                             std::optional<std::string> agent_id,
                                             std::optional<std::string> team_id,
                                             std::optional<std::string> creator);
// Every task, oldest first.
Result<std::vector<kyv::collab::Task>> agents_tasks(const command::DbPath& db);
// The tasks directed at or held by the agent, oldest first.
Result<std::vector<kyv::collab::Task>> agents_tasks_for(const command::DbPath& db,
                                                        std::string agent_id);
// The operator's verdict on an open task, with the cleaned note (a blank one
// stored as none); the task as stored after the close.
Result<kyv::collab::Task> tasks_close(const command::DbPath& db, std::string task_id,
                                      kyv::collab::CloseOutcome outcome,
                                      std::optional<std::string> note);

}  // namespace kyv::collab::commands
