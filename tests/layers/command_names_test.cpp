// A command's name leads to the folder of its body: the rule of the source
// tree's README ("## Command names") holds for every row of the command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/build_paths.hpp"
#include "fixtures/name_rule.hpp"
#include "fixtures/temp_dir.hpp"
#include "lib/command_table.hpp"

namespace kyv::testing {
namespace {

namespace fs = std::filesystem;

// Each row's name and the first part of its body's namespace, as the family
// files of the command table write them.
struct RowBody {
    std::string name;
    std::string root;
};

std::vector<RowBody> table_rows(const fs::path& src) {
    static const std::regex row_and_body(R"re(row\("([a-z_]+)"[^;]*?bind<([a-z_]+)::)re");
    std::vector<RowBody> rows;
    for (const auto& entry : fs::directory_iterator(src / "lib")) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("command_table_") || !file.ends_with(".cpp")) continue;
        const std::string text = read_file(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), row_and_body), end; it != end; ++it)
            rows.push_back({(*it)[1].str(), (*it)[2].str()});
    }
    return rows;
}

TEST(CommandNames, EveryRowsBodyIsInTheFolderItsNameLeadsTo) {
    const fs::path src = fs::path(source_dir()) / "src";
    const auto rule = read_name_rule(src / "README.md");
    ASSERT_TRUE(rule) << rule.error();
    const auto rows = table_rows(src);
    ASSERT_EQ(rows.size(), lib::command_rows().size());  // every row was read
    for (const RowBody& row : rows) {
        const std::string folder = folder_of(*rule, row.name);
        EXPECT_EQ(row.root, folder) << row.name;
        EXPECT_TRUE(fs::is_directory(src / folder)) << row.name << " leads to " << folder;
    }
    for (const ipc::CommandAlias& alias : lib::command_aliases())
        EXPECT_EQ(folder_of(*rule, alias.name), folder_of(*rule, alias.target)) << alias.name;
}

TEST(CommandNames, TheLongestWholeNameOrFirstWordDecides) {
    TempDir dir;
    write_file(dir / "README.md",
               "## Command names\n\n```\nkyv tasks   agents\nkyv_look    vision\n"
               "get set     context\n```\n");
    const auto rule = read_name_rule(dir / "README.md");
    ASSERT_TRUE(rule) << rule.error();
    struct Case {
        const char* name;
        const char* folder;
    };
    const Case cases[] = {
        {"kyv_say", "agents"},       {"kyv_look", "vision"},     {"kyv_looks", "agents"},
        {"tasks_close", "agents"},   {"set_context", "context"}, {"settings_set", "settings"},
        {"office_layout", "office"}, {"get", "context"},         {"kyvx_say", "kyvx"},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_of(*rule, c.name), c.folder) << c.name;
}

}  // namespace
}  // namespace kyv::testing
