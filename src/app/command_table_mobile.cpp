// The command table's rows for the mobile gateway, in the order command_rows()
// lists them. Binding a row to its body: app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"
#include "mobile/capability.hpp"
#include "mobile/commands.hpp"
#include "mobile/diagnostics.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/state.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;
// The kind is derived from the state's type, so this constant and the one of the same name among
// the remote rows mean the same state.
constexpr StateKind kRemoteState = state_kind_of<remote::RemoteState>;
// Used by mobile_revoke_device alone, which needs the phone answerer besides the database path and
// the remote state.
constexpr StateKind kPhones = state_kind_of<remote::phone::Answerer>;

// mobile_grant and mobile_revoke_capability share one word set, so the help shows the same
// capabilities for both. Leaving out ttlMs is allowed, and what that means is up to the body.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("mobile_devices", Sync, {kDbPath}, {}, bind<mobile::commands::mobile_devices>),
    on_pool(row("mobile_diagnose", Sync, {kApp, kDbPath, kRemoteState},
                {text_opt("address"), boolean_opt("includePairing")},
                bind<mobile::diagnostics::mobile_diagnose>)),
    row("mobile_grant", Sync, {kDbPath},
        {text("deviceId"), text("capability", mobile::capability::capability_words), i64_opt("ttlMs")},
        bind<mobile::commands::mobile_grant>),
    row("mobile_open_pairing", Sync, {kApp, kDbPath, kRemoteState}, {}, bind<mobile::commands::mobile_open_pairing>),
    row("mobile_protocol_info", Sync, {}, {}, bind<mobile::commands::mobile_protocol_info>),
    row("mobile_revoke_capability", Sync, {kDbPath},
        {text("deviceId"), text("capability", mobile::capability::capability_words)},
        bind<mobile::commands::mobile_revoke_capability>),
    row("mobile_revoke_device", Sync, {kDbPath, kRemoteState, kPhones}, {text("deviceId")}, bind<mobile::commands::mobile_revoke_device>),
    row("mobile_security_events", Sync, {kDbPath},
        {text_opt("deviceId"), u64_opt("limit")},
        bind<mobile::commands::mobile_security_events>),
    // clang-format on
};
// Evaluated while compiling, so a repeated name here never gets as far as the panic in build().
static_assert(distinct_names(kRows));

}  // namespace

// Without its entry in kFamilies, find_command() would return nullptr for these names.
std::span<const command::StoredRow> mobile_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
