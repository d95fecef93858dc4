// The command table's rows for remote access, in the order command_rows() lists
// them. Binding a row to its body: app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"
#include "remote/commands.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/state.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;
// Each alias is named once here so that the state lists below stay short and agree with each
// other.
constexpr StateKind kRemoteState = state_kind_of<remote::RemoteState>;
// Needed by remote_open_pairing and remote_status, which both take it together with the remote
// state.
constexpr StateKind kCeremonyState = state_kind_of<remote::CeremonyState>;
constexpr StateKind kPhones = state_kind_of<remote::phone::Answerer>;

// connId is a u64, not a text id like deviceId, and "from" may be left out of
// remote_exchange_text. These rows take kDb where the mobile rows take kDbPath, so a state list
// cannot be copied between the two files unchanged.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("remote_devices", Sync, {kDb}, {}, bind<remote::commands::remote_devices>),
    row("remote_exchange_text", Sync, {kPhones}, {text("deviceId"), text("requestId"), u64_opt("from")},
        bind<remote::commands::remote_exchange_text>),
    row("remote_exchanges", Sync, {kPhones}, {}, bind<remote::commands::remote_exchanges>),
    row("remote_open_pairing", Sync, {kDb, kRemoteState, kCeremonyState}, {}, bind<remote::commands::remote_open_pairing>),
    row("remote_revoke", Sync, {kDb, kRemoteState, kPhones}, {text("deviceId")}, bind<remote::commands::remote_revoke>),
    row("remote_send", Sync, {kRemoteState}, {u64("connId"), text("frame")}, bind<remote::commands::remote_send>),
    row("remote_status", Sync, {kRemoteState, kCeremonyState}, {}, bind<remote::commands::remote_status>),
    // clang-format on
};
// Compares the rows of this array with each other, not with the mobile family.
static_assert(distinct_names(kRows));

}  // namespace

std::span<const command::StoredRow> remote_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
