// The command table's files keep their rows as stored rows: each one must
// give back the row it was made of, field by field, whatever its width.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/stored_row.hpp"
#include "db/db.hpp"

namespace kyv::command {
namespace {

void bare() {}
std::uint64_t counted(std::optional<std::uint64_t> lines) {
    return lines.value_or(0);
}
// The first three parameters are states and the last two are arguments, in the same order as the
// state list and the argument list of its row below.
std::string with_state(shell::AppHandle, const DbPath&, db::Db&, std::string name,
                       std::vector<std::string> tags) {
    return name + std::to_string(tags.size());
}
// Takes arguments of twelve different kinds, which fills a row: the check at the end finds `l` at
// index kMaxArgs - 1.
int widest(std::string, std::optional<std::string>, bool, std::optional<bool>, std::uint32_t,
           std::optional<std::uint32_t>, std::uint64_t, std::optional<std::uint64_t>, std::int64_t,
           std::optional<std::int64_t>, double, nlohmann::json) {
    return 0;
}
int after_widest(const DbPath&, std::int64_t at) {
    return static_cast<int>(at);
}

// The rows range from no states and no arguments to a full argument list. A narrow row follows the
// widest, so a stored row that took its place or length from its neighbour would show up there.
constexpr CommandRow kRows[] = {
    row("test_bare", CommandKind::Sync, {}, {}, bind<bare>),
    row("test_counted", CommandKind::Async, {}, {u64_opt("lines")}, bind<counted>),
    on_pool(row("test_with_state", CommandKind::Sync,
                {state_kind_of<shell::AppHandle>, state_kind_of<DbPath>, state_kind_of<db::Db>},
                {text("name"), text_list("tags")}, bind<with_state>)),
    row("test_widest", CommandKind::Sync, {},
        {text("a"), text_opt("b"), boolean("c"), boolean_opt("d"), u32("e"), u32_opt("f"), u64("g"),
         u64_opt("h"), i64("i"), i64_opt("j"), f64("k"), object("l")},
        bind<widest>),
    row("test_after_widest", CommandKind::Sync, {state_kind_of<DbPath>}, {i64("at")},
        bind<after_widest>),
};

// A stored row keeps no room for what it does not have.
static_assert(sizeof(StoredRow) * 8 < sizeof(CommandRow));

TEST(StoredRows, GiveBackEachRowAsWritten) {
    // The table is a template argument here, so it has to be constexpr and have static storage.
    const auto& stored = stored_rows<kRows>;
    ASSERT_EQ(stored.size(), std::size(kRows));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const CommandRow& want = kRows[i];
        // row() builds a full CommandRow from the stored form, and that is compared with the one
        // in kRows.
        const CommandRow got = stored[i].row();
        SCOPED_TRACE(std::string(want.name));
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.runs_on, want.runs_on);
        ASSERT_EQ(got.state_count, want.state_count);
        // Runs over the full width, not up to `state_count`, so the slots a row does not use must
        // also come back equal to those of the original; the argument loop below does the same.
        for (std::size_t s = 0; s < kMaxState; ++s) EXPECT_EQ(got.state[s], want.state[s]) << s;
        ASSERT_EQ(got.arg_count, want.arg_count);
        for (std::size_t a = 0; a < kMaxArgs; ++a) {
            EXPECT_EQ(got.args[a].key, want.args[a].key) << a;
            EXPECT_EQ(got.args[a].type, want.args[a].type) << a;
            EXPECT_EQ(got.args[a].record, want.args[a].record) << a;
            EXPECT_EQ(got.args[a].shape, want.args[a].shape) << a;
        }
        EXPECT_EQ(got.run, want.run);
        EXPECT_EQ(got.probe, want.probe);
    }
    // The rows' own order and what sets them apart survive.
    EXPECT_EQ(stored[1].row().kind, CommandKind::Async);
    EXPECT_EQ(stored[2].row().runs_on, RunsOn::Pool);
    EXPECT_EQ(stored[3].row().args[kMaxArgs - 1].key, "l");
    EXPECT_EQ(stored[4].row().args[0].key, "at");
}

}  // namespace
}  // namespace kyv::command
