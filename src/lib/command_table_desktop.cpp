// The command table's rows for the desktop shell: hotkeys, overlay and updates,
// in the order command_rows() lists them. Binding a row to its body:
// lib/command_table_rows.hpp.
#include "hotkeys/commands.hpp"
#include "hotkeys/registrar.hpp"
#include "lib/command_table_rows.hpp"
#include "overlay/commands.hpp"
#include "update/commands.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
// Derives the state kind from the overlay's own type at compile time, so the rows below can list
// it beside `App` and `DbPath`. The constant shares the type's name without a clash because the
// type is always written `overlay::OverlayState` here.
constexpr StateKind OverlayState = state_kind_of<overlay::OverlayState>;

// A command's name need not match its function: `hotkeys_status` is bound to `last_outcomes` in
// the registrar. Only `update_check` and `update_install` are `Async`.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("hotkeys_clear", Sync, {App, DbPath}, {}, bind<hotkeys::commands::hotkeys_clear>),
    row("hotkeys_list", Sync, {DbPath}, {}, bind<hotkeys::commands::hotkeys_list>),
    row("hotkeys_set", Sync, {App, DbPath},
        {record_list("bindings", "HotkeyBindingInput")},
        bind<hotkeys::commands::hotkeys_set>),
    row("hotkeys_status", Sync, {App}, {}, bind<hotkeys::registrar::last_outcomes>),
    row("overlay_mode", Sync, {OverlayState}, {}, bind<overlay::commands::overlay_mode>),
    row("overlay_set_mode", Sync, {App, OverlayState},
        {record("mode", "OverlayMode"), boolean("operatorInitiated")},
        bind<overlay::commands::overlay_set_mode>),
    row("update_check", Async, {App, DbPath}, {boolean("force")},
        bind<update::commands::update_check>),
    row("update_install", Async, {App, DbPath}, {boolean("operatorAsked")},
        bind<update::commands::update_install>),
    row("update_restart", Sync, {App}, {}, bind<update::commands::update_restart>),
    row("update_set_auto_check", Sync, {DbPath}, {boolean("enabled")},
        bind<update::commands::update_set_auto_check>),
    row("update_set_channel", Sync, {DbPath}, {text("channel")},
        bind<update::commands::update_set_channel>),
    row("update_state", Sync, {DbPath}, {}, bind<update::commands::update_state>),
    // clang-format on
};
// Covers this array only; a second `update_state` row, say, would fail the build.
static_assert(distinct_names(kRows));

}  // namespace

// Has external linkage, unlike `kRows`, so the table can be assembled in another file.
std::span<const ipc::CommandRow> desktop_rows() {
    // A view of static storage, valid for the whole run.
    return kRows;
}

}  // namespace kyv::lib
