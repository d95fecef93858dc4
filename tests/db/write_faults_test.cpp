// The list of files whose writes are refused, as every connection notes it:
// a file the machine refuses a write is listed with SQLite's reason until a
// write that changes rows is committed on it again (SQLITE_FULL comes here
// from the file's page limit; the end-to-end tests fill a real disk).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "db/write_faults.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::TempDb;

bool listed(const std::filesystem::path& path) {
    const auto faults = write_faults();
    return std::ranges::any_of(faults, [&](const WriteFault& f) { return f.path == path; });
}

TEST(WriteFaults, AFileIsListedFromARefusedWriteUntilAWriteThatChangesRowsCommits) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a BLOB); INSERT INTO t VALUES (1)"));
    const auto pages = conn.query_one("PRAGMA page_count", kyv::testing::read_int).value();
    ASSERT_TRUE(conn.exec_batch("PRAGMA max_page_count = " + std::to_string(pages)));
    EXPECT_FALSE(listed(tmp.path()));

    // Refused, in a statement of its own and in a transaction's.
    const auto refused = conn.execute("INSERT INTO t VALUES (randomblob(100000))");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "database or disk is full");
    EXPECT_EQ(write_fault_of(tmp.path()), "database or disk is full");
    EXPECT_TRUE(listed(tmp.path()));
    {
        auto tx = conn.transaction(TransactionKind::Immediate).value();
        EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (randomblob(100000))"));
    }
    EXPECT_TRUE(listed(tmp.path()));

    // Reads, and writes that change nothing, say nothing of the disk.
    EXPECT_TRUE(conn.query_one("SELECT count(*) FROM t", kyv::testing::read_int));
    EXPECT_TRUE(conn.execute("UPDATE t SET a = 2 WHERE a = 3"));
    ASSERT_TRUE(conn.exec_batch("BEGIN; UPDATE t SET a = 2 WHERE a = 3; COMMIT"));
    EXPECT_TRUE(listed(tmp.path()));
    // A transaction that changed a row and was rolled back neither.
    ASSERT_TRUE(conn.exec_batch("BEGIN; UPDATE t SET a = 2; ROLLBACK"));
    EXPECT_TRUE(listed(tmp.path()));

    // Room again: the first write that changes a row takes the file off.
    ASSERT_TRUE(conn.exec_batch("PRAGMA max_page_count = 1000000"));
    {
        auto tx = conn.transaction().value();
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (randomblob(100000))"));
        EXPECT_TRUE(listed(tmp.path()));  // not before its commit
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_FALSE(listed(tmp.path()));
    EXPECT_EQ(write_fault_of(tmp.path()), std::nullopt);
}

// Which failures are the machine's: a full disk, a read-only file or folder,
// a file that cannot be made, a write or sync the system failed; not a
// constraint, a lock, damage read from the file.
TEST(WriteFaults, OnlyTheMachinesRefusalsCount) {
    for (const int code : {SQLITE_FULL, SQLITE_READONLY, SQLITE_READONLY_DBMOVED, SQLITE_CANTOPEN,
                           SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, SQLITE_IOERR_SHMSIZE})
        EXPECT_TRUE(is_refused_write(code)) << code;
    for (const int code : {SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_CORRUPT,
                           SQLITE_NOTADB, SQLITE_IOERR_READ, SQLITE_IOERR_SHORT_READ,
                           SQLITE_IOERR_NOMEM, SQLITE_ERROR})
        EXPECT_FALSE(is_refused_write(code)) << code;
}

}  // namespace
}  // namespace kyv::db
