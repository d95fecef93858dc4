/*
 * Turns the arguments of the task commands into calls on the task store. Titles, descriptions and
 * notes go through clean_text, while ids pass untouched. The connection is opened last, once the
 * input is ready, and a failed opening returns before the store is reached.
 */
#include "collab/commands/tasks.hpp"

#include <utility>

#include "agents/assistant.hpp"
#include "text/text.hpp"

namespace kyv::collab::commands {

namespace task_store = kyv::collab::tasks;
using kyv::collab::Task;

namespace {

// The id when it holds more than white space, exactly as given.
std::optional<std::string> addressee(std::optional<std::string> id) {
    // A missing id and one of white space both become none, so "  " leaves a task undirected. The
    // text is tested but not trimmed: " a1 " keeps its spaces.
    if (!id || text::is_blank(*id)) return std::nullopt;
    return id;
}

}  // namespace

Result<Task> agents_assign_task(const command::DbPath& db, std::string title,
                                std::optional<std::string> description,
                                std::optional<std::string> agent_id,
                                std::optional<std::string> team_id,
                                std::optional<std::string> creator) {
    std::string cleaned = agents::assistant::clean_text(title);
    // The test comes after cleaning, so a title that cleaning empties is refused too.
    if (cleaned.empty()) return fail(std::string(kNeedsTitle));
    // Just an absent creator becomes the operator; an empty one is kept, unlike the blank ids
    // below.
    auto task = kyv::collab::NewTask::make(
        std::move(creator).value_or(std::string(agents::assistant::kOperator)), std::move(cleaned));
    task.description = description ? agents::assistant::clean_text(*description) : std::string();
    task.assigned_to = addressee(std::move(agent_id));
    task.assigned_team = addressee(std::move(team_id));
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return task_store::create(conn, task);
}

Result<std::vector<Task>> agents_tasks(const command::DbPath& db) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return task_store::all(conn);
}

Result<std::vector<Task>> agents_tasks_for(const command::DbPath& db, std::string agent_id) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return task_store::for_agent(conn, agent_id);
}

Result<Task> tasks_close(const command::DbPath& db, std::string task_id,
                         kyv::collab::CloseOutcome outcome, std::optional<std::string> note) {
    // An absent note and one that cleaning empties reach the store as the same empty text.
    const std::string cleaned = note ? agents::assistant::clean_text(*note) : std::string();
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return task_store::close_out(conn, task_id, agents::assistant::kOperator, outcome, cleaned);
}

}  // namespace kyv::collab::commands
