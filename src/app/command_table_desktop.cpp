// The command table's rows for the desktop shell: hotkeys, overlay and updates,
// in the order command_rows() lists them. Binding a row to its body:
// app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"
#include "hotkeys/commands.hpp"
#include "hotkeys/registrar.hpp"
#include "overlay/commands.hpp"
#include "update/commands.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;
constexpr StateKind kOverlayState = state_kind_of<overlay::OverlayState>;

constexpr CommandRow kRows[] = {
    // clang-format off
    // A registration pass may wait on the X display.
    on_pool(row("hotkeys_clear", Sync, {kApp, kDbPath}, {},
        bind<hotkeys::commands::hotkeys_clear>)),
    row("hotkeys_list", Sync, {kDbPath}, {}, bind<hotkeys::commands::hotkeys_list>),
    on_pool(row("hotkeys_set", Sync, {kApp, kDbPath},
        {record_list("bindings", "HotkeyBindingInput")},
        bind<hotkeys::commands::hotkeys_set>)),
    row("hotkeys_status", Sync, {kApp}, {}, bind<hotkeys::registrar::last_outcomes>),
    row("overlay_mode", Sync, {kOverlayState}, {}, bind<overlay::commands::overlay_mode>),
    row("overlay_set_mode", Sync, {kApp, kOverlayState},
        {record("mode", "OverlayMode"), boolean("operatorInitiated")},
        bind<overlay::commands::overlay_set_mode>),
    row("update_check", Async, {kApp, kDbPath}, {boolean("force")},
        bind<update::commands::update_check>),
    row("update_install", Async, {kApp, kDbPath}, {boolean("operatorAsked")},
        bind<update::commands::update_install>),
    // It waits up to 5 s for the new program to tell its version.
    on_pool(row("update_restart", Sync, {kApp}, {}, bind<update::commands::update_restart>)),
    row("update_set_auto_check", Sync, {kDbPath}, {boolean("enabled")},
        bind<update::commands::update_set_auto_check>),
    row("update_set_channel", Sync, {kDbPath}, {text("channel", update::commands::channel_words)},
        bind<update::commands::update_set_channel>),
    row("update_state", Sync, {kDbPath}, {}, bind<update::commands::update_state>),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const command::StoredRow> desktop_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
