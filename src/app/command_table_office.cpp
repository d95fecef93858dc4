// The command table's rows for the office, in the order command_rows() lists
// them. Binding a row to its body: app/command_table_rows.hpp.
#include "app/command_table_rows.hpp"
#include "office/catalogue.hpp"
#include "office/commands.hpp"

namespace kyv::app {
namespace {
using namespace kyv::command;
using enum CommandKind;

// record names a type whose shape the help explains, either members or words, so ObjectKind and
// ObjectPatch are passed the same way. Coordinates and sizes are f64 and required: office_zone_add
// is listed with "name: text, x: f64, y: f64, w: f64, h: f64". In office_assign_agent and
// office_object_set_zone only the second id may be left out, so the object must be named in each
// call.
constexpr CommandRow kRows[] = {
    // clang-format off
    row("office_assign_agent", Sync, {kDbPath},
        {text("objectId"), text_opt("agentId")},
        bind<office::office_assign_agent>),
    row("office_kinds", Sync, {}, {}, bind<office::office_kinds>),
    row("office_layout", Sync, {kDbPath}, {}, bind<office::office_layout>),
    row("office_object_add", Sync, {kDbPath},
        {record("kind", "ObjectKind"), f64("x"), f64("y")},
        bind<office::office_object_add>),
    row("office_object_delete", Sync, {kDbPath}, {text("objectId")},
        bind<office::office_object_delete>),
    row("office_object_duplicate", Sync, {kDbPath}, {text("objectId")},
        bind<office::office_object_duplicate>),
    row("office_object_set_zone", Sync, {kDbPath},
        {text("objectId"), text_opt("zoneId")},
        bind<office::office_object_set_zone>),
    row("office_object_update", Sync, {kDbPath},
        {text("objectId"), record("patch", "ObjectPatch")},
        bind<office::office_object_update>),
    row("office_reset", Sync, {kDbPath}, {}, bind<office::office_reset>),
    row("office_set_theme", Sync, {kDbPath}, {text("theme", office::catalogue::theme_words)}, bind<office::office_set_theme>),
    row("office_themes", Sync, {}, {}, bind<office::office_themes>),
    row("office_zone_add", Sync, {kDbPath},
        {text("name"), f64("x"), f64("y"), f64("w"), f64("h")},
        bind<office::office_zone_add>),
    row("office_zone_delete", Sync, {kDbPath}, {text("zoneId")},
        bind<office::office_zone_delete>),
    row("office_zone_rename", Sync, {kDbPath}, {text("zoneId"), text("name")},
        bind<office::office_zone_rename>),
    // clang-format on
};
// Needs kRows to be constexpr, since the condition is worked out by the compiler.
static_assert(distinct_names(kRows));

}  // namespace

// The signature has to match the element type of kFamilies, a pointer to a function that takes
// nothing and returns this span.
std::span<const command::StoredRow> office_rows() {
    return command::stored_rows<kRows>;
}

}  // namespace kyv::app
