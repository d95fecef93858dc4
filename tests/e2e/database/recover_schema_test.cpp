// Damage to the list of tables (sqlite_schema) in the real binary: a start
// on such a file stops and says what to do; `kyv recover` finds the tables
// in the file's pages, keeps every row whose pages are intact, and tells the
// tables it found by their rows' shape and those that were possibly empty.
// On a healthy file recover changes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/recover.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::run_kyv;
using testing::TempDir;

// Must equal the page size of the database file, because page numbers are turned into byte offsets
// with it: page n starts at (n - 1) * 4096, so page 3 starts at byte 8192.
constexpr std::size_t kListPage = 4096;
constexpr std::int64_t kListMemories = 300;

// What the operator made through Kyv: a setting and a reminder; then a
// while of memories; everything in the file.
void fill_for_list_damage(const TempDir& home) {
    {
        // Kyv itself creates the database and its tables here. The block ends with the process
        // stopped, so the direct connection below has the file to itself.
        KyvProcess kyv(home.path());
        ASSERT_TRUE(kyv.call("settings_set", R"({"key":"update.channel","value":"beta"})")
                        .starts_with("resolved "));
        // A first firing one day ahead (86'400'000 ms = 24 * 60 * 60 * 1000) keeps the reminder
        // from falling due while a test runs.
        const nlohmann::json reminder{{"title", "Water the plants"},
                                      {"rule", "once"},
                                      {"ruleDetail", "2099-01-01"},
                                      {"localTime", "09:00"},
                                      {"tz", "UTC"},
                                      {"firstFireAt", util::now_ms() + 86'400'000}};
        ASSERT_TRUE(kyv.call("schedules_create", reminder.dump()).starts_with("resolved "));
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    auto conn = db::Connection::open(testing::kyv_data_dir(home.path()) / "kyv.db").value();
    testing::seed_memories(conn, "kyv", kListMemories, util::now_ms());
    // Moves all that is in the write-ahead log into kyv.db and cuts the log to nothing. The tests
    // damage kyv.db alone, and SQLite prefers a page's copy in the log to the one in the file, so
    // pages left there would hide the damage.
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const db::Row& row) { return row.int64(0); }));
    conn.close();
}

// Rows per table of this build's schema in the intact file.
std::map<std::string, std::int64_t> rows_per_table(const std::filesystem::path& db_path) {
    auto conn = db::Connection::open(db_path).value();
    std::map<std::string, std::int64_t> counts;
    // Type 'table' leaves out views, virtual tables and their shadow tables. With '!' as the
    // escape, the underscore stands for itself rather than for any one character, so just the
    // names that begin with "sqlite_" are dropped.
    const auto names =
        conn.query_all(
                "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = "
                "'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'",
                [](const db::Row& row) { return row.text(0); })
            .value();
    // A table's name cannot be bound as a parameter, so it is put into the SQL in double quotes.
    for (const std::string& name : names)
        counts[name] = conn.query_one(fmt::format("SELECT count(*) FROM \"{}\"", name),
                                      [](const db::Row& row) { return row.int64(0); })
                           .value();
    conn.close();
    return counts;
}

// Reads the first column as text even when it is a number, so one helper serves both a setting's
// value and a count.
std::string list_query(const std::filesystem::path& db_path, const std::string& sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto value = conn.query_one(sql, [](const db::Row& row) { return row.text(0); }).value();
    conn.close();
    return value;
}

// The setting and every memory fill_for_list_damage made are in the file.
void expect_setting_and_memories(const std::filesystem::path& db_path) {
    EXPECT_EQ(list_query(db_path, "SELECT value FROM app_settings WHERE key = 'update.channel'"),
              "beta");
    // The count comes back as text, hence the comparison with "300" rather than 300.
    EXPECT_EQ(list_query(db_path, "SELECT count(*) FROM agent_memories"),
              std::to_string(kListMemories));
}

// Fills the half-open range [from, to) and leaves the byte at `to` alone; the caller keeps `to`
// within the string's size. A fixed seed gives the same bytes on every run, so a failure can be
// repeated.
void overwrite(std::string& bytes, std::size_t from, std::size_t to, unsigned seed) {
    std::mt19937 random(seed);
    for (std::size_t at = from; at < to; ++at) bytes[at] = static_cast<char>(random());
}

TEST(RecoverSchema, APage1WhoseListOfTablesIsOverwrittenCostsNoRow) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_for_list_damage(home);
    // Counted before the damage, since these numbers are what the report is held to afterwards.
    const auto before = rows_per_table(db_path);
    ASSERT_EQ(before.at("agent_memories"), kListMemories);
    ASSERT_EQ(before.at("task_schedules"), 1);
    std::string bytes = testing::read_file(db_path);
    // The first 100 bytes of an SQLite file are its header, and the root of the list of tables
    // follows on the same page. Starting at 100 keeps the header, so the file still reads as a
    // database with its page size while the list is gone.
    overwrite(bytes, 100, kListPage, 91);
    testing::write_file(db_path, bytes);

    // The start stops, says what it found, where, and what to do.
    const auto start = run_kyv(home.path(), {});
    EXPECT_EQ(start.exit_code, app::kUnreadableDatabaseExitCode) << start.err;
    EXPECT_EQ(start.signal, 0);
    EXPECT_NE(start.err.find(app::unreadable_text({.path = db_path,
                                                   .found = "its list of tables cannot be read",
                                                   .cause = "database disk image is malformed"})),
              std::string::npos)
        << start.err;
    // The refused start must leave the damaged file byte for byte as it was, as recover works from
    // it next. Comparing inside EXPECT_TRUE keeps a failure from printing both files whole.
    EXPECT_TRUE(testing::read_file(db_path) == bytes);

    const auto recovered = run_kyv(home.path(), {"recover"});
    ASSERT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("its list of tables was damaged and was made anew from its pages"),
              std::string::npos)
        << recovered.out;
    for (const auto& [table, rows] : before) {
        // Tables that were empty are not looked for in the report, nor are these three, whatever
        // their counts were.
        if (rows == 0 || table == "agent_memory_unindexed" || table == "schema_migrations" ||
            table == "journal_mark")
            continue;
        // The newline right after "kept" matters: a table that lost rows has its line go on with
        // ", N could not be read" and would not match. The reminder's table must give "
        // task_schedules: 1 row(s) kept".
        EXPECT_NE(recovered.out.find(fmt::format("  {}: {} row(s) kept\n", table, rows)),
                  std::string::npos)
            << table << "\n"
            << recovered.out;
    }
    EXPECT_EQ(recovered.out.find("not in the damaged file"), std::string::npos) << recovered.out;
    EXPECT_EQ(recovered.out.find("not found"), std::string::npos) << recovered.out;
    // The space before the 0 keeps a total such as 10 from matching.
    EXPECT_NE(recovered.out.find(" 0 could not be read.\n"), std::string::npos) << recovered.out;
    EXPECT_TRUE(recovered.out.ends_with(fmt::format(
        "The recovered database is in place of {}: Kyv can start again.\n", db_path.string())))
        << recovered.out;

    // Started only once recover has ended, because recover refuses while Kyv runs in the folder.
    // Health is asked for after the start has settled.
    KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
    EXPECT_EQ(health["healthy"], true) << health.dump();
    EXPECT_EQ(kyv.call_resolved("schedules_list", nlohmann::json::object()).size(), 1u);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    expect_setting_and_memories(db_path);
}

TEST(RecoverSchema, ADamagedLeafOfTheListCostsNoRow) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_for_list_damage(home);
    const auto before = rows_per_table(db_path);
    // The leaf of the list that holds app_settings, and the tables it lists.
    std::string bytes = testing::read_file(db_path);
    // Stays npos until a leaf with the wanted entry turns up, which the assertion after the search
    // checks.
    std::size_t leaf_at = std::string::npos;
    {
        auto conn = db::Connection::open(db_path).value();
        const auto leaves = conn.query_all(
                                    "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema' AND "
                                    "pagetype = 'leaf' ORDER BY pageno",
                                    [](const db::Row& row) { return row.int64(0); })
                                .value();
        conn.close();
        // More than one leaf means the list has outgrown page 1, which then holds only pointers to
        // other pages. The leaf overwritten below is therefore never page 1, and the file's header
        // and the list's other leaves stay readable.
        ASSERT_GT(leaves.size(), 1u);
        for (const std::int64_t page : leaves) {
            // dbstat counts pages from 1, so page 5 starts at 4 * 4096 = 16384. The list stores
            // each table's CREATE statement as plain text, which is why a text search finds its
            // leaf.
            const std::size_t at = static_cast<std::size_t>(page - 1) * kListPage;
            if (std::string_view(bytes).substr(at, kListPage).find("CREATE TABLE app_settings") !=
                std::string_view::npos)
                leaf_at = at;
        }
    }
    ASSERT_NE(leaf_at, std::string::npos);
    std::vector<std::string> with_rows;
    std::vector<std::string> without_rows;
    // The map is walked in order of name, so both lists come out sorted. The joined names expected
    // further down rely on the report using that same order.
    for (const auto& [table, rows] : before) {
        // Made anew by the new file, not copied.
        if (table == "schema_migrations" || table == "agent_memory_unindexed") continue;
        const std::string_view leaf = std::string_view(bytes).substr(leaf_at, kListPage);
        // The name may stand bare or in double quotes in the stored statement, so both forms are
        // tried. The " (" after it keeps a name from matching a longer one that begins with it.
        if (leaf.find(fmt::format("CREATE TABLE {} (", table)) == std::string_view::npos &&
            leaf.find(fmt::format("CREATE TABLE \"{}\" (", table)) == std::string_view::npos)
            continue;
        (rows > 0 ? with_rows : without_rows).push_back(table);
    }
    // Makes sure that the table of the setting is among those whose entries are lost, so the check
    // of the setting at the end does test a table found by its rows.
    ASSERT_NE(std::ranges::find(with_rows, "app_settings"), with_rows.end());
    ASSERT_FALSE(without_rows.empty()) << "no empty table is listed on that leaf";
    // The whole page goes, its own header included; unlike page 1, it has no file header to spare.
    overwrite(bytes, leaf_at, leaf_at + kListPage, 92);
    testing::write_file(db_path, bytes);

    const auto recovered = run_kyv(home.path(), {"recover"});
    ASSERT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
    // The tables with rows are told by their rows and keep every one; the
    // others, whose root pages are among the pages that hold no row and no
    // entry names, are said to have possibly been empty.
    for (const std::string& table : with_rows)
        EXPECT_NE(
            recovered.out.find(fmt::format("  {}: {} row(s) kept\n", table, before.at(table))),
            std::string::npos)
            << table << "\n"
            << recovered.out;
    // The whole joined list up to the newline has to match, so one table too many or too few fails
    // the test.
    EXPECT_NE(recovered.out.find(fmt::format(
                  "  found by the shape of their rows (their entries in the list of tables were "
                  "lost): {}\n",
                  fmt::join(with_rows, ", "))),
              std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find(fmt::format(
                  "  possibly empty (their entries in the list of tables were lost, and as many "
                  "pages that no entry names hold no row): {}\n",
                  fmt::join(without_rows, ", "))),
              std::string::npos)
        << recovered.out;
    EXPECT_EQ(recovered.out.find("not found"), std::string::npos) << recovered.out;
    EXPECT_EQ(recovered.out.find("not in the damaged file"), std::string::npos) << recovered.out;
    EXPECT_TRUE(recovered.out.ends_with(fmt::format(
        "The recovered database is in place of {}: Kyv can start again.\n", db_path.string())))
        << recovered.out;

    // Nothing is said of it at the next start: nothing was lost.
    KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
    EXPECT_EQ(health["healthy"], true) << health.dump();
    // Compared with the count from before the damage, so it holds whether or not the reminder's
    // table was listed on the lost leaf.
    EXPECT_EQ(kyv.call_resolved("schedules_list", nlohmann::json::object()).size(),
              static_cast<std::size_t>(before.at("task_schedules")));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    expect_setting_and_memories(db_path);
}

TEST(RecoverSchema, OnAHealthyFileRecoverSaysSoAndChangesNothing) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    {
        // One start and stop is enough to make a healthy database, and the stop leaves the folder
        // free for recover.
        KyvProcess kyv(home.path());
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    // Takes the name and content of every file whose name starts with "kyv.db". That covers the
    // journal and any "kyv.db.damaged-" copy, so a file added, removed or changed by recover makes
    // the two snapshots differ.
    const auto folder_files = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(db_path.parent_path()))
            if (entry.path().filename().string().starts_with("kyv.db"))
                files[entry.path().filename().string()] = testing::read_file(entry.path());
        return files;
    };
    const auto files = folder_files();
    const auto run = run_kyv(home.path(), {"recover"});
    EXPECT_EQ(run.exit_code, app::kRecoverDone) << run.err;
    // The output is compared whole, so any further line, such as a count of rows, would fail here.
    EXPECT_EQ(run.out, fmt::format("kyv recover: {} is healthy (schema version {}): its check "
                                   "found no damage, so nothing was changed.\n",
                                   db_path.string(), db::migrations::kLatestVersion));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(folder_files() == files);
}

}  // namespace
}  // namespace kyv
