// The mark of the file's generation, read where Kyv reads it: from a page of
// a real SQLite file as Kyv's writer left it (every value as written, on
// pages of every size; other pages and pages cut short hold none), from a
// real journal (the marks of its committed transactions only), and from the
// file alone.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/file_format.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::read_int;

using MarkPage = std::vector<unsigned char>;

// The values a generation takes in each way SQLite stores an integer: its
// serial type in the row's record.
struct MarkValue {
    std::int64_t value;
    std::uint64_t serial_type;
};
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr MarkValue kMarkValues[] = {
    {0, 8},
    {1, 9},
    {2, 1},
    {-1, 1},
    {127, 1},
    {-128, 1},
    {128, 2},
    {-129, 2},
    {-32768, 2},
    {32767, 2},
    {32768, 3},
    {-8388608, 3},
    {8388607, 3},
    {-8388609, 4},
    {2147483647, 4},
    {-2147483648LL, 4},
    {2147483648LL, 5},
    {-1099511627776LL, 5},  // -2^40, its top bit set
    {140737488355327LL, 5},
    {-140737488355328LL, 5},
    {140737488355328LL, 6},
    {-140737488355329LL, 6},
    {-81985529216486896LL, 6},  // its top bit set
    {kInt64Max, 6},
    {kInt64Min, 6},
    {1, 9},
};

// The root page of journal_mark on `conn`'s file.
std::int64_t journal_mark_root(Connection& conn) {
    return conn
        .query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'journal_mark'", read_int)
        .value();
}

// Page `number` of the file at `path`, as the file holds it now (cut short
// where the file ends).
MarkPage page_of_file(const std::filesystem::path& path, std::int64_t number,
                      std::uint32_t page_size) {
    const std::string bytes = kyv::testing::read_file(path);
    const auto from = std::min(bytes.size(), static_cast<std::size_t>(number - 1) * page_size);
    const std::string page = bytes.substr(from, page_size);
    return MarkPage(page.begin(), page.end());
}

// The serial type of the generation's column in the record of the page's
// first cell (a cell of one-byte varints: payload, rowid, header, types).
std::uint64_t generation_serial_type(const MarkPage& page) {
    const std::size_t cell = (std::size_t{page.at(8)} << 8) | page.at(9);
    return page.at(cell + 2 + 1 + 3);
}

// A file of pages of `page_size` holding the row, written as Kyv writes it;
// rollback journal, so that each commit is in the file at once.
void make_marked_file(Connection& conn, std::uint32_t page_size) {
    ASSERT_TRUE(conn.exec_batch(fmt::format("PRAGMA page_size = {}", page_size)));
    ASSERT_TRUE(ensure_journal_mark(conn));
    ASSERT_EQ(conn.query_one("PRAGMA page_size", read_int).value(), page_size);
}

JournalMark stored_journal_mark(Connection& conn) {
    return conn
        .query_one("SELECT generation, follows FROM journal_mark WHERE id = 1",
                   [](const Row& row) {
                       return JournalMark{.generation = row.int64(0), .follows = row.int64(1)};
                   })
        .value();
}

TEST(JournalMarkPage, EveryValueKyvWritesReadsAsWrittenOnPagesOfEverySize) {
    for (const std::uint32_t page_size : {512U, 4096U, 65536U}) {
        SCOPED_TRACE(page_size);
        kyv::testing::TempDb db;
        auto conn = db.connect();
        make_marked_file(conn, page_size);
        const std::int64_t root = journal_mark_root(conn);
        // The first row: a new generation following none.
        JournalMark written = stored_journal_mark(conn);
        EXPECT_EQ(written.follows, kNoGeneration);
        EXPECT_EQ(marks_in_page(page_of_file(db.path(), root, page_size)),
                  std::vector<JournalMark>{written});
        for (const auto& [value, serial_type] : kMarkValues) {
            SCOPED_TRACE(value);
            ASSERT_TRUE(mark_journal(conn.raw(), value));
            const JournalMark expected{.generation = value, .follows = written.generation};
            ASSERT_EQ(stored_journal_mark(conn), expected);
            const MarkPage page = page_of_file(db.path(), root, page_size);
            ASSERT_EQ(page.size(), page_size);
            EXPECT_EQ(generation_serial_type(page), serial_type);
            EXPECT_EQ(marks_in_page(page), std::vector<JournalMark>{expected});
            written = expected;
        }
    }
}

TEST(JournalMarkPage, NoOtherPageAndNoPageCutShortHoldsAMark) {
    kyv::testing::TempDb db;
    auto conn = db.connect();
    make_marked_file(conn, 4096);
    ASSERT_TRUE(mark_journal(conn.raw(), 77));
    // Tables shaped like the row but for one value, one of other columns,
    // and an index holding the row's values.
    ASSERT_TRUE(conn.exec_batch(
        "CREATE TABLE later_version (id INTEGER PRIMARY KEY, kind TEXT, version INTEGER, "
        "generation INTEGER, follows INTEGER);"
        "INSERT INTO later_version VALUES (1, 'kyv journal mark', 2, 77, 5);"
        "CREATE TABLE other_kind (id INTEGER PRIMARY KEY, kind TEXT, version INTEGER, "
        "generation INTEGER, follows INTEGER);"
        "INSERT INTO other_kind VALUES (1, 'kyv journal marK', 1, 77, 5);"
        "CREATE TABLE notes (n INTEGER, text TEXT);"
        "INSERT INTO notes VALUES (1, 'kyv journal mark'), (77, 'x');"
        "CREATE INDEX journal_mark_values ON journal_mark (kind, version, generation, follows);"));
    const auto root_of = [&](std::string_view name) {
        return conn
            .query_one("SELECT rootpage FROM sqlite_schema WHERE name = ?1", {name}, read_int)
            .value();
    };
    const auto page = [&](std::string_view name) {
        return page_of_file(db.path(), root_of(name), 4096);
    };
    const MarkPage marked = page("journal_mark");
    ASSERT_EQ(marks_in_page(marked),
              (std::vector<JournalMark>{{77, stored_journal_mark(conn).follows}}));
    ASSERT_EQ(page("journal_mark_values").at(0), 0x0A);  // an index's leaf
    const std::size_t cell = (std::size_t{marked[8]} << 8) | marked[9];
    const struct {
        const char* page;
        MarkPage bytes;
    } cases[] = {
        {"a row of a later version", page("later_version")},
        {"a row of another kind", page("other_kind")},
        {"another table's rows", page("notes")},
        {"an index of the row's values", page("journal_mark_values")},
        {"the file's first page", page_of_file(db.path(), 1, 4096)},
        {"the page without its last byte", MarkPage(marked.begin(), marked.end() - 1)},
        {"the page cut inside the row", MarkPage(marked.begin(), marked.begin() + cell + 20)},
        {"the page cut at its cell", MarkPage(marked.begin(), marked.begin() + cell)},
        {"the page's header alone", MarkPage(marked.begin(), marked.begin() + 8)},
        {"the page's header cut", MarkPage(marked.begin(), marked.begin() + 7)},
        {"no bytes", MarkPage()},
        {"zeros", MarkPage(4096, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(marks_in_page(c.bytes), std::vector<JournalMark>());
    }
}

// A WAL file of pages of 4096 bytes whose journal is never checkpointed into
// it: `conn` writes it.
struct MarkJournal {
    kyv::testing::TempDb db;
    Connection conn = db.connect();

    MarkJournal() {
        make_marked_file(conn, 4096);
        EXPECT_EQ(
            conn.query_one("PRAGMA journal_mode = WAL", [](const Row& row) { return row.text(0); }),
            "wal");
        EXPECT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        EXPECT_TRUE(conn.exec_batch("CREATE TABLE notes (n INTEGER, text TEXT)"));
    }
    // The journal as it is now, copied (what a copy of the folder holds).
    std::string journal() const { return kyv::testing::read_file(db.path().string() + "-wal"); }
    // What read_journal reads from `bytes` as a journal.
    JournalContents read(const std::string& bytes) const {
        const auto path = db.dir() / "copy-wal";
        kyv::testing::write_file(path, bytes);
        auto read = read_journal(path);
        EXPECT_TRUE(read);
        EXPECT_TRUE(read && *read);
        return read && *read ? **read : JournalContents{};
    }
    void note(int n) {
        EXPECT_TRUE(conn.execute("INSERT INTO notes VALUES (?1, ?2)", {n, std::string(3000, 'n')}));
    }
};

// The marks in every frame of the journal `bytes` of pages of 4096 bytes,
// committed or not, in the order of the frames.
std::vector<JournalMark> marks_of_every_frame(const std::string& bytes) {
    std::vector<JournalMark> marks;
    const std::size_t frame = kWalFrameHeaderBytes + 4096;
    for (std::size_t at = kWalHeaderBytes; at + frame <= bytes.size(); at += frame) {
        const auto* page =
            reinterpret_cast<const unsigned char*>(bytes.data()) + at + kWalFrameHeaderBytes;
        for (const JournalMark& mark : marks_in_page(std::span(page, 4096))) marks.push_back(mark);
    }
    return marks;
}

TEST(JournalMarkJournal, HoldsTheMarksOfItsCommittedTransactionsEachOnce) {
    MarkJournal wal;
    const JournalMark first = stored_journal_mark(wal.conn);
    ASSERT_TRUE(mark_journal(wal.conn.raw(), 11));
    wal.note(1);
    ASSERT_TRUE(mark_journal(wal.conn.raw(), -22));
    // A transaction that writes the row again as it was, and one that marks
    // and is rolled back.
    {
        auto tx = wal.conn.transaction().value();
        ASSERT_TRUE(mark_journal(wal.conn.raw(), 33));
        ASSERT_TRUE(wal.conn.execute("UPDATE journal_mark SET generation = -22, follows = 11"));
        wal.note(2);
        ASSERT_TRUE(tx.commit());
    }
    {
        auto tx = wal.conn.transaction().value();
        ASSERT_TRUE(mark_journal(wal.conn.raw(), 44));
    }
    ASSERT_EQ(stored_journal_mark(wal.conn), (JournalMark{-22, 11}));
    // The file alone knows none of them: nothing is checkpointed into it.
    EXPECT_EQ(file_generation(wal.db.path()).generation, first.generation);

    // The row as the last mark left it is in two transactions' frames.
    const std::string journal = wal.journal();
    ASSERT_EQ(marks_of_every_frame(journal),
              (std::vector<JournalMark>{{11, first.generation}, {-22, 11}, {-22, 11}}));
    const JournalContents read = wal.read(journal);
    // Each on the page it lies on: the table's only one.
    const auto root = static_cast<std::uint32_t>(journal_mark_root(wal.conn));
    EXPECT_EQ(read.marks,
              (std::vector<MarkInJournal>{{{11, first.generation}, root}, {{-22, 11}, root}}));
    EXPECT_EQ(read.id.page, 4096U);
    EXPECT_EQ(read.commits, 5U);
}

// The journal with its last transaction's commit frame cut short or changed:
// the marks of the transactions before it, none of its own.
TEST(JournalMarkJournal, ATransactionWhoseCommitIsTornGivesNoMark) {
    MarkJournal wal;
    const JournalMark first = stored_journal_mark(wal.conn);
    ASSERT_TRUE(mark_journal(wal.conn.raw(), 11));
    const std::string before = wal.journal();
    const JournalContents read_before = wal.read(before);
    {
        // The row's page, and the notes' pages after it (the frames go in
        // the order of their pages): the commit frame is a note's.
        auto tx = wal.conn.transaction().value();
        ASSERT_TRUE(mark_journal(wal.conn.raw(), 22));
        wal.note(1);
        wal.note(2);
        ASSERT_TRUE(tx.commit());
    }
    const std::string after = wal.journal();
    const JournalContents whole = wal.read(after);
    const auto root = static_cast<std::uint32_t>(journal_mark_root(wal.conn));
    ASSERT_EQ(whole.marks,
              (std::vector<MarkInJournal>{{{11, first.generation}, root}, {{22, 11}, root}}));
    ASSERT_EQ(whole.commits, read_before.commits + 1);
    const std::size_t frame = kWalFrameHeaderBytes + 4096;
    ASSERT_GE(whole.frames, read_before.frames + 2);
    ASSERT_EQ(after.size(), kWalHeaderBytes + whole.frames * frame);
    // Among the torn transaction's frames before its commit frame, whole,
    // is the row's page.
    bool row_whole = false;
    for (std::size_t f = read_before.frames; f + 1 < whole.frames; ++f)
        row_whole |= read_be32(reinterpret_cast<const unsigned char*>(after.data()) +
                               kWalHeaderBytes + f * frame) == root;
    ASSERT_TRUE(row_whole);

    std::string changed = after;
    changed[after.size() - 100] = static_cast<char>(changed[after.size() - 100] ^ 0x01);
    const struct {
        const char* journal;
        std::string bytes;
    } torn[] = {
        {"its last byte cut off", after.substr(0, after.size() - 1)},
        {"its commit frame's header alone", after.substr(0, after.size() - 4096)},
        {"a byte of its commit frame changed", changed},
    };
    for (const auto& t : torn) {
        SCOPED_TRACE(t.journal);
        const JournalContents read = wal.read(t.bytes);
        EXPECT_EQ(read.marks, (std::vector<MarkInJournal>{{{11, first.generation}, root}}));
        EXPECT_EQ(read.commits, read_before.commits);
        EXPECT_EQ(read.frames, read_before.frames);
    }
}

TEST(JournalMarkFile, TheFileAloneNamesItsGeneration) {
    using Kind = FileGeneration::Kind;
    kyv::testing::TempDir dir;
    // Held: marked in a folder whose name SQLite's URIs would read otherwise.
    const auto held = dir / "held %41?x#y" / "kyv.db";
    std::filesystem::create_directories(held.parent_path());
    {
        auto conn = Connection::open(held).value();
        make_marked_file(conn, 4096);
        ASSERT_TRUE(mark_journal(conn.raw(), kInt64Min));
    }
    // Held with a journal beside it that names a later generation.
    const auto with_journal = dir / "with_journal.db";
    {
        auto conn = Connection::open(with_journal).value();
        make_marked_file(conn, 4096);
        ASSERT_TRUE(mark_journal(conn.raw(), 5));
        ASSERT_EQ(
            conn.query_one("PRAGMA journal_mode = WAL", [](const Row& row) { return row.text(0); }),
            "wal");
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(mark_journal(conn.raw(), 6));
    }
    ASSERT_GT(std::filesystem::file_size(with_journal.string() + "-wal"), 0U);
    // NoMark: tables but no row of this version, or no table journal_mark.
    const auto no_mark = dir / "no_mark.db";
    const auto later_version = dir / "later_version.db";
    {
        auto conn = Connection::open(no_mark).value();
        ASSERT_TRUE(
            conn.exec_batch("CREATE TABLE notes (n INTEGER); INSERT INTO notes VALUES (1)"));
        auto later = Connection::open(later_version).value();
        make_marked_file(later, 4096);
        ASSERT_TRUE(later.exec_batch("UPDATE journal_mark SET version = 2"));
    }
    // NoTable: an empty file, and a file of no table.
    const auto empty = dir / "empty.db";
    kyv::testing::write_file(empty, "");
    const auto no_table = dir / "no_table.db";
    {
        auto conn = Connection::open(no_table).value();
        ASSERT_TRUE(conn.exec_batch("PRAGMA user_version = 3"));
    }
    // A file that is not there holds no table, and is not made by a look.
    const auto missing = dir / "missing.db";
    // Unreadable: bytes that are no database, and a file whose row's page is
    // damaged.
    const auto garbage = dir / "garbage.db";
    kyv::testing::write_file(garbage, std::string(8192, 'g'));
    const auto damaged = dir / "damaged.db";
    std::int64_t damaged_root = 0;
    {
        auto conn = Connection::open(damaged).value();
        make_marked_file(conn, 4096);
        damaged_root = journal_mark_root(conn);
    }
    kyv::testing::overwrite_keeping_times(damaged, (damaged_root - 1) * 4096,
                                          std::string(4096, '\x7f'));

    const struct {
        std::filesystem::path file;
        Kind kind;
        std::int64_t generation;
    } cases[] = {
        {held, Kind::Held, kInt64Min},
        {with_journal, Kind::Held, 5},
        {no_mark, Kind::NoMark, kNoGeneration},
        {later_version, Kind::NoMark, kNoGeneration},
        {empty, Kind::NoTable, kNoGeneration},
        {no_table, Kind::NoTable, kNoGeneration},
        {missing, Kind::NoTable, kNoGeneration},
        {garbage, Kind::Unreadable, kNoGeneration},
        {damaged, Kind::Unreadable, kNoGeneration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const bool there = std::filesystem::exists(c.file);
        const std::string file_before = kyv::testing::read_file(c.file);
        const std::string journal_before = kyv::testing::read_file(c.file.string() + "-wal");
        const FileGeneration found = file_generation(c.file);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.generation, c.generation);
        // Read alone: nothing written, nothing made beside it.
        EXPECT_EQ(std::filesystem::exists(c.file), there);
        EXPECT_EQ(kyv::testing::read_file(c.file), file_before);
        EXPECT_EQ(kyv::testing::read_file(c.file.string() + "-wal"), journal_before);
        EXPECT_FALSE(std::filesystem::exists(c.file.string() + "-shm") && c.file != with_journal);
        EXPECT_FALSE(std::filesystem::exists(c.file.string() + "-journal"));
    }
}

}  // namespace
}  // namespace kyv::db
