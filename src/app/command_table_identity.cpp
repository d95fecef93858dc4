// The command table's rows for agent identity, in the order command_rows()
// lists them. Binding a row to its body: app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"

#include "identity/commands.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

constexpr CommandRow kRows[] = {
    // clang-format off
    row("identity_apply_profile", Sync, {kIdentityDbPath},
        {text("agentId"), text("profileId")},
        bind<identity::commands::identity_apply_profile>),
    row("identity_get", Sync, {kIdentityDbPath}, {text("agentId")},
        bind<identity::commands::identity_get>),
    row("identity_preview", Sync, {kIdentityDbPath},
        {text("agentId"), record("identity", "IdentityDocument")},
        bind<identity::commands::identity_preview>),
    row("identity_profiles", Sync, {}, {}, bind<identity::commands::identity_profiles>),
    row("identity_set", Sync, {kIdentityDbPath},
        {text("agentId"), record("identity", "IdentityDocument")},
        bind<identity::commands::identity_set>),
    // clang-format on
};
static_assert(distinct_names(kRows));

}  // namespace

std::span<const command::StoredRow> identity_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
