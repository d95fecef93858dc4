// The command table: every command the front end can call, by name.
//
// The rows, each owned by its subsystem's file (command_table_<family>.cpp;
// command_table_rows.hpp says how to bind a row to its body), and one alias,
// `commerce_inventory_list`, which leads to the row of
// `commerce_products_list`. The table is fixed when the program is built.
#pragma once

#include <span>
#include <string_view>

#include "ipc/command_row.hpp"

namespace kyv::lib {

// Every row, grouped by subsystem.
std::span<const ipc::CommandRow> command_rows();
// Every alias.
std::span<const ipc::CommandAlias> command_aliases();

// The row that `name` leads to, or nullptr. The match is byte-for-byte over
// the whole name; it compares only names of the same length and allocates
// nothing.
const ipc::CommandRow* find_command(std::string_view name) noexcept;

}  // namespace kyv::lib
