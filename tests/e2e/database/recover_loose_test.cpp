// `kyv recover` in the real binary on damage above or beside the rows: an
// interior page of a table's b-tree overwritten costs none of the rows on
// the intact leaves below it; a header that names a page size the file does
// not have is told and mended; with every page of the list of tables
// overwritten, the tables are told by their rows, no row goes into a table
// it does not belong to, and a table whose root page is intact is found;
// trees that lead back into themselves (a page met twice, a child that leads
// up, leaves out of order, an index that loops) end their walk, the rest is
// read, and what was not is counted, as on a saved file whose walk once had
// no end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_file.hpp"
#include "db/journal_judgement.hpp"
#include "db/migrations.hpp"
#include "db/recover.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::TempDir;

constexpr std::size_t kLoosePage = 4096;

// A database as a Kyv that ran for a while leaves it: this build's schema,
// the assistant, a setting, a paired phone's device and `memories`
// memories, everything in the file.
void loose_populate(const std::filesystem::path& db_path, std::int64_t memories) {
    std::filesystem::create_directories(db_path.parent_path());
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(db::migrations::bring_up_to_date(conn, db_path));
    ASSERT_TRUE(agents::assistant::ensure_assistant(conn));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO app_settings (key, value, updated_at) VALUES ('update.channel', 'beta', 1)"));
    ASSERT_TRUE(
        conn.execute("INSERT INTO remote_devices (device_id, device_name, salt, token_hash, "
                     "created_at) VALUES ('d1', 'Phone', 'salt', 'hash', 2)"));
    testing::seed_memories(conn, "kyv", memories, util::now_ms());
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const db::Row& row) { return row.int64(0); }));
    conn.close();
}

// `insert`, an INSERT of ?1 rows (1 to ?1 as `n(i)`), run on the file: all in the file.
void add_rows(const std::filesystem::path& db_path, const std::string& insert, int count) {
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) " + insert,
        {count}));
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const db::Row& row) { return row.int64(0); }));
    conn.close();
}

// `count` more memories whose text is 1,400 characters long, two to a page:
// a thousand and more make a b-tree whose root's children are interior pages
// too. All in the file.
void add_long_memories(const std::filesystem::path& db_path, int count) {
    add_rows(db_path,
             "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
             "provenance, visibility, confidence, created_at, updated_at) SELECT 'long' || i, "
             "'kyv', 'EPISODIC', hex(randomblob(700)), 'NORMAL', 'AGENT_OBSERVATION', 'PRIVATE', "
             "0.7, i, i FROM n WHERE i <= ?1",
             count);
}

std::vector<std::int64_t> loose_numbers(const std::filesystem::path& db_path,
                                        const std::string& sql) {
    auto conn = db::Connection::open(db_path).value();
    auto values = conn.query_all(sql, [](const db::Row& row) { return row.int64(0); }).value();
    conn.close();
    return values;
}

// Per table of Kyv's (but the record of migrations, which every file
// writes for itself, and the word index's): how many rows the recovered file
// at `db_path` holds that the intact one at `original` does not (`extra`),
// and how many of the original's it lacks (`missing`), rowids and values
// compared.
struct LooseDiff {
    std::map<std::string, std::int64_t> extra;
    std::map<std::string, std::int64_t> missing;
    bool none() const {
        const auto zero = [](const auto& counts) {
            return std::ranges::all_of(counts, [](const auto& c) { return c.second == 0; });
        };
        return zero(extra) && zero(missing);
    }
};

LooseDiff loose_diff(const std::filesystem::path& db_path, const std::filesystem::path& original) {
    auto conn = db::Connection::open(db_path).value();
    EXPECT_TRUE(conn.execute("ATTACH ?1 AS original", {original.string()}));
    const auto tables =
        conn.query_all(
                "SELECT name FROM pragma_table_list WHERE schema = 'original' AND type = 'table' "
                "AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND name NOT IN ('schema_migrations', "
                "'agent_memory_unindexed')",
                [](const db::Row& row) { return row.text(0); })
            .value();
    const auto count = [&](const std::string& sql) {
        return conn.query_one(sql, [](const db::Row& row) { return row.int64(0); }).value();
    };
    LooseDiff diff;
    for (const std::string& table : tables) {
        diff.extra[table] = count(fmt::format(
            "SELECT count(*) FROM (SELECT rowid, * FROM main.\"{0}\" EXCEPT SELECT rowid, * FROM "
            "original.\"{0}\")",
            table));
        diff.missing[table] = count(fmt::format(
            "SELECT count(*) FROM (SELECT rowid, * FROM original.\"{0}\" EXCEPT SELECT rowid, * "
            "FROM main.\"{0}\")",
            table));
    }
    EXPECT_TRUE(conn.exec_batch("DETACH original"));
    conn.close();
    return diff;
}

// The intact file, kept for comparing as "original.db" in `home`.
std::filesystem::path keep_original(const TempDir& home, const std::string& bytes) {
    const auto original = home.path() / "original.db";
    testing::write_file(original, bytes);
    return original;
}

// Page `page` (from 1) of the file overwritten with bytes of `seed`; of page
// 1 only what follows the file's header.
void overwrite_page(std::string& bytes, std::int64_t page, unsigned seed) {
    std::mt19937 random(seed);
    const std::size_t start = static_cast<std::size_t>(page - 1) * kLoosePage;
    for (std::size_t at = page == 1 ? 100 : start; at < start + kLoosePage; ++at)
        bytes[at] = static_cast<char>(random());
}

TEST(RecoverLoose, AnInteriorPageOverwrittenCostsNoRowOfTheIntactLeavesBelowIt) {
    const struct {
        const char* what;
        std::int64_t memories;
        int long_memories;
        const char* page;  // which of agent_memories' pages, as dbstat finds it
    } cases[] = {
        {"its root page", 300, 0, "path = '/'"},
        {"an interior page below its root", 300, 1200, "pagetype = 'internal' AND path != '/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        loose_populate(db_path, c.memories);
        add_long_memories(db_path, c.long_memories);
        const auto pages = loose_numbers(
            db_path, fmt::format("SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND {} "
                                 "ORDER BY pageno",
                                 c.page));
        ASSERT_FALSE(pages.empty());
        std::string bytes = testing::read_file(db_path);
        const auto original = keep_original(home, bytes);
        overwrite_page(bytes, pages[pages.size() / 2], 103);
        testing::write_file(db_path, bytes);

        const auto recovered = testing::run_kyv(home.path(), {"recover"});
        EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
        EXPECT_NE(recovered.out.find(fmt::format("  agent_memories: {} row(s) kept\n",
                                                 c.memories + c.long_memories)),
                  std::string::npos)
            << recovered.out;
        EXPECT_NE(recovered.out.find(" 0 could not be read.\n"), std::string::npos)
            << recovered.out;
        EXPECT_TRUE(recovered.out.ends_with(fmt::format(
            "The recovered database is in place of {}: Kyv can start again.\n", db_path.string())))
            << recovered.out;
        EXPECT_TRUE(loose_diff(db_path, original).none());
    }
}

// The page size's two bytes of the header changed from 4096 to 8192: the
// report names both sizes in words true whether or not the file's length is
// a multiple of 8192, and every row is read in pages of the size it has.
TEST(RecoverLoose, AHeaderThatNamesAPageSizeTheFileDoesNotHaveIsToldAndMended) {
    for (const bool whole_pages_of_the_named_size : {false, true}) {
        SCOPED_TRACE(whole_pages_of_the_named_size ? "a multiple of 8192" : "no multiple of 8192");
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        loose_populate(db_path, 300);
        std::string bytes = testing::read_file(db_path);
        const auto original = keep_original(home, bytes);
        // A page of nothing past the pages the header counts makes the length
        // one or the other.
        if ((bytes.size() % 8192 == 0) != whole_pages_of_the_named_size)
            bytes.append(kLoosePage, '\0');
        ASSERT_EQ(bytes.substr(16, 2), std::string("\x10\x00", 2));
        bytes[16] = 0x20;
        testing::write_file(db_path, bytes);

        const auto recovered = testing::run_kyv(home.path(), {"recover"});
        EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
        EXPECT_TRUE(recovered.out.starts_with(fmt::format(
            "kyv recover: {} (schema version {}; its header was wrong: it named pages of 8192 "
            "bytes, while its pages are of 4096 bytes, and were read as such)\n",
            db_path.string(), db::migrations::kLatestVersion)))
            << recovered.out;
        EXPECT_TRUE(recovered.out.ends_with("Kyv can start again.\n")) << recovered.out;
        EXPECT_TRUE(loose_diff(db_path, original).none());
    }
}

// `count` tasks, as agents leave them: in the file.
void add_tasks(const std::filesystem::path& db_path, int count) {
    add_rows(db_path,
             "INSERT INTO agent_tasks (task_id, title, creator, assigned_to, state, priority, "
             "created_at) SELECT 'task' || i, 'Task ' || i, 'kyv', 'kyv', 'PENDING', 'NORMAL', i "
             "FROM n",
             count);
}

// Page 1 lost (the file's header with it, or beside a header that names a
// page size the file does not have): the size is told by the other pages,
// and every row goes back into its own table, and no row into another.
TEST(RecoverLoose, WithTheFirstPageLostThePageSizeIsToldByTheOtherPages) {
    enum class Lost { PastTheHeader, Zeroed, Garbled, First512Zeroed };
    const struct {
        const char* what;
        Lost lost;
        int named;  // the page size the header names, 0 for the file's own
    } cases[] = {
        {"8192 named, page 1 overwritten past the header", Lost::PastTheHeader, 8192},
        {"1024 named, page 1 overwritten past the header", Lost::PastTheHeader, 1024},
        {"65536 named, page 1 overwritten past the header", Lost::PastTheHeader, 65536},
        {"page 1 zeroed", Lost::Zeroed, 0},
        {"page 1 garbled", Lost::Garbled, 0},
        {"its first 512 bytes zeroed", Lost::First512Zeroed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        loose_populate(db_path, 300);
        add_tasks(db_path, 12);
        std::string bytes = testing::read_file(db_path);
        const auto original = keep_original(home, bytes);
        switch (c.lost) {
            case Lost::PastTheHeader:
                overwrite_page(bytes, 1, 7);
                bytes[16] = static_cast<char>(c.named == 65536 ? 0 : c.named >> 8);
                bytes[17] = static_cast<char>(c.named == 65536 ? 1 : 0);
                break;
            case Lost::Zeroed:
                bytes.replace(0, kLoosePage, kLoosePage, '\0');
                break;
            case Lost::Garbled: {
                std::mt19937 random(11);
                for (std::size_t at = 0; at < kLoosePage; ++at)
                    bytes[at] = static_cast<char>(random());
                break;
            }
            case Lost::First512Zeroed:
                bytes.replace(0, 512, 512, '\0');
                break;
        }
        testing::write_file(db_path, bytes);

        const auto recovered = testing::run_kyv(home.path(), {"recover"});
        EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
        if (c.named != 0) {
            EXPECT_NE(recovered.out.find(fmt::format(
                          "its header was wrong: it named pages of {} bytes, while its pages are "
                          "of 4096 bytes, and were read as such",
                          c.named)),
                      std::string::npos)
                << recovered.out;
        }
        EXPECT_NE(recovered.out.find("  agent_memories: 300 row(s) kept\n"), std::string::npos)
            << recovered.out;
        EXPECT_NE(recovered.out.find("  agent_tasks: 12 row(s) kept\n"), std::string::npos)
            << recovered.out;
        EXPECT_TRUE(loose_diff(db_path, original).none()) << recovered.out;
    }
}

// The list's page that holds the memories' entry overwritten, and page 1
// zeroed (the free-page list lost with the header), beside a free page that
// still holds an old copy of one of the memories' leaves: the memories are
// found by their rows' shape in one whole tree, which held every row the
// other did, so nothing is lacked and nothing is reported at the next start.
TEST(RecoverLoose, ATableFoundByShapeWhoseOneWholeTreeHeldEveryRowIsWhole) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    loose_populate(db_path, 300);
    const auto list_pages =
        loose_numbers(db_path, "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema'");
    const auto leaves = loose_numbers(
        db_path, "SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND pagetype = 'leaf'");
    ASSERT_GT(leaves.size(), 2u);
    std::string bytes = testing::read_file(db_path);
    const auto original = keep_original(home, bytes);
    const auto page_of = [&bytes](std::int64_t page) {
        return bytes.substr(static_cast<std::size_t>(page - 1) * kLoosePage, kLoosePage);
    };
    // The old copy, where the free page lay: past the pages the header counts.
    bytes += page_of(leaves[leaves.size() / 2]);
    std::size_t entries = 0;
    for (const std::int64_t page : list_pages)
        if (page != 1 && page_of(page).find("CREATE TABLE agent_memories") != std::string::npos) {
            overwrite_page(bytes, page, 5);
            ++entries;
        }
    ASSERT_EQ(entries, 1u);
    bytes.replace(0, kLoosePage, kLoosePage, '\0');
    testing::write_file(db_path, bytes);

    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("  agent_memories: 300 row(s) kept\n"), std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("  found by the shape of their rows (their entries in the list "
                                 "of tables were lost): agent_memories"),
              std::string::npos)
        << recovered.out;
    EXPECT_TRUE(recovered.out.ends_with("Kyv can start again.\n")) << recovered.out;
    EXPECT_TRUE(loose_diff(db_path, original).none());

    testing::KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    EXPECT_EQ(kyv.call_resolved("boot_health", nlohmann::json::object())["healthy"], true);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Every page of the list of tables overwritten, in a file an upgrade rebuilt
// a table of (its old pages, on the free-page list, still hold its rows):
// each tree of rows goes back into the one table it fits, or stays in the
// kept copy when several fit it, and no row goes anywhere else;
// sqlite_sequence's rows are not a table of Kyv's: the rows said to be of a
// table that could not be told are those Kyv's tables miss, and no table of
// SQLite's own is named among theirs; a table whose root page is intact is
// never said to be not found.
TEST(RecoverLoose, WithTheListOfTablesLostEveryRowGoesBackToItsOwnTableOrStaysInTheKeptCopy) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    loose_populate(db_path, 300);
    {
        auto conn = db::Connection::open(db_path).value();
        // A counter in sqlite_sequence.
        ASSERT_TRUE(conn.execute(
            "INSERT INTO entities (entity_type, value, task_id, created_at) VALUES ('a', 'b', "
            "'t', 1)"));
        // The upgrade: the table made anew under its own name, its rows copied.
        const auto sql = conn.query_one("SELECT sql FROM sqlite_schema WHERE name = 'app_settings'",
                                        [](const db::Row& row) { return row.text(0); })
                             .value();
        ASSERT_TRUE(conn.exec_batch(
            fmt::format("BEGIN; ALTER TABLE app_settings RENAME TO app_settings_before; {}; "
                        "INSERT INTO app_settings SELECT * FROM app_settings_before; DROP TABLE "
                        "app_settings_before; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
                        sql)));
        conn.close();
    }
    const auto list_pages =
        loose_numbers(db_path, "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema'");
    std::string bytes = testing::read_file(db_path);
    const auto original = keep_original(home, bytes);
    for (const std::int64_t page : list_pages)
        overwrite_page(bytes, page, static_cast<unsigned>(page));
    testing::write_file(db_path, bytes);

    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    const std::string& out = recovered.out;
    EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << out << recovered.err;
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    const auto untold = [&out](const std::string& table) {
        for (std::size_t at = out.find("  rows whose table could not be told ("); at != std::string::npos;
             at = out.find("  rows whose table could not be told (", at + 1)) {
            const std::string line = out.substr(at, out.find('\n', at) - at);
            if (line.find(" " + table + ",") != std::string::npos ||
                line.find(" " + table + " as well") != std::string::npos)
                return true;
        }
        return false;
    };
    const auto diff = loose_diff(db_path, original);
    for (const auto& [table, extra] : diff.extra) {
        SCOPED_TRACE(table);
        // Nothing that was not the table's own.
        EXPECT_EQ(extra, 0);
        // Every row back, or the table said to be one of those its rows may be of.
        if (diff.missing.at(table) > 0) {
            EXPECT_TRUE(untold(table)) << out;
        }
    }
    EXPECT_EQ(diff.missing.at("agent_memories"), 0);
    EXPECT_EQ(diff.missing.at("agents"), 0);
    EXPECT_EQ(out.find("sqlite_"), std::string::npos) << out;
    std::int64_t missing = 0;
    for (const auto& [table, rows] : diff.missing) missing += rows;
    ASSERT_GT(missing, 0);
    EXPECT_NE(out.find(fmt::format("lacks {} row(s) whose table could not be told", missing)),
              std::string::npos)
        << out;
}

// A journal of another database beside a sound file: the start finds the
// file damaged and says to run `kyv recover`; recover reads the file alone,
// keeps the journal aside with the damaged file and says so, and the next
// start runs on every row the file held.
TEST(RecoverLoose, AJournalOfAnotherDatabaseIsSetAsideAndTheFileRecoveredAlone) {
    TempDir home;
    TempDir other;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    loose_populate(db_path, 300);
    const auto original = keep_original(home, testing::read_file(db_path));
    {
        loose_populate(other.path() / "kyv.db", 50);
        auto conn = db::Connection::open(other.path() / "kyv.db").value();
        // Into its journal alone: no checkpoint now or when it closes.
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(conn.exec_batch("PRAGMA wal_autocheckpoint=0"));
        ASSERT_TRUE(conn.execute("UPDATE agent_memories SET content = content || ' again'"));
        conn.close();
    }
    const std::string journal = testing::read_file(other.path() / "kyv.db-wal");
    ASSERT_FALSE(journal.empty());
    testing::write_file(testing::kyv_data_dir(home.path()) / "kyv.db-wal", journal);

    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("  its journal could not be folded in ("), std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find(fmt::format("  agent_memories: 300 row(s) kept\n")),
              std::string::npos)
        << recovered.out;
    const auto kept = db::recover::kept_copies(db_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(recovered.out.ends_with(fmt::format(
        "lacks whatever its journal held, which may still be in {0}. Kyv can start on it, and "
        "says so at every start until that copy is removed: remove it and its journal {0}-wal "
        "once nothing in them is wanted.\n",
        kept[0].string())))
        << recovered.out;
    EXPECT_TRUE(testing::read_file(kept[0].string() + "-wal") == journal);
    EXPECT_TRUE(loose_diff(db_path, original).none());

    testing::KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kPartlyRecoveredFailureKind);
    EXPECT_TRUE(health["failures"][0]["summary"].get<std::string>().ends_with(fmt::format(
        "This is said at every start until that copy is removed: remove it and its journal {}-wal "
        "once nothing in them is wanted",
        kept[0].string())))
        << health.dump();
    EXPECT_EQ(kyv.call_resolved("agents_list", nlohmann::json::object()).size(), 1u);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// The places in `bytes` of the child pointers of the table or index interior
// page `page` (not page 1), the right-most last.
std::vector<std::size_t> loose_child_places(const std::string& bytes, std::int64_t page) {
    const std::size_t start = static_cast<std::size_t>(page - 1) * kLoosePage;
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data()) + start;
    EXPECT_TRUE(head[0] == 0x05 || head[0] == 0x02) << "page " << page << " is no interior page";
    const std::size_t cells = db::read_be16(head + 3);
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < cells; ++i)
        places.push_back(start + db::read_be16(head + 12 + 2 * i));
    places.push_back(start + 8);
    return places;
}

std::uint32_t loose_page_at(const std::string& bytes, std::size_t at) {
    return db::read_be32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

void set_loose_page_at(std::string& bytes, std::size_t at, std::uint32_t page) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(page >> (24 - 8 * i));
}

// The rows `kyv recover` said it kept of `table` and could not read ("an
// unknown number" read as -1).
std::pair<std::int64_t, std::int64_t> loose_reported(const std::string& out,
                                                     const std::string& table) {
    const std::string head = "  " + table + ": ";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return {-1, -1};
    const std::string line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
    const std::int64_t kept = std::stoll(line);
    const std::size_t comma = line.find(", ");
    if (comma == std::string::npos) return {kept, 0};
    const std::string unread = line.substr(comma + 2);
    if (unread.starts_with("an unknown number")) return {kept, -1};
    return {kept, std::stoll(unread)};
}

// The memories' b-tree in three levels (a root, interior pages, leaves),
// made to lead back into itself at an interior page below its root: every
// walk ends, no row goes in twice or where it does not belong, and each row
// not read is counted as such (exactly, while an index reads whole). A leaf
// no page points to any more is read as a loose tree: nothing is lost.
TEST(RecoverLoose, ATreeThatLeadsBackIntoItselfEndsItsWalkAndWhatItHidIsCounted) {
    enum class Loop { LeafTwice, OwnPage, Root, Fanned, Swapped, IndexesToo };
    const struct {
        const char* what;
        Loop loop;
        bool whole;  // every row back
    } cases[] = {
        {"a child that leads to the leaf before it", Loop::LeafTwice, true},
        {"every child but the first two and the last leads to its own page", Loop::OwnPage, true},
        {"a child that leads up to the root", Loop::Root, true},
        // 300^4 visits of one leaf: a walk that trusts the tree never ends.
        {"three leaves made copies of their interior page, each page's every child the next, "
         "the last's a leaf",
         Loop::Fanned, false},
        {"two children swapped: leaves out of rowid order", Loop::Swapped, false},
        {"a leaf overwritten, and every index's interior pages lead to themselves",
         Loop::IndexesToo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        loose_populate(db_path, 300);
        add_long_memories(db_path, 1200);
        const auto root = loose_numbers(
            db_path, "SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND path = '/'");
        const auto interior = loose_numbers(
            db_path, "SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND pagetype = "
                     "'internal' AND path != '/' ORDER BY path");
        const auto index_interior = loose_numbers(
            db_path, "SELECT pageno FROM dbstat WHERE name IN (SELECT name FROM sqlite_schema "
                     "WHERE type = 'index' AND tbl_name = 'agent_memories') AND pagetype = "
                     "'internal'");
        ASSERT_EQ(root.size(), 1u);
        ASSERT_FALSE(interior.empty());
        std::string bytes = testing::read_file(db_path);
        const auto original = keep_original(home, bytes);
        const std::int64_t page = interior.front();
        const auto places = loose_child_places(bytes, page);
        ASSERT_GT(places.size(), 4u);
        const std::size_t k = places.size() / 2;
        switch (c.loop) {
            case Loop::LeafTwice:
                set_loose_page_at(bytes, places[k], loose_page_at(bytes, places[k - 1]));
                break;
            case Loop::OwnPage:
                for (std::size_t i = 2; i + 1 < places.size(); ++i)
                    set_loose_page_at(bytes, places[i], static_cast<std::uint32_t>(page));
                break;
            case Loop::Root:
                set_loose_page_at(bytes, places[k], static_cast<std::uint32_t>(root.front()));
                break;
            case Loop::Fanned: {
                std::vector<std::uint32_t> chain{static_cast<std::uint32_t>(page)};
                for (const std::size_t i : {k - 2, k, k + 2}) {
                    const std::uint32_t leaf = loose_page_at(bytes, places[i]);
                    bytes.replace(static_cast<std::size_t>(leaf - 1) * kLoosePage, kLoosePage,
                                  bytes, static_cast<std::size_t>(page - 1) * kLoosePage,
                                  kLoosePage);
                    chain.push_back(leaf);
                }
                chain.push_back(loose_page_at(bytes, places[0]));
                for (std::size_t link = 0; link + 1 < chain.size(); ++link)
                    for (const std::size_t place : loose_child_places(bytes, chain[link]))
                        set_loose_page_at(bytes, place, chain[link + 1]);
                break;
            }
            case Loop::Swapped: {
                const std::uint32_t left = loose_page_at(bytes, places[k]);
                set_loose_page_at(bytes, places[k], loose_page_at(bytes, places[k + 1]));
                set_loose_page_at(bytes, places[k + 1], left);
                break;
            }
            case Loop::IndexesToo:
                ASSERT_FALSE(index_interior.empty());
                overwrite_page(bytes, loose_page_at(bytes, places[k]), 17);
                for (const std::int64_t index_page : index_interior) {
                    const auto index_places = loose_child_places(bytes, index_page);
                    for (std::size_t i = 1; i < index_places.size(); ++i)
                        set_loose_page_at(bytes, index_places[i],
                                          static_cast<std::uint32_t>(index_page));
                }
                break;
        }
        testing::write_file(db_path, bytes);

        const auto recovered = testing::run_kyv(home.path(), {"recover"});  // ends, or throws
        const auto diff = loose_diff(db_path, original);
        for (const auto& [table, extra] : diff.extra) EXPECT_EQ(extra, 0) << table;
        const auto [kept, unread] = loose_reported(recovered.out, "agent_memories");
        EXPECT_EQ(kept, 1500 - diff.missing.at("agent_memories")) << recovered.out;
        if (c.whole) {
            EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
            EXPECT_TRUE(diff.none()) << recovered.out;
            continue;
        }
        EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
        EXPECT_GT(diff.missing.at("agent_memories"), 0);
        if (c.loop == Loop::IndexesToo)
            EXPECT_EQ(unread, -1) << recovered.out;  // no index reads whole
        else
            EXPECT_EQ(unread, diff.missing.at("agent_memories")) << recovered.out;
    }
}

// A database that a journal of other pages was folded into, saved when its
// recovery walked the memories' tree without end (it gives its 131 rows again
// and again). Beside the file, that journal is not its own (its marks lie on
// another page), and `kyv recover` leaves it out; folded in by another
// program, the walk of the damaged file ends (run_kyv waits 30 s at most),
// keeps each row once, counts the rows the memories' index holds that the
// tree hid, and says what the new file lacks.
TEST(RecoverLoose, TheSavedFileWhoseWalkHadNoEndIsRecoveredInPart) {
    const auto unpack = [](const std::filesystem::path& data_dir) {
        std::filesystem::create_directories(data_dir);
        const auto saved =
            std::filesystem::path(testing::source_dir()) / "tests/fixtures/databases/recover-loop";
        for (const std::string name : {"kyv.db", "kyv.db-wal"}) {
            const auto unpacked =
                testing::run_program({"gzip", "-dc", (saved / (name + ".gz")).string()});
            ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
            testing::write_file(data_dir / name, unpacked.out);
        }
    };
    {
        TempDir beside;
        unpack(testing::kyv_data_dir(beside.path()));
        const auto left_out = testing::run_kyv(beside.path(), {"recover"});
        EXPECT_EQ(left_out.exit_code, app::kRecoverPartial) << left_out.out << left_out.err;
        EXPECT_NE(left_out.out.find(
                      fmt::format("  its journal could not be folded in ({}", db::kLaidOutAnew)),
                  std::string::npos)
            << left_out.out;
    }
    TempDir home;
    const auto data_dir = testing::kyv_data_dir(home.path());
    unpack(data_dir);
    {
        // As an earlier build folded it: each frame's page written into the
        // file, in the journal's order, and the journal gone.
        const std::string journal = testing::read_file(data_dir / "kyv.db-wal");
        std::string file = testing::read_file(data_dir / "kyv.db");
        const auto* bytes = reinterpret_cast<const unsigned char*>(journal.data());
        const std::size_t page = db::read_be32(bytes + 8);
        const std::size_t frame = db::kWalFrameHeaderBytes + page;
        // The frames SQLite replays: up to the last that ends a transaction
        // of the journal's own salts.
        const auto replayed = db::read_journal(data_dir / "kyv.db-wal").value().value();
        const std::size_t end = db::kWalHeaderBytes + replayed.frames * frame;
        for (std::size_t at = db::kWalHeaderBytes; at < end; at += frame) {
            const std::size_t offset = (db::read_be32(bytes + at) - 1) * page;
            if (file.size() < offset + page) file.resize(offset + page, '\0');
            file.replace(offset, page, journal, at + db::kWalFrameHeaderBytes, page);
        }
        // The file as long as the last transaction says it is.
        file.resize(db::read_be32(bytes + end - frame + 4) * page);
        testing::write_file(data_dir / "kyv.db", file);
        std::filesystem::remove(data_dir / "kyv.db-wal");
    }
    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    const std::string& out = recovered.out;
    EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << out << recovered.err;
    EXPECT_NE(out.find("  agent_memories: 131 row(s) kept, 199 could not be read\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("132 row(s) kept, 199 could not be read, and 8 table(s) were not found.\n"),
              std::string::npos)
        << out;
    const auto kept = db::recover::kept_copies(data_dir / "kyv.db");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(out.ends_with(fmt::format(
        "lacks the tables that were not found (agent_identity, app_settings, mobile_pairings, "
        "mobile_security_events, mobile_seen_requests, mobile_sessions, notifications, "
        "task_schedules) and 199 row(s) that could not be read, which may still be in {}. Kyv "
        "can start on it, and says so at every start until that copy is removed: remove it once "
        "nothing in it is wanted.\n",
        kept[0].string())))
        << out;
    EXPECT_EQ(loose_numbers(data_dir / "kyv.db",
                            "SELECT count(DISTINCT rowid) - count(*) FROM agent_memories"),
              std::vector<std::int64_t>{0});
}

}  // namespace
}  // namespace kyv
