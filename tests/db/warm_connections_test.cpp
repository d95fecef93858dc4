// The per-thread cache of idle connections behind Connection::open: a
// connection that goes out of scope clean is handed out again on the same
// thread and file, as a new one would be; anything that could make it differ
// from a new one (state left on it, a failure in doubt, a replaced file,
// another thread or process) gets a new connection instead.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "db/connection.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using namespace std::chrono_literals;
using kyv::testing::TempDb;

using kyv::testing::read_int;

std::int64_t count_rows(Connection& conn) {
    return conn.query_one("SELECT COUNT(*) FROM t", read_int).value();
}

// True when opening `path` now takes an idle connection rather than a new one.
bool reopens_warm(const std::filesystem::path& path) {
    const std::uint64_t before = connections_opened();
    auto conn = Connection::open(path);
    EXPECT_TRUE(conn) << conn.error();
    return connections_opened() == before;
}

TEST(WarmConnections, AConnectionGoneIdleIsHandedOutAgainAsIfNew) {
    TempDb tmp;
    {
        auto conn = tmp.connect(30s);
        ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a INTEGER)"));
        ASSERT_TRUE(conn.execute("INSERT INTO t (a) VALUES (1)"));
        ASSERT_TRUE(conn.set_busy_timeout(1234ms));
    }
    const std::uint64_t before = connections_opened();
    auto conn = tmp.connect();
    EXPECT_EQ(connections_opened(), before);
    // The asked busy timeout, the convention's settings, the data.
    EXPECT_EQ(conn.query_one("PRAGMA busy_timeout", read_int).value(), 5000);
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys", read_int).value(), 1);
    EXPECT_EQ(conn.query_one("PRAGMA synchronous", read_int).value(), 2);  // FULL
    EXPECT_EQ(count_rows(conn), 1);

    // A second one at the same time is a connection of its own.
    auto second = tmp.connect();
    EXPECT_EQ(connections_opened(), before + 1);
    ASSERT_TRUE(second.execute("INSERT INTO t (a) VALUES (2)"));
    EXPECT_EQ(count_rows(conn), 2);
}

TEST(WarmConnections, OnlyAConnectionLeftAsOpenedGoesBack) {
    struct Case {
        const char* what;
        std::function<void(Connection&)> use;
        bool reused;
    };
    const Case cases[] = {
        {"a failed statement", [](Connection& c) { EXPECT_FALSE(c.exec_batch("SELEC 1")); }, true},
        {"a constraint failure",
         [](Connection& c) { EXPECT_FALSE(c.execute("INSERT INTO t (a) VALUES (NULL)")); }, true},
        {"a PRAGMA read",
         [](Connection& c) { EXPECT_TRUE(c.query_one("PRAGMA query_only", read_int)); }, true},
        {"the schema version set", [](Connection& c) { EXPECT_TRUE(c.set_user_version(3)); }, true},
        {"a committed transaction",
         [](Connection& c) {
             auto tx = c.transaction().value();
             EXPECT_TRUE(c.execute("INSERT INTO t (a) VALUES (5)"));
             EXPECT_TRUE(tx.commit());
         },
         true},
        {"a transaction left open",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("BEGIN; INSERT INTO t (a) VALUES (6)")); },
         false},
        {"a setting given a value",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("PRAGMA query_only = ON")); }, false},
        {"the journal switched to WAL, which the file keeps",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("PRAGMA journal_mode='WAL'")); }, true},
        {"the journal switched to memory",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("PRAGMA journal_mode=MEMORY")); }, false},
        {"foreign keys turned off",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("PRAGMA foreign_keys = OFF")); }, false},
        {"a database attached",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("ATTACH ':memory:' AS side")); }, false},
        {"a temporary table",
         [](Connection& c) { EXPECT_TRUE(c.exec_batch("CREATE TEMP TABLE scratch (x)")); }, false},
        {"its handle taken out", [](Connection& c) { EXPECT_NE(c.raw(), nullptr); }, false},
        {"closed at once", [](Connection& c) { c.close(); }, false},
    };
    for (const Case& c : cases) {
        TempDb tmp;
        {
            auto conn = tmp.connect();
            ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a INTEGER NOT NULL)"));
            c.use(conn);
        }
        EXPECT_EQ(reopens_warm(tmp.path()), c.reused) << c.what;
        // Whatever came back behaves as a new connection would.
        auto conn = tmp.connect();
        EXPECT_TRUE(conn.execute("INSERT INTO t (a) VALUES (7)")) << c.what;
        EXPECT_FALSE(conn.in_transaction()) << c.what;
        EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM t WHERE a = 6", read_int).value(), 0)
            << c.what;
    }
}

TEST(WarmConnections, AFailureInDoubtClosesTheConnection) {
    TempDb tmp;
    testing::write_file(tmp.path(), std::string(4096, 'x'));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t before = connections_opened();
        auto conn = tmp.connect();
        EXPECT_EQ(connections_opened(), before + 1) << "attempt " << attempt;
        EXPECT_EQ(conn.exec_batch("CREATE TABLE IF NOT EXISTS t (a)").error(),
                  "file is not a database");
    }
}

TEST(WarmConnections, ARemovedOrReplacedFileIsOpenedAnew) {
    TempDb tmp;
    TempDb other;
    ASSERT_TRUE(other.connect().exec_batch("CREATE TABLE theirs (x)"));
    ASSERT_TRUE(tmp.connect().exec_batch("CREATE TABLE t (a)"));

    std::filesystem::remove(tmp.path());
    {
        const std::uint64_t before = connections_opened();
        auto conn = tmp.connect();
        EXPECT_EQ(connections_opened(), before + 1);
        EXPECT_EQ(conn.exec_batch("SELECT * FROM t").error(), "no such table: t");
    }
    std::filesystem::rename(other.path(), tmp.path());
    auto conn = tmp.connect();
    EXPECT_TRUE(conn.exec_batch("SELECT * FROM theirs"));
}

TEST(WarmConnections, EachThreadAndProcessOpensItsOwn) {
    TempDb tmp;
    ASSERT_TRUE(tmp.connect().exec_batch("CREATE TABLE t (a)"));

    bool other_thread_reused = true;
    std::thread([&] { other_thread_reused = reopens_warm(tmp.path()); }).join();
    EXPECT_FALSE(other_thread_reused);

    const auto child = testing::run_in_child([&] {
        {
            auto conn = Connection::open(tmp.path());
            if (!conn || !conn->execute("INSERT INTO t (a) VALUES (1)")) return 2;
        }
        return reopens_warm(tmp.path()) ? 0 : 3;  // the child's own goes back to it
    });
    EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
    // The parent's idle connection is untouched by the child and sees its row.
    const std::uint64_t before = connections_opened();
    auto conn = tmp.connect();
    EXPECT_EQ(connections_opened(), before);
    EXPECT_EQ(count_rows(conn), 1);
}

TEST(WarmConnections, InMemoryTemporaryAndUriDatabasesAreNeverKept) {
    TempDb tmp;
    for (const std::string& path : {std::string(":memory:"), std::string(),
                                    "file:" + tmp.path().string() + "?cache=private"}) {
        {
            auto conn = Connection::open(path).value();
            EXPECT_TRUE(conn.exec_batch("CREATE TABLE IF NOT EXISTS t (a)")) << path;
        }
        EXPECT_FALSE(reopens_warm(path)) << path;
    }
}

TEST(WarmConnections, AThreadKeepsAtMostItsShareIdle) {
    std::vector<TempDb> files(kIdlePerThread + 1);
    std::vector<Connection> open;
    for (const auto& f : files) open.push_back(f.connect());
    for (auto& conn : open) Connection returned = std::move(conn);  // the first goes back first
    EXPECT_TRUE(reopens_warm(files.back().path()));
    EXPECT_FALSE(reopens_warm(files.front().path()));
}

// Bytes of page cache `conn` holds (its handle is taken out, so it closes
// after this).
int cache_bytes(Connection& conn) {
    int used = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
              SQLITE_OK);
    return used;
}

TEST(WarmConnections, OfAThreadsIdleConnectionsOnlyTheOneReturnedLastKeepsItsPages) {
    TempDb tmp;
    {
        auto conn = tmp.connect();
        ASSERT_TRUE(conn.exec_batch(
            "CREATE TABLE t (a BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n WHERE i < 2000) INSERT INTO t (a) SELECT randomblob(1000) FROM n"));
    }
    const auto read_all = [](Connection& conn) {
        EXPECT_EQ(conn.query_one("SELECT sum(length(a)) FROM t", read_int).value(), 2'000'000);
    };
    {
        auto first = tmp.connect();
        auto second = tmp.connect();
        read_all(first);
        read_all(second);
    }  // `second` goes back, then `first`
    auto last = tmp.connect();
    auto earlier = tmp.connect();
    EXPECT_GT(cache_bytes(last), 2'000'000);  // all of it, beyond SQLite's default cap
    EXPECT_LT(cache_bytes(earlier), 100'000);
}

}  // namespace
}  // namespace kyv::db
