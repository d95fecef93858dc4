// Which commits of Kyv's carry the mark of the file's generation: the one
// that begins a journal (it starts over after a checkpoint copied it all,
// another program's included, or it is empty), and the first Kyv commits
// into a journal that holds no mark of its own (one another program
// began), whatever form the write takes; none else, and none for a write
// that changes nothing. The journal beside the file, read as a start reads
// it, is the oracle.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "db/own_journal.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::TempDir;

// Statements run by another program: a handle of its own, which Kyv does
// not watch.
void another_program(const std::filesystem::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close_v2(raw);
}

// The journal beside the file: its committed transactions and the marks
// they hold.
db::JournalContents own_journal_now(const std::filesystem::path& path) {
    const auto journal = db::read_journal(path.string() + "-wal");
    if (!journal || !*journal) return {};
    return **journal;
}

struct MarkCase {
    const char* what;
    // What happens to the journal after Kyv's first note, before the write.
    const char* before;
    // Kyv's write, on its connection.
    std::function<void(db::Connection&)> write;
    std::uint64_t commits;  // in the journal after the write (its salts')
    std::size_t marks;      // the marks they hold
};

void note(db::Connection& conn) {
    ASSERT_TRUE(conn.execute("INSERT INTO notes (body) VALUES ('a note')"));
}

TEST(OwnJournalMarks, TheCommitThatBeginsAJournalOrFindsItUnmarkedCarriesTheMark) {
    const MarkCase cases[] = {
        {"a note into a journal another program's checkpoint truncated",
         "PRAGMA wal_checkpoint(TRUNCATE)", note, 1, 1},
        {"a note into a journal another program's checkpoint lets start over",
         "PRAGMA wal_checkpoint(PASSIVE)", note, 1, 1},
        {"a note after another program's restart", "PRAGMA wal_checkpoint(RESTART)", note, 1, 1},
        {"a note after another program began the journal",
         "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO notes (body) VALUES ('theirs')", note, 2,
         1},
        {"a batch", "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) {
             ASSERT_TRUE(conn.exec_batch("INSERT INTO notes (body) VALUES ('one'); "
                                         "INSERT INTO notes (body) VALUES ('two')"));
         },
         2, 1},
        {"a transaction", "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) {
             ASSERT_TRUE(db::write_atomically(conn, [&]() -> Result<void> {
                 TRY(conn.execute("INSERT INTO notes (body) VALUES ('one')"));
                 TRY(conn.execute("INSERT INTO notes (body) VALUES ('two')"));
                 return {};
             }));
         },
         1, 1},
        {"a transaction whose mark went with a rollback to a savepoint (marked right after it)",
         "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) {
             ASSERT_TRUE(db::write_atomically(conn, [&]() -> Result<void> {
                 TRY(conn.exec_batch("SAVEPOINT first"));
                 TRY(conn.execute("INSERT INTO notes (body) VALUES ('undone')"));
                 TRY(conn.exec_batch("ROLLBACK TO first; RELEASE first"));
                 TRY(conn.execute("INSERT INTO notes (body) VALUES ('kept')"));
                 return {};
             }));
         },
         // The row's page goes with the commit as the rollback left it (the
         // row as the file holds it), then the mark.
         2, 2},
        {"a schema change outside a transaction (marked right after it)",
         "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) { ASSERT_TRUE(conn.exec_batch("CREATE TABLE more (x)")); }, 2,
         1},
        // The controls.
        {"a second note into Kyv's marked journal", "", note, 2, 1},
        {"a write that changes nothing", "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) {
             ASSERT_TRUE(conn.execute("UPDATE notes SET body = 'none' WHERE 0"));
         },
         0, 0},
        {"a command of a virtual table that counts as a change and changes nothing",
         "PRAGMA wal_checkpoint(TRUNCATE)",
         [](db::Connection& conn) {
             ASSERT_TRUE(conn.execute("INSERT INTO words (words) VALUES ('integrity-check')"));
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.path() / "kyv.db";
        db::keep_own_journal(path);
        // Kyv's connection stays open throughout, as Kyv's own does.
        auto conn = db::Connection::open(path).value();
        ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE notes (body TEXT); "
                                    "CREATE VIRTUAL TABLE words USING fts5(word)"));
        ASSERT_TRUE(db::ensure_journal_mark(conn));
        db::own_journal_marked(path);
        another_program(path, "PRAGMA wal_checkpoint(TRUNCATE)");
        // Kyv's first note of the run begins the journal with its mark.
        note(conn);
        ASSERT_EQ(own_journal_now(path).commits, 1u);
        ASSERT_EQ(own_journal_now(path).marks.size(), 1u);
        if (*c.before != '\0') another_program(path, c.before);
        c.write(conn);
        const auto journal = own_journal_now(path);
        EXPECT_EQ(journal.commits, c.commits);
        EXPECT_EQ(journal.marks.size(), c.marks);
        conn.close();
    }
}

std::uintmax_t own_journal_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path.string() + "-wal", ec);
    return ec ? 0 : bytes;
}

// A read another program holds keeps the journal from starting over, so it
// grows and is never cut under the read; once the read ends, Kyv's next
// checkpoint copies it all in, and the commit that begins it anew cuts it
// back to its usual size, with Kyv's mark at its head.
TEST(OwnJournalSize, AJournalAReadHeldGrowsUnderItAndShrinksOnceItEnds) {
    TempDir dir;
    const auto path = dir.path() / "kyv.db";
    db::keep_own_journal(path);
    auto conn = db::Connection::open(path).value();
    ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE notes (body TEXT)"));
    ASSERT_TRUE(db::ensure_journal_mark(conn));
    db::own_journal_marked(path);
    // Fifty pages of notes a commit.
    int notes = 0;
    const auto write = [&] {
        ASSERT_TRUE(db::write_atomically(conn, [&]() -> Result<void> {
            for (int i = 0; i < 50; ++i, ++notes)
                TRY(conn.execute("INSERT INTO notes (body) VALUES (?1)",
                                 {std::string(4000, static_cast<char>('a' + i % 26))}));
            return {};
        }));
    };

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The control: while the read is held the journal only grows, past
    // its usual size.
    std::uintmax_t held = own_journal_bytes(path);
    for (int commit = 0; commit < 80; ++commit) {
        write();
        const auto now = own_journal_bytes(path);
        ASSERT_GE(now, held) << "commit " << commit;
        held = now;
    }
    EXPECT_GT(held, 3u * db::kUsualJournalBytes);
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(reader);

    for (int commit = 0; commit < 10 && own_journal_bytes(path) > db::kUsualJournalBytes; ++commit)
        write();
    EXPECT_LE(own_journal_bytes(path), static_cast<std::uintmax_t>(db::kUsualJournalBytes));
    const auto journal = own_journal_now(path);
    EXPECT_GE(journal.commits, 1u);
    EXPECT_EQ(journal.marks.size(), 1u);
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM notes",
                             [](const db::Row& row) { return row.int64(0); })
                  .value(),
              notes);
    // What the file's connections are set to keeps them warm for reuse.
    conn.close();
    const std::uint64_t opened = db::connections_opened();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db::Connection::open(path));
    EXPECT_EQ(db::connections_opened(), opened + 1);
}

}  // namespace
}  // namespace kyv
