// The command table's rows for remote access, in the order command_rows() lists
// them. Binding a row to its body: lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"
#include "remote/commands.hpp"
#include "remote/state.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
constexpr StateKind RemoteState = state_kind_of<remote::RemoteState>;
constexpr StateKind CeremonyState = state_kind_of<remote::CeremonyState>;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("remote_devices", Sync, {Db}, {}, bind<remote::commands::remote_devices>),
    row("remote_open_pairing", Sync, {Db, RemoteState, CeremonyState}, {}, bind<remote::commands::remote_open_pairing>),
    row("remote_revoke", Sync, {Db}, {text("deviceId")}, bind<remote::commands::remote_revoke>),
    row("remote_send", Sync, {RemoteState}, {u64("connId"), text("frame")}, bind<remote::commands::remote_send>),
    row("remote_status", Sync, {RemoteState, CeremonyState}, {}, bind<remote::commands::remote_status>),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const ipc::CommandRow> remote_rows() {
    return kRows;
}

}  // namespace kyv::lib
