// The command table's rows for the office, in the order command_rows() lists
// them. Binding a row to its body: lib/command_table_rows.hpp.
#include "lib/command_table_rows.hpp"

namespace kyv::lib {
namespace {
using namespace kyv::ipc;
using enum CommandKind;
using enum StateKind;

// Rows that act on stored objects, zones or the theme ask for DbPath; office_kinds and
// office_themes ask for no state and no arguments. An argument made with text_opt, such as zoneId
// in office_object_set_zone, is declared optional, while text, f64 and record arguments are not.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("office_assign_agent", Sync, {DbPath},
        {text("objectId"), text_opt("agentId")},
        unavailable),
    row("office_kinds", Sync, {}, {}, unavailable),
    row("office_layout", Sync, {DbPath}, {}, unavailable),
    row("office_object_add", Sync, {DbPath},
        {record("kind", "ObjectKind"), f64("x"), f64("y")},
        unavailable),
    row("office_object_delete", Sync, {DbPath}, {text("objectId")}, unavailable),
    row("office_object_duplicate", Sync, {DbPath}, {text("objectId")}, unavailable),
    row("office_object_set_zone", Sync, {DbPath},
        {text("objectId"), text_opt("zoneId")},
        unavailable),
    row("office_object_update", Sync, {DbPath},
        {text("objectId"), record("patch", "ObjectPatch")},
        unavailable),
    row("office_reset", Sync, {DbPath}, {}, unavailable),
    row("office_set_theme", Sync, {DbPath}, {text("theme")}, unavailable),
    row("office_themes", Sync, {}, {}, unavailable),
    row("office_zone_add", Sync, {DbPath},
        {text("name"), f64("x"), f64("y"), f64("w"), f64("h")},
        unavailable),
    row("office_zone_delete", Sync, {DbPath}, {text("zoneId")}, unavailable),
    row("office_zone_rename", Sync, {DbPath}, {text("zoneId"), text("name")}, unavailable),
    // clang-format on
};
// Two rows with the same name stop the build here. The check sees this array only, not the rows of
// the other tables.
static_assert(distinct_names(kRows));

}  // namespace

// The span points into kRows, which has static storage, so it stays valid after the call and
// copies no rows.
std::span<const ipc::CommandRow> office_rows() {
    return kRows;
}

}  // namespace kyv::lib
