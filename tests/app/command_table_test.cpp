// The command table: its names and kinds, and the exact-match lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/command_table.hpp"

namespace kyv::app {
using namespace kyv::command;
namespace {

// Every name the front end can call, with the kind of the command it leads to.
std::map<std::string, CommandKind> all_names() {
    std::map<std::string, CommandKind> names;
    // emplace keeps the first entry and ignores a later one with the same name, so a duplicate
    // leaves the map smaller than the two tables together.
    for (const CommandRow& row : command_rows()) names.emplace(row.name, row.kind);
    for (const CommandAlias& alias : command_aliases()) {
        // An alias has no kind of its own here and takes that of its target, which must therefore
        // name a row that the lookup finds.
        names.emplace(alias.name, find_command(alias.target)->kind);
    }
    return names;
}

TEST(CommandTable, NoNameIsUsedTwiceAndSixteenCommandsAreAsynchronous) {
    const auto names = all_names();
    // Equal sizes mean that no emplace was dropped: a name used by two rows, by two aliases, or by
    // a row and an alias would make the map one short.
    EXPECT_EQ(names.size(), command_rows().size() + command_aliases().size());
    std::set<std::string> async;
    for (const auto& [name, kind] : names) {
        if (kind == CommandKind::Async) async.insert(name);
    }
    // Both sides are sets, so the order of the table does not matter, but a command that changes
    // kind in either direction breaks the equality.
    const std::set<std::string> expected{"kyv_say",
                                         "kyv_say_streaming",
                                         "kyv_look",
                                         "agents_think",
                                         "agents_team_status",
                                         "reasoning_generate",
                                         "reasoning_models",
                                         "reasoning_status",
                                         "setup_readiness",
                                         "setup_start_runtime",
                                         "speech_status",
                                         "speech_transcribe",
                                         "update_check",
                                         "update_install",
                                         "vision_status",
                                         "workflows_run"};
    EXPECT_EQ(async, expected);
}

TEST(CommandTable, EveryNameFindsItsOwnRow) {
    for (const CommandRow& row : command_rows()) {
        // Addresses are compared, not contents: the lookup has to return the table's own element,
        // not a copy or another row with equal fields.
        EXPECT_EQ(find_command(row.name), &row) << row.name;
    }
}

TEST(CommandTable, MatchesWholeNamesByteForByteOnly) {
    struct Case {
        std::string name;
        bool found;
    };
    // The misses vary one property at a time: letter case, padding, separator, length. The string
    // with an embedded NUL is 8 bytes long, so a comparison that stopped at the NUL would wrongly
    // find kyv_say.
    const std::vector<Case> cases{
        {"kyv_say", true},                        // shortest
        {"schedules_create_for_workflow", true},  // longest
        {"Kyv_say", false},
        {"KYV_SAY", false},
        {"kyv_say ", false},
        {" kyv_say", false},
        {"kyv_sa", false},
        {"kyv-say", false},
        {"kyv_say_streaming\n", false},
        {"", false},
        {std::string("kyv_say\0", 8), false},
        {std::string(26, 'a'), false},
        {"schedules_create_for_workflow_", false},  // 30 bytes
        {"schedules_create_for_workflo", false},    // 28 bytes
        {std::string(4096, 'k'), false},
    };
    for (const Case& c : cases) {
        const CommandRow* row = find_command(c.name);
        EXPECT_EQ(row != nullptr, c.found) << '"' << c.name << '"';
        if (row != nullptr) {
            EXPECT_EQ(row->name, c.name);
        }
    }
}

TEST(CommandTable, InventoryListAndProductsListAreOneCommand) {
    const CommandRow* inventory = find_command("commerce_inventory_list");
    ASSERT_NE(inventory, nullptr);
    // The same pointer from both names shows that one is an alias of the other's row, so the two
    // cannot drift apart.
    EXPECT_EQ(inventory, find_command("commerce_products_list"));
    EXPECT_EQ(inventory->arg_count, 0u);
    EXPECT_EQ(inventory->state_count, 0u);
}

}  // namespace
}  // namespace kyv::app
