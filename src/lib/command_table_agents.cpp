// The command table's rows for the assistant conversation, agents, tasks and
// teams, in the order command_rows() lists them. Binding a row to its body:
// lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

#include "commands/agents.hpp"
#include "commands/delegation.hpp"
#include "commands/memory.hpp"
#include "commands/messages.hpp"
#include "commands/orchestration.hpp"
#include "commands/profile.hpp"
#include "commands/relations.hpp"
#include "commands/say.hpp"
#include "commands/tasks.hpp"
#include "commands/teams.hpp"
#include "intent/parse.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("agents_archive", Sync, {DbPath}, {text("agentId"), boolean("archived")},
        bind<commands::agents::agents_archive>),
    row("agents_assign_task", Sync, {DbPath},
        {text("title"), text_opt("description"), text_opt("agentId"), text_opt("teamId"),
         text_opt("creator")},
        bind<commands::tasks::agents_assign_task>),
    row("agents_conversation", Sync, {DbPath}, {text("agentA"), text("agentB")},
        bind<commands::messages::agents_conversation>),
    row("agents_create", Sync, {DbPath},
        {text("name"), text("role"), text_opt("description"), text_opt("instructions"),
         text_list_opt("goals"), object_opt("personality"), text_opt("initialMemory"),
         text_opt("teamId"), text_opt("teamRole")},
        bind<commands::agents::agents_create>),
    row("agents_delete", Sync, {DbPath}, {text("agentId")}, bind<commands::agents::agents_delete>),
    row("agents_list", Sync, {DbPath}, {}, bind<commands::agents::agents_list>),
    row("agents_list_all", Sync, {DbPath}, {}, bind<commands::agents::agents_list_all>),
    row("agents_memories", Sync, {DbPath},
        {text("agentId"), text_opt("text"), text_opt("class"), u64_opt("limit")},
        bind<commands::memory::agents_memories>),
    row("agents_memory_add", Sync, {DbPath},
        {text("agentId"), text("content"), text_opt("class"), text_opt("importance")},
        bind<commands::memory::agents_memory_add>),
    row("agents_memory_forget", Sync, {DbPath}, {text("memoryId")},
        bind<commands::memory::agents_memory_forget>),
    row("agents_memory_pin", Sync, {DbPath},
        {text("memoryId"), boolean("pinned")},
        bind<commands::memory::agents_memory_pin>),
    row("agents_office_snapshot", Sync, {DbPath}, {},
        bind<commands::orchestration::agents_office_snapshot>),
    row("agents_profile", Sync, {DbPath}, {text("agentId")},
        bind<commands::profile::agents_profile>),
    row("agents_recover", Sync, {DbPath}, {i64("staleAfterMs")},
        bind<commands::relations::agents_recover>),
    row("agents_relationship", Sync, {DbPath},
        {text("viewer"), text("agentA"), text("agentB")},
        bind<commands::relations::agents_relationship>),
    row("agents_relationships", Sync, {DbPath}, {},
        bind<commands::relations::agents_relationships>),
    row("agents_send_message", Sync, {DbPath},
        {text("from"), text("to"), text("content"), text_opt("kind"), boolean_opt("toTeam"),
         boolean_opt("everyone")},
        bind<commands::messages::agents_send_message>),
    row("agents_tasks", Sync, {DbPath}, {}, bind<commands::tasks::agents_tasks>),
    row("agents_tasks_for", Sync, {DbPath}, {text("agentId")},
        bind<commands::tasks::agents_tasks_for>),
    row("agents_team_status", Async, {DbPath}, {text_opt("model")},
        bind<commands::orchestration::agents_team_status>),
    row("agents_think", Async, {DbPath}, {text("agentId"), text_opt("model")},
        bind<commands::orchestration::agents_think>),
    row("agents_thread", Sync, {DbPath}, {text("threadId")},
        bind<commands::messages::agents_thread>),
    row("agents_tick", Sync, {DbPath}, {}, bind<commands::orchestration::agents_tick>),
    row("agents_update", Sync, {DbPath},
        {text("agentId"), record("edit", "AgentEdit")},
        bind<commands::agents::agents_update>),
    row("intent_propose", Sync, {}, {text("text"), i64("nowMs"), text("tz")}, bind<intent::parse::intent_propose>),
    row("kyv_addressable", Sync, {DbPath}, {}, bind<commands::delegation::kyv_addressable>),
    row("kyv_cancel_stream", Sync, {}, {text("streamId")}, bind<commands::say::kyv_cancel_stream>),
    row("kyv_delegate", Sync, {DbPath},
        {text("to"), text("text"), boolean_opt("asTask"), boolean_opt("everyone")},
        bind<commands::delegation::kyv_delegate>),
    row("kyv_forget_this", Sync, {DbPath}, {text("hint")}, bind<commands::memory::kyv_forget_this>),
    row("kyv_recall", Sync, {DbPath}, {text_opt("about"), u64_opt("limit")},
        bind<commands::memory::kyv_recall>),
    row("kyv_remember_this", Sync, {DbPath}, {text("text")},
        bind<commands::memory::kyv_remember_this>),
    row("kyv_say", Async, {DbPath}, {text("text"), text_opt("model")},
        bind<commands::say::kyv_say>),
    row("kyv_say_streaming", Async, {App, DbPath},
        {text("text"), text_opt("model"), text("streamId")},
        bind<commands::say::kyv_say_streaming>),
    row("tasks_close", Sync, {DbPath},
        {text("taskId"), record("outcome", "CloseOutcome"), text_opt("note")},
        bind<commands::tasks::tasks_close>),
    row("teams_add_member", Sync, {DbPath},
        {text("teamId"), text("agentId"), text_opt("teamRole")},
        bind<commands::teams::teams_add_member>),
    row("teams_archive", Sync, {DbPath}, {text("teamId"), boolean("archived")},
        bind<commands::teams::teams_archive>),
    row("teams_create", Sync, {DbPath}, {text("name"), text_opt("description")},
        bind<commands::teams::teams_create>),
    row("teams_list", Sync, {DbPath}, {boolean_opt("includeArchived")},
        bind<commands::teams::teams_list>),
    row("teams_remove_member", Sync, {DbPath}, {text("teamId"), text("agentId")},
        bind<commands::teams::teams_remove_member>),
    row("teams_roster", Sync, {DbPath}, {text("teamId")}, bind<commands::teams::teams_roster>),
    row("teams_update", Sync, {DbPath},
        {text("teamId"), text("name"), text_opt("description")},
        bind<commands::teams::teams_update>),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const ipc::CommandRow> agents_rows() {
    return kRows;
}

}  // namespace kyv::lib
