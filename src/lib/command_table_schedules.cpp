// The command table's rows for schedules, inbox and workflows, in the order
// command_rows() lists them. Binding a row to its body:
// lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

#include "inbox/commands.hpp"
#include "schedule/commands.hpp"
#include "workflows/commands.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
// The kind is derived from the C++ type at compile time, so the rows below can name ScheduleRunner
// in their state lists just as they name DbPath.
constexpr StateKind ScheduleRunner = state_kind_of<schedule::ScheduleRunner>;

// ScheduleRunner is listed by the cancel, history, skip_next and tick rows; the other schedule
// rows work from DbPath alone, and workflows_cancel asks for no state, only the runId that
// workflows_run was given. workflows_run is the one Async row, and schedules_tick the one row
// wrapped in on_pool. Optional arguments carry the _opt suffix: schedules_create needs title, rule
// and tz, while schedules_update needs only scheduleId.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("inbox_delete", Sync, {DbPath}, {text("notificationId")}, bind<inbox::inbox_delete>),
    row("inbox_list", Sync, {DbPath}, {i64_opt("limit")}, bind<inbox::inbox_list>),
    row("inbox_mark_all_read", Sync, {DbPath}, {}, bind<inbox::inbox_mark_all_read>),
    row("inbox_mark_read", Sync, {DbPath}, {text("notificationId")}, bind<inbox::inbox_mark_read>),
    row("inbox_unread", Sync, {DbPath}, {}, bind<inbox::inbox_unread>),
    row("schedules_cancel", Sync, {DbPath, ScheduleRunner}, {text("scheduleId")},
        bind<schedule::schedules_cancel>),
    row("schedules_create", Sync, {DbPath},
        {text("title"), text_opt("description"), text("rule"), text_opt("ruleDetail"),
         text_opt("localTime"), text("tz"), i64_opt("firstFireAt"), text_opt("catchUp"),
         i64_opt("graceMs"), text_list_opt("channels"), text_opt("assignTo"),
         text_opt("assignTeam")},
        bind<schedule::schedules_create>),
    row("schedules_create_for_workflow", Sync, {DbPath},
        {text("workflowId"), text("title"), text_opt("description"), text("rule"),
         text_opt("ruleDetail"), text_opt("localTime"), text("tz"), i64_opt("firstFireAt"),
         text_opt("catchUp"), i64_opt("graceMs")},
        bind<schedule::schedules_create_for_workflow>),
    row("schedules_history", Sync, {DbPath, ScheduleRunner}, {text("scheduleId")},
        bind<schedule::schedules_history>),
    row("schedules_list", Sync, {DbPath}, {}, bind<schedule::schedules_list>),
    row("schedules_skip_next", Sync, {DbPath, ScheduleRunner},
        {text("scheduleId")},
        bind<schedule::schedules_skip_next>),
    on_pool(row("schedules_tick", Sync, {DbPath, ScheduleRunner}, {},
                bind<schedule::schedules_tick>)),
    row("schedules_update", Sync, {DbPath},
        {text("scheduleId"), text_opt("title"), text_opt("rule"), text_opt("ruleDetail"),
         text_opt("localTime"), text_opt("tz")},
        bind<schedule::schedules_update>),
    row("workflows_cancel", Sync, {}, {text("runId")}, bind<workflows::workflows_cancel>),
    row("workflows_create", Sync, {DbPath},
        {text("name"), record_list("steps", "StepInput")},
        bind<workflows::workflows_create>),
    row("workflows_delete", Sync, {DbPath}, {text("workflowId")}, bind<workflows::workflows_delete>),
    row("workflows_list", Sync, {DbPath}, {}, bind<workflows::workflows_list>),
    row("workflows_run", Async, {DbPath}, {text("workflowId"), text("runId")},
        bind<workflows::workflows_run>),
    row("workflows_runs", Sync, {DbPath}, {i64_opt("limit")}, bind<workflows::workflows_runs>),
    // clang-format on
};
// Evaluated by the compiler, so a row pasted in without a new name fails the build instead of
// reaching a lookup. Names repeated in another table's array are outside this check.
static_assert(distinct_names(kRows));

}  // namespace

// Hands out a view of the array above; kRows lives as long as the program, so callers may keep the
// span.
std::span<const ipc::CommandRow> schedules_rows() {
    return kRows;
}

}  // namespace kyv::lib
