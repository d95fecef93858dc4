/*
 * Creates, lists and closes tasks, each command on its own collaboration connection. Titles,
 * descriptions and notes are cleaned before the connection opens, and a title that cleans to
 * nothing is refused before any database work. Ids go through uncleaned, and a close is made in
 * the operator's name.
 */
#include "agents/commands/tasks.hpp"

#include <utility>

#include "agents/assistant.hpp"
#include "text/text.hpp"

namespace kyv::agents::commands {

namespace task_store = kyv::agents::tasks;
using kyv::agents::Task;

namespace {

// The id when it holds more than white space, exactly as given.
std::optional<std::string> addressee(std::optional<std::string> id) {
    // "  " counts as no addressee, while " a1 " passes with its spaces.
    if (!id || text::is_blank(*id)) return std::nullopt;
    return id;
}

}  // namespace

Result<Task> agents_assign_task(const ipc::DbPath& db, std::string title,
                                std::optional<std::string> description,
                                std::optional<std::string> agent_id,
                                std::optional<std::string> team_id,
                                std::optional<std::string> creator) {
    std::string cleaned = assistant::clean_text(title);
    if (cleaned.empty()) return fail(std::string(NEEDS_TITLE));
    // The operator stands in for an absent creator only; an empty string given as creator is kept.
    auto task = kyv::agents::NewTask::make(
        std::move(creator).value_or(std::string(assistant::OPERATOR)), std::move(cleaned));
    task.description = description ? assistant::clean_text(*description) : std::string();
    // Agent and team are set independently: both, one or neither may be present when the task
    // reaches the store.
    task.assigned_to = addressee(std::move(agent_id));
    task.assigned_team = addressee(std::move(team_id));
    auto conn = TRY(assistant::open_collaboration(db.path));
    return task_store::create(conn, task);
}

Result<std::vector<Task>> agents_tasks(const ipc::DbPath& db) {
    auto conn = TRY(assistant::open_collaboration(db.path));
    return task_store::all(conn);
}

Result<std::vector<Task>> agents_tasks_for(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(assistant::open_collaboration(db.path));
    return task_store::for_agent(conn, agent_id);
}

Result<Task> tasks_close(const ipc::DbPath& db, std::string task_id,
                         kyv::agents::CloseOutcome outcome, std::optional<std::string> note) {
    // An absent note and one that cleans to nothing both reach the store as an empty string.
    const std::string cleaned = note ? assistant::clean_text(*note) : std::string();
    auto conn = TRY(assistant::open_collaboration(db.path));
    return task_store::close_out(conn, task_id, assistant::OPERATOR, outcome, cleaned);
}

}  // namespace kyv::agents::commands
