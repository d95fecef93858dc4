// The command table's rows, one file per subsystem: command_table_<family>.cpp
// owns its rows as data (name, kind, state, arguments, body) and hands them to
// the lookup (command_table.cpp) through `<family>_rows()`. Each file compiles
// only its own bodies' wrappers, so binding a row rebuilds its family's file
// alone. command/command_row.hpp explains the row and its wrapper;
// command/command_args.hpp what each argument type accepts.
//
// A synchronous command whose body may wait long (it talks to the network,
// runs a child process, works through files or runs due workflows) has its
// row wrapped in `on_pool(...)`: it runs on the blocking pool, so that it
// never freezes the other commands; its reply does not change.
//
// Adding a command (each module does this for its own rows):
//  1. In the module, write the body as a plain function whose parameters are
//     the row's state, in order, then the row's arguments, in order:
//       kApp -> shell::AppHandle            kDbPath -> const command::DbPath&
//       kDb -> db::Db&                      kIdentityDbPath -> const command::IdentityDbPath&
//       a module's own state -> that type, e.g. schedule::ScheduleRunner&
//           (command/managed_state.hpp says how a type becomes managed state)
//       text -> std::string                 text? -> std::optional<std::string>
//       bool -> bool                        u32 -> std::uint32_t
//       u64 -> std::uint64_t                i64 -> std::int64_t
//       f64 -> double                       list of text -> std::vector<std::string>
//       object -> nlohmann::json            (any type with `?`: std::optional of it)
//       record("k", "Name") -> the module's type Name, with
//           `Result<Name> parse_arg(std::type_identity<Name>, const nlohmann::json&)`
//           and `const command::ArgShape& arg_shape(std::type_identity<Name>)`,
//           what the help says of it (command/arg_shape.hpp)
//       record_list("k", "Name") -> std::vector<Name>
//       text("k", words) -> std::string, for a text of fixed words; `words`
//           is the module's `const command::ArgShape& f()` made from the
//           array its body reads the word with
//     It returns a value, or Result<T> whose error text is the rejection as is,
//     or void / Result<void> for a null reply. A record brings its
//     `to_json(nlohmann::ordered_json&, const T&)`.
//       e.g. Result<OfficeZone> office::office_zone_add(const command::DbPath& db,
//                std::string name, double x, double y, double w, double h);
//  2. In the family's file (command_table_office.cpp for office_zone_add),
//     include the module's header and add the row, in name order, with
//     `bind<office::office_zone_add>` as its body. A module's own state gets
//     its word for the state column at the top of the family's file
//     (`constexpr StateKind ScheduleRunner = state_kind_of<schedule::ScheduleRunner>;`).
//  3. Build: a body whose parameters do not match its row fails to compile
//     ("the body's argument types differ from the row's"), so the row stays
//     the one description of the command. Nothing counts the rows by hand.
//
// Checked when the table is built: each row against its body and the names
// of one family among themselves (at compile time); every name of the whole
// table against all others (when the lookup is first used).
#pragma once

#include <span>
#include <string_view>

#include "command/stored_row.hpp"

namespace kyv::app {

// The state column's words for the state the layers below the modules own.
inline constexpr command::StateKind kApp = command::state_kind_of<shell::AppHandle>;
inline constexpr command::StateKind kDbPath = command::state_kind_of<command::DbPath>;
inline constexpr command::StateKind kDb = command::state_kind_of<db::Db>;
inline constexpr command::StateKind kIdentityDbPath =
    command::state_kind_of<command::IdentityDbPath>;

// Each family's rows, in the order command_rows() lists the families, as
// stored (command::stored_rows of the file's kRows).
std::span<const command::StoredRow> core_rows();        // boot, context, settings
std::span<const command::StoredRow> models_rows();      // models, reasoning, setup
std::span<const command::StoredRow> identity_rows();    // agent identity
std::span<const command::StoredRow> agents_rows();      // conversation, agents, teams
std::span<const command::StoredRow> perception_rows();  // perception
std::span<const command::StoredRow> schedules_rows();   // schedules, inbox, workflows
std::span<const command::StoredRow> tools_rows();       // tools and commerce
std::span<const command::StoredRow> office_rows();      // office
std::span<const command::StoredRow> remote_rows();      // remote access
std::span<const command::StoredRow> mobile_rows();      // mobile gateway
std::span<const command::StoredRow> desktop_rows();     // desktop shell

// True when no two rows share a name; fails to compile (as a constant
// expression) otherwise.
consteval bool distinct_names(std::span<const command::CommandRow> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (rows[i].name == rows[j].name) throw "a command name appears twice";
        }
    }
    return true;
}

}  // namespace kyv::app
