// The command table's rows for remote access, in the order command_rows() lists
// them. Binding a row to its body: lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
using enum StateKind;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("remote_devices", Sync, {Db}, {}, unavailable),
    row("remote_open_pairing", Sync, {Db, RemoteState, CeremonyState}, {}, unavailable),
    row("remote_revoke", Sync, {Db}, {text("deviceId")}, unavailable),
    row("remote_send", Sync, {RemoteState}, {u64("connId"), text("frame")}, unavailable),
    row("remote_status", Sync, {RemoteState, CeremonyState}, {}, unavailable),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const ipc::CommandRow> remote_rows() {
    return kRows;
}

}  // namespace kyv::lib
