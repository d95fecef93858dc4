// A damaged file: the quick check that finds it, and the refusal of writes
// that keeps anything from being written into it while reads go on.
#include <gtest/gtest.h>

#include <random>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::read_int;
using kyv::testing::read_text;
using kyv::testing::SchemaDb;
using kyv::testing::TempDb;

constexpr std::string_view kRefused = "writes refused: the file is damaged";

// A file of a few hundred rows, everything checkpointed into it, closed.
void fill(const SchemaDb& db) {
    auto conn = db.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE filler (n INTEGER, text TEXT)"));
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(conn.execute("INSERT INTO filler VALUES (?1, ?2)", {i, std::string(300, 'f')}));
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)", read_int));
    conn.close();
}

TEST(QuickCheck, FindsAnOverwrittenPageAndCannotJudgeWhatIsNoDatabase) {
    SchemaDb db;
    fill(db);
    EXPECT_EQ(quick_check(db.path()).value(), std::vector<std::string>{});

    std::string bytes = kyv::testing::read_file(db.path());
    std::mt19937 random(7);
    for (std::size_t at = bytes.size() - 4096; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>(random());
    kyv::testing::write_file(db.path(), bytes);
    const auto problems = quick_check(db.path());
    ASSERT_TRUE(problems) << problems.error();
    EXPECT_FALSE(problems->empty());
    EXPECT_LE(problems->size(), 10u);

    TempDb junk;
    kyv::testing::write_file(junk.path(), std::string(8192, 'j'));
    EXPECT_EQ(quick_check(junk.path()).error(), "file is not a database");
}

// Every way a statement reaches a refused file: what would write fails with
// the text before it runs, what only reads goes on.
TEST(RefusedWrites, WritesFailWithTheTextReadsGoOn) {
    SchemaDb db;
    auto conn = db.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (x)"));
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    // Prepared and cached before the refusal: refused all the same.
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", {2}));
    refuse_writes(db.path(), std::string(kRefused));
    EXPECT_EQ(writes_refused(db.path()), std::string(kRefused));

    const struct {
        const char* sql;
        bool writes;
    } batches[] = {
        {"INSERT INTO t VALUES (3)", true},
        {"CREATE TABLE u (y)", true},
        {"SELECT count(*) FROM t; DELETE FROM t", true},
        {"PRAGMA user_version = 9", true},
        {"BEGIN; SELECT count(*) FROM t; COMMIT", false},
        {"PRAGMA foreign_keys = ON; PRAGMA user_version", false},
    };
    for (const auto& b : batches) {
        SCOPED_TRACE(b.sql);
        const auto done = conn.exec_batch(b.sql);
        if (b.writes) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), kRefused);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_FALSE(conn.in_transaction());
    }
    EXPECT_EQ(conn.execute("INSERT INTO t VALUES (?1)", {4}).error(), kRefused);
    EXPECT_EQ(conn.execute("UPDATE t SET x = 0").error(), kRefused);
    EXPECT_EQ(conn.set_user_version(7).error(), kRefused);
    // Taking the write lock is writing already; a read transaction is not.
    EXPECT_EQ(conn.transaction(TransactionKind::Immediate).error(), kRefused);
    auto tx = conn.transaction();
    ASSERT_TRUE(tx) << tx.error();
    EXPECT_EQ(conn.execute("DELETE FROM t").error(), kRefused);
    EXPECT_TRUE(tx->commit());

    EXPECT_EQ(conn.query_one("SELECT count(*) FROM t", read_int).value(), 2);
    EXPECT_EQ(conn.user_version().value(), migrations::kLatestVersion);
    auto other = db.connect();  // a connection opened afterwards, too
    EXPECT_EQ(other.execute("DELETE FROM t").error(), kRefused);
    EXPECT_EQ(other.query_one("SELECT count(*) FROM t", read_int).value(), 2);
    EXPECT_EQ(checkpoint(db.path()).error(), kRefused);

    // Other files are not concerned.
    SchemaDb elsewhere;
    EXPECT_EQ(writes_refused(elsewhere.path()), std::nullopt);
    auto unrefused = elsewhere.connect();
    EXPECT_TRUE(unrefused.exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
}

// A write that reached the log before the refusal stays there: no
// connection copies it into the file, also when the last one closes.
TEST(RefusedWrites, ClosingCopiesNothingIntoTheFile) {
    SchemaDb db;
    fill(db);
    const std::string before = kyv::testing::read_file(db.path());
    {
        auto conn = db.connect();
        ASSERT_TRUE(conn.execute("UPDATE filler SET n = n + 1"));  // into the log
        refuse_writes(db.path(), std::string(kRefused));
        conn.close();
    }
    auto reader = db.connect();
    EXPECT_EQ(reader.query_one("SELECT min(n) FROM filler", read_int).value(), 1);
    reader.close();
    EXPECT_TRUE(kyv::testing::read_file(db.path()) == before);
    EXPECT_TRUE(std::filesystem::exists(db.path().string() + "-wal"));
}

}  // namespace
}  // namespace kyv::db
