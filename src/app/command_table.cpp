// The command table's lookup over the rows the family files own
// (command_table_<family>.cpp; command_table_rows.hpp says how to bind a row
// to its body). A command's body is found from its name: its row, in its
// family's file, names the function.
//
// On first use the families' rows (as stored) are gathered into one array, in
// family order, and every name (row or alias) is sorted by length, then bytes, with
// the start of each length, so that a lookup compares only the names of the
// call's length. The sizes come from the rows themselves. A table that is not
// whole (an alias without its row, a name used twice) stops the program
// there: the tests reach it at once, so such a table does not ship.
#include "app/command_table.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "app/command_table_rows.hpp"
#include "util/panic.hpp"

namespace kyv::app {
using namespace kyv::command;
namespace {

constexpr std::span<const StoredRow> (*kFamilies[])() = {
    core_rows,  models_rows, identity_rows, agents_rows, perception_rows, schedules_rows,
    tools_rows, office_rows, remote_rows,   mobile_rows, desktop_rows,
};

constexpr std::array<CommandAlias, 1> kAliases{{
    {"commerce_inventory_list", "commerce_products_list"},
}};

struct NameEntry {
    std::string_view name;
    const CommandRow* row = nullptr;
};

struct Table {
    std::vector<CommandRow> rows;
    std::vector<NameEntry> entries;                      // by length, then bytes
    std::array<std::size_t, kMaxNameBytes + 2> first{};  // first[n]: first entry of length n
};

Table build() {
    Table table;
    // One allocation of the final size: the rows are large, and every page
    // a growing copy touched would be paid at the first call.
    std::size_t count = 0;
    for (const auto family : kFamilies) count += family().size();
    table.rows.reserve(count);
    table.entries.reserve(count + kAliases.size());
    for (const auto family : kFamilies)
        for (const StoredRow& row : family()) table.rows.push_back(row.row());
    // The rows stay where they are from here on: the entries point at them.
    for (const CommandRow& row : table.rows) table.entries.push_back({row.name, &row});
    for (const CommandAlias& alias : kAliases) {
        const auto target =
            std::find_if(table.rows.begin(), table.rows.end(),
                         [&](const CommandRow& r) { return r.name == alias.target; });
        if (target == table.rows.end())
            util::panic(fmt::format("the alias {} names no row", alias.name));
        table.entries.push_back({alias.name, &*target});
    }
    std::sort(
        table.entries.begin(), table.entries.end(), [](const NameEntry& a, const NameEntry& b) {
            return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
        });
    const std::size_t n = table.entries.size();
    for (std::size_t i = 1; i < n; ++i) {
        if (table.entries[i].name == table.entries[i - 1].name)
            util::panic(fmt::format("the command name {} appears twice", table.entries[i].name));
    }
    std::size_t at = 0;
    for (std::size_t len = 0; len < table.first.size(); ++len) {
        while (at < n && table.entries[at].name.size() < len) ++at;
        table.first[len] = at;
    }
    return table;
}

const Table& table() {
    static const Table table = build();
    return table;
}

}  // namespace

std::span<const CommandRow> command_rows() {
    return table().rows;
}

std::span<const CommandAlias> command_aliases() {
    return kAliases;
}

const CommandRow* find_command(std::string_view name) noexcept {
    const std::size_t len = name.size();
    if (len < kMinNameBytes || len > kMaxNameBytes) return nullptr;
    const Table& t = table();
    for (std::size_t i = t.first[len]; i < t.first[len + 1]; ++i) {
        if (t.entries[i].name == name) return t.entries[i].row;
    }
    return nullptr;
}

}  // namespace kyv::app
