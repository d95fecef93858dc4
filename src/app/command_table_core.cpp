// The command table's rows for boot, context and settings, in the order
// command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "boot/startup_log.hpp"
#include "context/commands.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// The rows that take a word set (settings::key_words) let the help print the fixed words of "key";
// settings_clear and settings_set name the same set, so both show the same words. The context rows
// take kDb and the settings rows kDbPath, which are separate state kinds.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("boot_health", Sync, {}, {}, bind<boot::boot_health>),
    row("boot_log_path", Sync, {}, {}, bind<boot::boot_log_path>),
    row("boot_log_tail", Sync, {}, {u64_opt("lines")}, bind<boot::boot_log_tail>),
    row("get_context", Sync, {kDb}, {text("key")}, bind<context::get_context>),
    row("get_most_recent_entity", Sync, {kDb}, {text_list("allowedTypes")},
        bind<context::get_most_recent_entity>),
    row("get_task_history", Sync, {kDb}, {}, bind<context::get_task_history>),
    row("record_entity", Sync, {kDb},
        {text("entityType"), text("value"), text("taskId"), i64("createdAt")},
        bind<context::record_entity>),
    row("record_task", Sync, {kDb},
        {text("id"), text("rawInput"), text("state"), text("json"), i64("createdAt")},
        bind<context::record_task>),
    row("set_context", Sync, {kDb}, {text("key"), text("value")}, bind<context::set_context>),
    row("settings_clear", Sync, {kDbPath}, {text("key", settings::key_words)}, bind<settings::settings_clear>),
    row("settings_runtime", Sync, {kDbPath}, {}, bind<settings::settings_runtime>),
    row("settings_set", Sync, {kDbPath}, {text("key", settings::key_words), text("value")}, bind<settings::settings_set>),
    // clang-format on
};
// Covers the names in this array only; a clash with another family shows up when build() first
// runs.
static_assert(distinct_names(kRows));

}  // namespace

// First in kFamilies, so these rows open the listing: boot_health is at index 0 of command_rows().
std::span<const command::StoredRow> core_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
