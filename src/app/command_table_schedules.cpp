// The command table's rows for schedules, inbox and workflows, in the order
// command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "inbox/commands.hpp"
#include "schedule/commands.hpp"
#include "schedule/store.hpp"
#include "workflows/commands.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;
// Four rows below name this word after kDbPath, so their bodies take a schedule::ScheduleRunner&
// as second parameter, after the DbPath and before the arguments.
constexpr StateKind kScheduleRunner = state_kind_of<schedule::ScheduleRunner>;

// A row's braces map straight onto its body's parameters: schedules_cancel has states {kDbPath,
// kScheduleRunner} and argument {text("scheduleId")}, so its body takes const DbPath&,
// ScheduleRunner&, std::string. Reordering either list means reordering the body's parameters with
// it. workflows_run is the one Async row, and schedules_tick alone is wrapped in on_pool because
// it runs whatever is due. workflows_cancel has an empty state list: its body gets the runId and
// nothing of the database.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("inbox_delete", Sync, {kDbPath}, {text("notificationId")}, bind<inbox::inbox_delete>),
    row("inbox_list", Sync, {kDbPath}, {i64_opt("limit")}, bind<inbox::inbox_list>),
    row("inbox_mark_all_read", Sync, {kDbPath}, {}, bind<inbox::inbox_mark_all_read>),
    row("inbox_mark_read", Sync, {kDbPath}, {text("notificationId")}, bind<inbox::inbox_mark_read>),
    row("inbox_unread", Sync, {kDbPath}, {}, bind<inbox::inbox_unread>),
    row("schedules_cancel", Sync, {kDbPath, kScheduleRunner}, {text("scheduleId")},
        bind<schedule::schedules_cancel>),
    row("schedules_create", Sync, {kDbPath},
        {text("title"), text_opt("description"), text("rule"), text_opt("ruleDetail"),
         text_opt("localTime"), text("tz"), i64_opt("firstFireAt"), text_opt("catchUp", schedule::store::catch_up_words),
         i64_opt("graceMs"), text_list_opt("channels"), text_opt("assignTo"),
         text_opt("assignTeam")},
        bind<schedule::schedules_create>),
    row("schedules_create_for_workflow", Sync, {kDbPath},
        {text("workflowId"), text("title"), text_opt("description"), text("rule"),
         text_opt("ruleDetail"), text_opt("localTime"), text("tz"), i64_opt("firstFireAt"),
         text_opt("catchUp", schedule::store::catch_up_words), i64_opt("graceMs")},
        bind<schedule::schedules_create_for_workflow>),
    row("schedules_history", Sync, {kDbPath, kScheduleRunner}, {text("scheduleId")},
        bind<schedule::schedules_history>),
    row("schedules_list", Sync, {kDbPath}, {}, bind<schedule::schedules_list>),
    row("schedules_skip_next", Sync, {kDbPath, kScheduleRunner},
        {text("scheduleId")},
        bind<schedule::schedules_skip_next>),
    on_pool(row("schedules_tick", Sync, {kDbPath, kScheduleRunner}, {},
                bind<schedule::schedules_tick>)),
    row("schedules_update", Sync, {kDbPath},
        {text("scheduleId"), text_opt("title"), text_opt("rule"), text_opt("ruleDetail"),
         text_opt("localTime"), text_opt("tz")},
        bind<schedule::schedules_update>),
    row("workflows_cancel", Sync, {}, {text("runId")}, bind<workflows::workflows_cancel>),
    row("workflows_create", Sync, {kDbPath},
        {text("name"), record_list("steps", "StepInput")},
        bind<workflows::workflows_create>),
    row("workflows_delete", Sync, {kDbPath}, {text("workflowId")}, bind<workflows::workflows_delete>),
    row("workflows_list", Sync, {kDbPath}, {}, bind<workflows::workflows_list>),
    row("workflows_run", Async, {kDbPath}, {text("workflowId"), text("runId")},
        bind<workflows::workflows_run>),
    row("workflows_runs", Sync, {kDbPath}, {i64_opt("limit")}, bind<workflows::workflows_runs>),
    // clang-format on
};
// Compares each name with the ones before it while compiling, so a row pasted in without a new
// name stops the build here. It sees this family only; a clash with another family's name shows
// when the lookup is first used.
static_assert(distinct_names(kRows));

}  // namespace

// The one way out of this file for the rows, since kRows itself has internal linkage.
std::span<const command::StoredRow> schedules_rows() {
    // kRows is passed as a template argument, which is why the table has to be constexpr.
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
