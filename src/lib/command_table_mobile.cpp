// The command table's rows for the mobile gateway, in the order command_rows()
// lists them. Binding a row to its body: lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
using enum StateKind;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("mobile_devices", Sync, {DbPath}, {}, unavailable),
    on_pool(row("mobile_diagnose", Sync, {App, DbPath, RemoteState},
                {text_opt("address"), boolean_opt("includePairing")},
                unavailable)),
    row("mobile_grant", Sync, {DbPath},
        {text("deviceId"), text("capability"), i64_opt("ttlMs")},
        unavailable),
    row("mobile_open_pairing", Sync, {App, DbPath, RemoteState}, {}, unavailable),
    row("mobile_protocol_info", Sync, {}, {}, unavailable),
    row("mobile_revoke_capability", Sync, {DbPath},
        {text("deviceId"), text("capability")},
        unavailable),
    row("mobile_revoke_device", Sync, {DbPath}, {text("deviceId")}, unavailable),
    row("mobile_security_events", Sync, {DbPath},
        {text_opt("deviceId"), u64_opt("limit")},
        unavailable),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const ipc::CommandRow> mobile_rows() {
    return kRows;
}

}  // namespace kyv::lib
