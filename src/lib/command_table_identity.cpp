// The command table's rows for agent identity, in the order command_rows()
// lists them. Binding a row to its body: lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

#include "identity/commands.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("identity_apply_profile", Sync, {IdentityDbPath},
        {text("agentId"), text("profileId")},
        bind<identity::commands::identity_apply_profile>),
    row("identity_get", Sync, {IdentityDbPath}, {text("agentId")},
        bind<identity::commands::identity_get>),
    row("identity_preview", Sync, {IdentityDbPath},
        {text("agentId"), object("identity")},
        bind<identity::commands::identity_preview>),
    row("identity_profiles", Sync, {}, {}, bind<identity::commands::identity_profiles>),
    row("identity_set", Sync, {IdentityDbPath},
        {text("agentId"), object("identity")},
        bind<identity::commands::identity_set>),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const ipc::CommandRow> identity_rows() {
    return kRows;
}

}  // namespace kyv::lib
