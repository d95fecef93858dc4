// The connection layer against real SQLite files: the opening convention,
// binding and reading, the statement cache, errors, transactions and locks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "db/allocator.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"

namespace kyv::db {
namespace {

using namespace std::chrono_literals;
using kyv::testing::TempDb;

using kyv::testing::read_int;
using kyv::testing::read_text;

TEST(Connection, OpeningFollowsTheConvention) {
    TempDb tmp;
    auto conn = tmp.connect();
    EXPECT_TRUE(std::filesystem::exists(tmp.path()));
    EXPECT_EQ(conn.query_one("PRAGMA busy_timeout", read_int).value(), 5000);
    EXPECT_EQ(conn.query_one("PRAGMA foreign_keys", read_int).value(), 1);
    EXPECT_FALSE(sqlite3_threadsafe() != 0 && sqlite3_db_mutex(conn.raw()) != nullptr)
        << "the connection must be opened without its own mutex";

    // Extended result codes: a UNIQUE violation reports its own code.
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a TEXT UNIQUE)"));
    ASSERT_TRUE(conn.execute("INSERT INTO t (a) VALUES (?1)", {"x"}));
    auto dup = conn.execute("INSERT INTO t (a) VALUES (?1)", {"x"});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.a");
    EXPECT_EQ(conn.last_error_code(), SQLITE_CONSTRAINT_UNIQUE);

    auto longer = tmp.connect(30s);
    EXPECT_EQ(longer.query_one("PRAGMA busy_timeout", read_int).value(), 30000);
    ASSERT_TRUE(longer.set_busy_timeout(1234ms));
    EXPECT_EQ(longer.query_one("PRAGMA busy_timeout", read_int).value(), 1234);
}

TEST(Connection, OpeningFailsWithAClearText) {
    kyv::testing::TempDir dir;
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing-folder" / "kyv.db", "unable to open database file"},
        {std::filesystem::path(std::string("with\0nul.db", 11)), "path holds a NUL character"},
    };
    for (const auto& c : cases) {
        auto conn = Connection::open(c.path);
        ASSERT_FALSE(conn) << c.path;
        EXPECT_EQ(conn.error(), c.error) << c.path;
    }
}

// A path is bytes: one that is not UTF-8 names its file like any other.
TEST(Connection, OpensAFileWhosePathIsNotUtf8) {
    kyv::testing::TempDir dir;
    const auto path = dir / "bad-\xff-utf8.db";
    {
        auto conn = Connection::open(path);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')"));
        conn->close();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    auto again = Connection::open(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->query_one("SELECT a FROM t", read_text).value(), "kept");
}

TEST(Connection, BindsAndReadsEveryKindOfValue) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)"));
    const std::string text_with_nul("a\0b \xe2\x80\x94", 7);
    const Blob blob{0, 1, 254, 255};
    const std::optional<std::string> none;
    const std::optional<std::int64_t> some = 7;
    ASSERT_EQ(
        conn.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)",
                     {std::numeric_limits<std::int64_t>::min(), 2.5, text_with_nul, blob, none})
            .value(),
        1);
    ASSERT_TRUE(
        conn.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", {some, -1, "", Blob{}, true}));

    struct Got {
        std::int64_t i;
        double r;
        std::string t;
        Blob b;
        std::optional<std::string> n;
    };
    auto rows = conn.query_all("SELECT i, r, t, b, n FROM v ORDER BY rowid", [](const Row& row) {
        return Got{row.int64(0), row.real(1), row.text(2), row.blob(3), row.optional_text(4)};
    });
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].i, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ((*rows)[0].r, 2.5);
    EXPECT_EQ((*rows)[0].t, text_with_nul);
    EXPECT_EQ((*rows)[0].b, blob);
    EXPECT_EQ((*rows)[0].n, std::nullopt);
    EXPECT_EQ((*rows)[1].i, 7);
    EXPECT_EQ((*rows)[1].r, -1.0);
    EXPECT_EQ((*rows)[1].t, "");
    EXPECT_EQ((*rows)[1].n, "1");

    // NULL through the plain getters reads as zero and empty.
    auto nulls = conn.query_one("SELECT NULL, NULL, NULL", [](const Row& row) {
        return std::tuple(row.int64(0), row.text(1), row.optional_int64(2), row.is_null(0));
    });
    EXPECT_EQ(nulls.value(),
              std::tuple(std::int64_t{0}, std::string(), std::optional<std::int64_t>(), true));
}

// A value past the size whose blocks are offered huge pages is stored and
// read back byte for byte, as text and as a blob, in the type it was given.
TEST(Connection, LargeValuesReadBackAsWritten) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE big (t TEXT, b BLOB)"));
    std::string text(kHugePageBlockBytes + 4097, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const Blob blob(text.begin(), text.end());
    ASSERT_TRUE(conn.execute("INSERT INTO big VALUES (?1, ?2)", {text, blob}));
    const auto row = conn.query_one("SELECT t, b, typeof(t), typeof(b) FROM big", [](const Row& r) {
        return std::tuple(r.text(0), r.blob(1), r.text(2), r.text(3));
    });
    ASSERT_TRUE(row) << row.error();
    EXPECT_TRUE(std::get<0>(*row) == text);
    EXPECT_TRUE(std::get<1>(*row) == blob);
    EXPECT_EQ(std::get<2>(*row), "text");
    EXPECT_EQ(std::get<3>(*row), "blob");
}

// Connections on threads of their own cache more pages together than the
// pool of cached pages holds: those past it come from the library's
// allocator, pages move between the two as caches grow, shrink and are
// dropped, and every row reads back as written, on every thread, in every
// round; SQLite's count of the memory in use comes back to where it was.
TEST(Connection, CachedPagesPastThePoolReadBackOnManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRows = 400;               // about 1.6 MB of pages per file
    constexpr std::size_t kRowBytes = 3000;  // most of a 4 KiB page each
    const auto row_text = [](int thread, int row) {
        std::string text(kRowBytes, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + (i * 7 + row * 13 + thread) % 26);
        return text;
    };
    std::vector<TempDb> files(kThreads);
    { auto warm = files[0].connect(); }  // the allocator is set up before the count
    const sqlite3_int64 used_before = sqlite3_memory_used();
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto conn = files[t].connect();
            if (!conn.exec_batch("CREATE TABLE r (n INTEGER PRIMARY KEY, t TEXT)")) {
                failures[t] = "no table";
                return;
            }
            for (int round = 0; round < 2 && failures[t].empty(); ++round) {
                if (!conn.exec_batch("BEGIN")) failures[t] = "no transaction";
                for (int row = 0; row < kRows && failures[t].empty(); ++row)
                    if (auto put = conn.execute("INSERT OR REPLACE INTO r VALUES (?1, ?2)",
                                                {row, row_text(t, row + round)});
                        !put)
                        failures[t] = put.error();
                if (!conn.exec_batch("COMMIT")) failures[t] = "no commit";
                // The cache shrinks and grows again between the rounds.
                if (!conn.exec_batch("PRAGMA shrink_memory")) failures[t] = "no shrink";
                auto rows = conn.query_all("SELECT n, t FROM r ORDER BY n", [](const Row& r) {
                    return std::pair(static_cast<int>(r.int64(0)), r.text(1));
                });
                if (!rows || rows->size() != static_cast<std::size_t>(kRows)) {
                    failures[t] = "rows missing";
                    break;
                }
                for (const auto& [n, text] : *rows)
                    if (text != row_text(t, n + round))
                        failures[t] = fmt::format("row {} differs", n);
            }
            conn.close();
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(sqlite3_memory_used(), used_before);
}

TEST(Connection, BindsAListOfRunTimeLength) {
    TempDb tmp;
    auto conn = tmp.connect();
    const std::vector<std::string> words{"b", "c"};
    const std::vector<Value> values(words.begin(), words.end());
    auto stmt = conn.prepare_cached(
                        "SELECT COUNT(*) FROM (SELECT 'a' AS w UNION SELECT 'b' UNION SELECT 'c') "
                        "WHERE w IN (?, ?)")
                    .value();
    ASSERT_TRUE(stmt.bind_values(values));
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.row().int64(0), 2);
    EXPECT_EQ(stmt.bind_values(std::span(values).first(1)).error(),
              "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST(Connection, CheckedGettersRefuseOtherStorageClasses) {
    TempDb tmp;
    auto conn = tmp.connect();
    auto read = [](const Row& row) -> Result<std::string> {
        auto text = TRY(row.checked_text(0));
        auto number = TRY(row.checked_int64(1));
        auto maybe = TRY(row.checked_optional_int64(2));
        return fmt::format("{} {} {}", text, number, maybe ? std::to_string(*maybe) : "-");
    };
    EXPECT_EQ(conn.query_one("SELECT 'a', 7, NULL", read).value(), "a 7 -");
    EXPECT_EQ(conn.query_one("SELECT 'a', 7, 8", read).value(), "a 7 8");
    EXPECT_EQ(conn.query_one("SELECT NULL AS name, 7, 8", read).error(),
              "Invalid column type Null at index: 0, name: name");
    EXPECT_EQ(conn.query_one("SELECT 5 AS name, 7, 8", read).error(),
              "Invalid column type Integer at index: 0, name: name");
    EXPECT_EQ(conn.query_one("SELECT 'a', '7' AS created_at, 8", read).error(),
              "Invalid column type Text at index: 1, name: created_at");
    EXPECT_EQ(conn.query_one("SELECT 'a', 7, 1.5 AS archived_at", read).error(),
              "Invalid column type Real at index: 2, name: archived_at");
    EXPECT_EQ(conn.query_one("SELECT 'a', 7, x'00' AS archived_at", read).error(),
              "Invalid column type Blob at index: 2, name: archived_at");
}

TEST(Connection, QueriesReportRowsAndTheirAbsence) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(
        conn.exec_batch("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                        "INSERT INTO kv VALUES ('a', '1'), ('b', '2');"));
    const char* by_key = "SELECT v FROM kv WHERE k = ?1";

    EXPECT_EQ(conn.query_one(by_key, {"b"}, read_text).value(), "2");
    EXPECT_EQ(conn.query_one(by_key, {"zz"}, read_text).error(), "Query returned no rows");
    EXPECT_EQ(conn.query_optional(by_key, {"a"}, read_text).value(), "1");
    EXPECT_EQ(conn.query_optional(by_key, {"zz"}, read_text).value(), std::nullopt);
    EXPECT_EQ(conn.query_all("SELECT k FROM kv ORDER BY k DESC", read_text).value(),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(conn.query_all("SELECT k FROM kv WHERE 0", read_text).value().empty());

    // A reader may fail; its error is the query's error.
    auto strict = conn.query_one(by_key, {"a"}, [](const Row& row) -> Result<int> {
        if (row.text(0) != "one") return fail("not a number word");
        return 1;
    });
    EXPECT_EQ(strict.error(), "not a number word");
}

TEST(Connection, ErrorsCarrySqlitesOwnText) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a INTEGER NOT NULL)"));
    struct Case {
        Result<int> got;
        std::string error;
    };
    const Case cases[] = {
        {conn.execute("SELEC 1"), "near \"SELEC\": syntax error"},
        {conn.execute("INSERT INTO nowhere VALUES (1)"), "no such table: nowhere"},
        {conn.execute("INSERT INTO t (a) VALUES (?1)", {nullptr}),
         "NOT NULL constraint failed: t.a"},
        {conn.execute("INSERT INTO t (a) VALUES (?1)", {1, 2}),
         "Wrong number of parameters passed to query. Got 2, needed 1"},
        {conn.execute("SELECT 1; SELECT 2"), "Multiple statements provided"},
        {conn.execute("   "), "SQL holds no statement"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.error;
        EXPECT_EQ(c.got.error(), c.error);
    }
    EXPECT_EQ(conn.exec_batch("CREATE TABLE t (b)").error(), "table t already exists");
}

TEST(Connection, CachedStatementsAreReusedAndResetOnReturn) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE n (x INTEGER); INSERT INTO n VALUES (1), (2), (3);"));
    const char* sql = "SELECT x FROM n ORDER BY x";
    sqlite3_stmt* first = nullptr;
    {
        auto stmt = conn.prepare_cached(sql).value();
        first = stmt.raw();
        ASSERT_TRUE(stmt.step().value());  // left mid-way: the return resets it
    }
    {
        // The same SQL while borrowed gets a statement of its own.
        auto one = conn.prepare_cached(sql).value();
        auto two = conn.prepare_cached(sql).value();
        EXPECT_EQ(one.raw(), first);
        EXPECT_NE(two.raw(), first);
    }
    auto again = conn.prepare_cached(sql).value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.row().int64(0), 1);

    // Bindings do not leak from one use to the next.
    ASSERT_TRUE(conn.execute("INSERT INTO n VALUES (?1)", {10}));
    EXPECT_EQ(conn.execute("INSERT INTO n VALUES (?1)").error(),
              "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST(Connection, TransactionsCommitOrRollBack) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a INTEGER)"));
    const auto count = [&] { return conn.query_one("SELECT count(*) FROM t", read_int).value(); };
    {
        auto tx = conn.transaction().value();
        EXPECT_TRUE(conn.in_transaction());
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    }
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(count(), 0);
    {
        auto tx = conn.transaction(TransactionKind::Immediate).value();
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count(), 1);
    // A connection that moves keeps its open transaction working.
    auto tx = conn.transaction().value();
    Connection moved = std::move(conn);
    ASSERT_TRUE(moved.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(moved.query_one("SELECT count(*) FROM t", read_int).value(), 2);
}

TEST(Connection, UserVersionRoundTrips) {
    TempDb tmp;
    auto conn = tmp.connect();
    EXPECT_EQ(conn.user_version().value(), 0);
    ASSERT_TRUE(conn.set_user_version(-3));
    EXPECT_EQ(conn.user_version().value(), -3);
    ASSERT_TRUE(conn.set_user_version(std::numeric_limits<std::int32_t>::max()));
    EXPECT_EQ(tmp.connect().user_version().value(), std::numeric_limits<std::int32_t>::max());
}

TEST(Connection, LastInsertRowid) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a TEXT)"));
    ASSERT_TRUE(conn.execute("INSERT INTO t (a) VALUES ('x'), ('y')"));
    EXPECT_EQ(conn.last_insert_rowid(), 2);
}

// True when the thread `id` of this process sleeps in a timed wait (the
// system call it is in: nanosleep or clock_nanosleep), as SQLite's busy
// handler does between its tries for a lock.
bool connection_thread_sleeps(pid_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
    long number = -1;
    return in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// A second writer waits for the first within its busy timeout, and gives up
// with "database is locked" past it.
TEST(Connection, SecondWriterWaitsWithinItsBusyTimeout) {
    TempDb tmp;
    auto setup = tmp.connect();
    ASSERT_TRUE(setup.exec_batch("CREATE TABLE t (a INTEGER)"));

    auto holder = tmp.connect();
    auto tx = holder.transaction(TransactionKind::Immediate).value();
    ASSERT_TRUE(holder.execute("INSERT INTO t VALUES (1)"));

    // Past the timeout: a short one keeps the test quick.
    auto impatient = tmp.connect(20ms);
    auto locked = impatient.execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "database is locked");
    EXPECT_EQ(impatient.last_error_code() & 0xff, SQLITE_BUSY);

    // Within the timeout: the holder commits once the writer is seen waiting
    // (asleep between its tries for the lock).
    auto patient = tmp.connect(30s);
    std::atomic<pid_t> writer_id{0};
    std::optional<Result<int>> written;
    std::thread writer([&] {
        writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
        written = patient.execute("INSERT INTO t VALUES (3)");
    });
    kyv::testing::wait_until([&] { return writer_id != 0 && connection_thread_sleeps(writer_id); },
                             "the second writer to wait for the lock");
    ASSERT_TRUE(tx.commit());
    writer.join();
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(*written) << written->error();
    EXPECT_EQ(patient.query_one("SELECT group_concat(a) FROM t", read_text).value(), "1,3");
}

// A stop requested from another thread ends the statement running on the
// connection with "interrupted", and so does a statement begun after it.
TEST(Connection, AStopInterruptsTheStatementUnderWay) {
    TempDb tmp;
    auto conn = tmp.connect();
    // Runs for minutes unless interrupted.
    constexpr std::string_view kEndless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
        "SELECT count(*) FROM n WHERE i < 0";
    std::stop_source stop;
    std::atomic<bool> running{false};
    std::optional<Result<std::int64_t>> counted;
    std::thread reader([&] {
        const InterruptOnStop interrupt(conn, stop.get_token());
        running = true;
        counted = conn.query_one(kEndless, read_int);
    });
    kyv::testing::wait_until([&] { return running.load(); }, "the reader to begin");
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    reader.join();
    ASSERT_TRUE(counted.has_value());
    ASSERT_FALSE(*counted);
    EXPECT_EQ(counted->error(), "interrupted");

    auto later = tmp.connect();
    {
        const InterruptOnStop interrupt(later, stop.get_token());
        EXPECT_EQ(later.query_one(kEndless, read_int).error(), "interrupted");
    }

    // Without a stop the same guard changes nothing, nor does it once gone.
    auto other = tmp.connect();
    std::stop_source idle;
    {
        const InterruptOnStop unused(other, idle.get_token());
        EXPECT_EQ(other.query_one("SELECT 41 + 1", read_int).value(), 42);
    }
    idle.request_stop();
    EXPECT_EQ(other.query_one("SELECT 40 + 2", read_int).value(), 42);
}

}  // namespace
}  // namespace kyv::db
