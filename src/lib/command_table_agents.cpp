// The command table's rows for the assistant conversation, agents, tasks and
// teams, in the order command_rows() lists them. Binding a row to its body:
// lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

#include "agents/commands/agents.hpp"
#include "agents/commands/delegation.hpp"
#include "agents/commands/memory.hpp"
#include "agents/commands/messages.hpp"
#include "agents/commands/orchestration.hpp"
#include "agents/commands/profile.hpp"
#include "agents/commands/relations.hpp"
#include "agents/commands/say.hpp"
#include "agents/commands/tasks.hpp"
#include "agents/commands/teams.hpp"
#include "intent/parse.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;

// The names run in byte order, so a new row belongs at its sorted place: `agents_memories` comes
// before `agents_memory_add` because `i` sorts before `y`. The quoted names are what the front end
// calls by, so changing one changes the interface even if the bound function keeps its name. The
// four `Async` rows are exactly those that take a `model`. `intent_propose` and
// `kyv_cancel_stream` list no state, so their bodies work from the arguments alone.
// `kyv_say_streaming` is the one row here that also asks for `App`, and its `streamId` is the same
// argument that `kyv_cancel_stream` takes.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("agents_archive", Sync, {DbPath}, {text("agentId"), boolean("archived")},
        bind<agents::commands::agents_archive>),
    row("agents_assign_task", Sync, {DbPath},
        {text("title"), text_opt("description"), text_opt("agentId"), text_opt("teamId"),
         text_opt("creator")},
        bind<agents::commands::agents_assign_task>),
    row("agents_conversation", Sync, {DbPath}, {text("agentA"), text("agentB")},
        bind<agents::commands::agents_conversation>),
    row("agents_create", Sync, {DbPath},
        {text("name"), text("role"), text_opt("description"), text_opt("instructions"),
         text_list_opt("goals"), object_opt("personality"), text_opt("initialMemory"),
         text_opt("teamId"), text_opt("teamRole")},
        bind<agents::commands::agents_create>),
    row("agents_delete", Sync, {DbPath}, {text("agentId")}, bind<agents::commands::agents_delete>),
    row("agents_list", Sync, {DbPath}, {}, bind<agents::commands::agents_list>),
    row("agents_list_all", Sync, {DbPath}, {}, bind<agents::commands::agents_list_all>),
    row("agents_memories", Sync, {DbPath},
        {text("agentId"), text_opt("text"), text_opt("class"), u64_opt("limit")},
        bind<agents::commands::agents_memories>),
    row("agents_memory_add", Sync, {DbPath},
        {text("agentId"), text("content"), text_opt("class"), text_opt("importance")},
        bind<agents::commands::agents_memory_add>),
    row("agents_memory_forget", Sync, {DbPath}, {text("memoryId")},
        bind<agents::commands::agents_memory_forget>),
    row("agents_memory_pin", Sync, {DbPath},
        {text("memoryId"), boolean("pinned")},
        bind<agents::commands::agents_memory_pin>),
    row("agents_office_snapshot", Sync, {DbPath}, {},
        bind<agents::commands::agents_office_snapshot>),
    row("agents_profile", Sync, {DbPath}, {text("agentId")},
        bind<agents::commands::agents_profile>),
    row("agents_recover", Sync, {DbPath}, {i64("staleAfterMs")},
        bind<agents::commands::agents_recover>),
    row("agents_relationship", Sync, {DbPath},
        {text("viewer"), text("agentA"), text("agentB")},
        bind<agents::commands::agents_relationship>),
    row("agents_relationships", Sync, {DbPath}, {},
        bind<agents::commands::agents_relationships>),
    row("agents_send_message", Sync, {DbPath},
        {text("from"), text("to"), text("content"), text_opt("kind"), boolean_opt("toTeam"),
         boolean_opt("everyone")},
        bind<agents::commands::agents_send_message>),
    row("agents_tasks", Sync, {DbPath}, {}, bind<agents::commands::agents_tasks>),
    row("agents_tasks_for", Sync, {DbPath}, {text("agentId")},
        bind<agents::commands::agents_tasks_for>),
    row("agents_team_status", Async, {DbPath}, {text_opt("model")},
        bind<agents::commands::agents_team_status>),
    row("agents_think", Async, {DbPath}, {text("agentId"), text_opt("model")},
        bind<agents::commands::agents_think>),
    row("agents_thread", Sync, {DbPath}, {text("threadId")},
        bind<agents::commands::agents_thread>),
    row("agents_tick", Sync, {DbPath}, {}, bind<agents::commands::agents_tick>),
    row("agents_update", Sync, {DbPath},
        {text("agentId"), record("edit", "AgentEdit")},
        bind<agents::commands::agents_update>),
    row("intent_propose", Sync, {}, {text("text"), i64("nowMs"), text("tz")}, bind<intent::parse::intent_propose>),
    row("kyv_addressable", Sync, {DbPath}, {}, bind<agents::commands::kyv_addressable>),
    row("kyv_cancel_stream", Sync, {}, {text("streamId")}, bind<agents::commands::kyv_cancel_stream>),
    row("kyv_delegate", Sync, {DbPath},
        {text("to"), text("text"), boolean_opt("asTask"), boolean_opt("everyone")},
        bind<agents::commands::kyv_delegate>),
    row("kyv_forget_this", Sync, {DbPath}, {text("hint")}, bind<agents::commands::kyv_forget_this>),
    row("kyv_recall", Sync, {DbPath}, {text_opt("about"), u64_opt("limit")},
        bind<agents::commands::kyv_recall>),
    row("kyv_remember_this", Sync, {DbPath}, {text("text")},
        bind<agents::commands::kyv_remember_this>),
    row("kyv_say", Async, {DbPath}, {text("text"), text_opt("model")},
        bind<agents::commands::kyv_say>),
    row("kyv_say_streaming", Async, {App, DbPath},
        {text("text"), text_opt("model"), text("streamId")},
        bind<agents::commands::kyv_say_streaming>),
    row("tasks_close", Sync, {DbPath},
        {text("taskId"), record("outcome", "CloseOutcome"), text_opt("note")},
        bind<agents::commands::tasks_close>),
    row("teams_add_member", Sync, {DbPath},
        {text("teamId"), text("agentId"), text_opt("teamRole")},
        bind<agents::commands::teams_add_member>),
    row("teams_archive", Sync, {DbPath}, {text("teamId"), boolean("archived")},
        bind<agents::commands::teams_archive>),
    row("teams_create", Sync, {DbPath}, {text("name"), text_opt("description")},
        bind<agents::commands::teams_create>),
    row("teams_list", Sync, {DbPath}, {boolean_opt("includeArchived")},
        bind<agents::commands::teams_list>),
    row("teams_remove_member", Sync, {DbPath}, {text("teamId"), text("agentId")},
        bind<agents::commands::teams_remove_member>),
    row("teams_roster", Sync, {DbPath}, {text("teamId")}, bind<agents::commands::teams_roster>),
    row("teams_update", Sync, {DbPath},
        {text("teamId"), text("name"), text_opt("description")},
        bind<agents::commands::teams_update>),
    // clang-format on
};
// A repeated name stops the build here, which works because `kRows` is constexpr and can be read
// by the compiler. `find_command` returns a single row for a name, so of two rows with the same
// name one could not be reached. Names that merely share a beginning are distinct: `agents_list`
// and `agents_list_all` differ in length, and the lookup compares whole names. The check is given
// this array alone, so a name that is also used in another family's table does not fail at this
// line.
static_assert(distinct_names(kRows));

}  // namespace

// This function is the way out of the file for the rows. It stands outside the unnamed namespace
// so that other files can link to it, while `kRows` stays inside, which lets each family's file
// use that same array name without a clash. The result is a read-only view, and its order is the
// order of the array, so moving a row above also moves it in what `command_rows()` lists.
std::span<const ipc::CommandRow> agents_rows() {
    // The span takes its length from the array's type, so adding or removing a row needs no count
    // changed here. It copies no rows and owns none. `kRows` has static storage, so the view and
    // pointers to its rows stay valid for the whole run, and the caller has nothing to free.
    return kRows;
}

}  // namespace kyv::lib
