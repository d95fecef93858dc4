// The command table's rows for the assistant conversation, agents, tasks and
// teams, in the order command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "agents/commands/memory.hpp"
#include "agents/commands/say.hpp"
#include "agents/memory.hpp"
#include "collab/commands/agents.hpp"
#include "collab/commands/delegation.hpp"
#include "collab/commands/messages.hpp"
#include "collab/commands/orchestration.hpp"
#include "collab/commands/profile.hpp"
#include "collab/commands/relations.hpp"
#include "collab/commands/tasks.hpp"
#include "collab/commands/teams.hpp"
#include "collab/messaging.hpp"
#include "intent/parse.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// Each row gives, in order, the name, the kind, the states handed to the body, the arguments under
// the caller's keys, and the body as the template argument of bind. The first braces are empty
// where no state is taken, as for intent_propose, which gets even nowMs from its caller. A helper
// ending in _opt marks an argument that may be left out: agents_think is listed with "agentId:
// text, model: text?". kyv_say_streaming requires streamId, so the caller picks the id and can
// pass the same one to kyv_cancel_stream. The listing follows the row order; lookup does not
// depend on it.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("agents_archive", Sync, {kDbPath}, {text("agentId"), boolean("archived")},
        bind<collab::commands::agents_archive>),
    row("agents_assign_task", Sync, {kDbPath},
        {text("title"), text_opt("description"), text_opt("agentId"), text_opt("teamId"),
         text_opt("creator")},
        bind<collab::commands::agents_assign_task>),
    row("agents_conversation", Sync, {kDbPath}, {text("agentA"), text("agentB")},
        bind<collab::commands::agents_conversation>),
    row("agents_create", Sync, {kDbPath},
        {text("name"), text("role"), text_opt("description"), text_opt("instructions"),
         text_list_opt("goals"), number_map_opt("personality"), text_opt("initialMemory"),
         text_opt("teamId"), text_opt("teamRole")},
        bind<collab::commands::agents_create>),
    row("agents_delete", Sync, {kDbPath}, {text("agentId")}, bind<collab::commands::agents_delete>),
    row("agents_list", Sync, {kDbPath}, {}, bind<collab::commands::agents_list>),
    row("agents_list_all", Sync, {kDbPath}, {}, bind<collab::commands::agents_list_all>),
    row("agents_memories", Sync, {kDbPath},
        {text("agentId"), text_opt("text"), text_opt("class", agents::memory_class_words), u64_opt("limit")},
        bind<agents::commands::agents_memories>),
    row("agents_memory_add", Sync, {kDbPath},
        {text("agentId"), text("content"), text_opt("class", agents::memory_class_words), text_opt("importance", agents::importance_words)},
        bind<agents::commands::agents_memory_add>),
    row("agents_memory_forget", Sync, {kDbPath}, {text("memoryId")},
        bind<agents::commands::agents_memory_forget>),
    row("agents_memory_pin", Sync, {kDbPath},
        {text("memoryId"), boolean("pinned")},
        bind<agents::commands::agents_memory_pin>),
    row("agents_office_snapshot", Sync, {kDbPath}, {},
        bind<collab::commands::agents_office_snapshot>),
    row("agents_profile", Sync, {kDbPath}, {text("agentId")},
        bind<collab::commands::agents_profile>),
    row("agents_recover", Sync, {kDbPath}, {i64("staleAfterMs")},
        bind<collab::commands::agents_recover>),
    row("agents_relationship", Sync, {kDbPath},
        {text("viewer"), text("agentA"), text("agentB")},
        bind<collab::commands::agents_relationship>),
    row("agents_relationships", Sync, {kDbPath}, {},
        bind<collab::commands::agents_relationships>),
    row("agents_send_message", Sync, {kDbPath},
        {text("from"), text("to"), text("content"), text_opt("kind", collab::message_kind_words), boolean_opt("toTeam"),
         boolean_opt("everyone")},
        bind<collab::commands::agents_send_message>),
    row("agents_tasks", Sync, {kDbPath}, {}, bind<collab::commands::agents_tasks>),
    row("agents_tasks_for", Sync, {kDbPath}, {text("agentId")},
        bind<collab::commands::agents_tasks_for>),
    row("agents_team_status", Async, {kDbPath}, {text_opt("model")},
        bind<collab::commands::agents_team_status>),
    row("agents_think", Async, {kDbPath}, {text("agentId"), text_opt("model")},
        bind<collab::commands::agents_think>),
    row("agents_thread", Sync, {kDbPath}, {text("threadId")},
        bind<collab::commands::agents_thread>),
    row("agents_tick", Sync, {kDbPath}, {}, bind<collab::commands::agents_tick>),
    row("agents_update", Sync, {kDbPath},
        {text("agentId"), record("edit", "AgentEdit")},
        bind<collab::commands::agents_update>),
    row("intent_propose", Sync, {}, {text("text"), i64("nowMs"), text("tz")}, bind<intent::parse::intent_propose>),
    row("kyv_addressable", Sync, {kDbPath}, {}, bind<collab::commands::kyv_addressable>),
    row("kyv_cancel_stream", Sync, {}, {text("streamId")}, bind<agents::commands::kyv_cancel_stream>),
    row("kyv_delegate", Sync, {kDbPath},
        {text("to"), text("text"), boolean_opt("asTask"), boolean_opt("everyone")},
        bind<collab::commands::kyv_delegate>),
    row("kyv_forget_this", Sync, {kDbPath}, {text("hint")}, bind<agents::commands::kyv_forget_this>),
    row("kyv_recall", Sync, {kDbPath}, {text_opt("about"), u64_opt("limit")},
        bind<agents::commands::kyv_recall>),
    row("kyv_remember_this", Sync, {kDbPath}, {text("text")},
        bind<agents::commands::kyv_remember_this>),
    row("kyv_say", Async, {kDbPath}, {text("text"), text_opt("model")},
        bind<agents::commands::kyv_say>),
    row("kyv_say_streaming", Async, {kApp, kDbPath},
        {text("text"), text_opt("model"), text("streamId")},
        bind<agents::commands::kyv_say_streaming>),
    row("tasks_close", Sync, {kDbPath},
        {text("taskId"), record("outcome", "CloseOutcome"), text_opt("note")},
        bind<collab::commands::tasks_close>),
    row("teams_add_member", Sync, {kDbPath},
        {text("teamId"), text("agentId"), text_opt("teamRole")},
        bind<collab::commands::teams_add_member>),
    row("teams_archive", Sync, {kDbPath}, {text("teamId"), boolean("archived")},
        bind<collab::commands::teams_archive>),
    row("teams_create", Sync, {kDbPath}, {text("name"), text_opt("description")},
        bind<collab::commands::teams_create>),
    row("teams_list", Sync, {kDbPath}, {boolean_opt("includeArchived")},
        bind<collab::commands::teams_list>),
    row("teams_remove_member", Sync, {kDbPath}, {text("teamId"), text("agentId")},
        bind<collab::commands::teams_remove_member>),
    row("teams_roster", Sync, {kDbPath}, {text("teamId")}, bind<collab::commands::teams_roster>),
    row("teams_update", Sync, {kDbPath},
        {text("teamId"), text("name"), text_opt("description")},
        bind<collab::commands::teams_update>),
    // clang-format on
};
// A false result stops the compile. The check sees this array alone, so a name that another family
// also uses, say a second kyv_look beside the one among the perception rows, gets past it. build()
// in command_table.cpp finds such a pair, because equal names are neighbours after its sort, and
// panics on the first use of the table.
static_assert(distinct_names(kRows));

}  // namespace

// Defined outside the unnamed namespace so that kFamilies in command_table.cpp can point at it;
// the rows reach the table through that array. Its order puts this family after core, models and
// identity. build() calls the function twice, once to add up the sizes for its single allocation
// and once to copy the rows, so both calls have to give the same rows.
std::span<const command::StoredRow> agents_rows() {
    // The unnamed namespace makes this kRows a different entity from the kRows of every other
    // family file, so the shared name still gives each family its own stored_rows. build() turns
    // each StoredRow into a CommandRow with row() and keeps the result, so find_command() returns
    // pointers into the table and not into kRows. A call of agents_tick (11 bytes) is compared
    // only with 11-byte names, such as agents_list.
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
