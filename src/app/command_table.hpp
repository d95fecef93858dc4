// The command table: every command the front end can call, by name.
//
// The rows, each owned by its subsystem's file (command_table_<family>.cpp;
// command_table_rows.hpp says how to bind a row to its body), and one alias,
// `commerce_inventory_list`, which leads to the row of
// `commerce_products_list`. The table is fixed when the program is built.
#pragma once

#include <span>
#include <string_view>

#include "command/command_row.hpp"

namespace kyv::app {

// Every row, grouped by subsystem.
std::span<const command::CommandRow> command_rows();
// Every alias.
std::span<const command::CommandAlias> command_aliases();

// The row that `name` leads to, or nullptr. The match is byte-for-byte over
// the whole name; it compares only names of the same length and allocates
// nothing.
const command::CommandRow* find_command(std::string_view name) noexcept;

}  // namespace kyv::app
