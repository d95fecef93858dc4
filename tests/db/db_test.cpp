// db::open at start: the data folder, the report on stdout, the panics, and
// the managed handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::TempDir;
using ::testing::HasSubstr;

using kyv::testing::read_int;

// Masking with 07777 drops the file-type bits of st_mode, so a folder open only to its owner
// compares equal to 0700. When stat fails the path is reported and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Runs db::open and returns what it printed on stdout.
std::string open_and_capture(const std::filesystem::path& dir) {
    ::testing::internal::CaptureStdout();
    // The handle lives until the returned text has been taken, so whatever its destruction might
    // print is not part of that text.
    Db db = open(dir).value();
    return ::testing::internal::GetCapturedStdout();
}

TEST(Open, FirstStartCreatesEverythingAndSecondFindsItUpToDate) {
    TempDir tmp;
    // Neither level exists yet, so open has to make both; the modes of both are checked below.
    const auto app_dir = tmp / "data" / "com.vemar.kyv-agent";
    // The whole output is compared, so a new migration needs its own line here and a new last
    // version in both reports.
    EXPECT_EQ(open_and_capture(app_dir),
              "[db] migration 1 (adopt_baseline_schema) applied\n"
              "[db] migration 2 (task_schedules) applied\n"
              "[db] migration 3 (agent_identity) applied\n"
              "[db] migration 4 (app_settings) applied\n"
              "[db] migration 5 (notifications) applied\n"
              "[db] migration 6 (office_layout) applied\n"
              "[db] migration 7 (memory_rank_index) applied\n"
              "[db] migration 8 (memory_damage_index) applied\n"
              "[db] migration 9 (memory_word_index) applied\n"
              "[db] migration 10 (memory_word_taken_guard) applied\n"
              "[db] schema 0 -> 10\n");
    // Under the common umask 022 a folder made with default permissions would be 0755 and fail
    // here.
    EXPECT_EQ(mode_of(tmp / "data"), 0700u);
    EXPECT_EQ(mode_of(app_dir), 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(app_dir / "kyv.db"));

    // The first handle is gone by now, so this is a second start on the file left on disk.
    EXPECT_EQ(open_and_capture(app_dir), "[db] schema up to date at version 10\n");
}

TEST(Open, HandleHoldsOneLockedConnectionWithALongBusyTimeout) {
    TempDir tmp;
    ::testing::internal::CaptureStdout();
    const Db db = open(tmp.path()).value();
    ::testing::internal::GetCapturedStdout();
    // SQLite keeps the busy timeout per connection, in milliseconds: 30000 is half a minute.
    EXPECT_EQ(
        db.with([](Connection& c) { return c.query_one("PRAGMA busy_timeout", read_int); }).value(),
        30000);
    // What lock() returns is a temporary that dies with this statement, before the threads below
    // need the connection.
    EXPECT_EQ(db.lock()->user_version().value(), 10);

    // Copies share the connection; the lock serialises their users.
    const Db copy = db;
    std::vector<std::thread> writers;
    // Four threads write five keys each, "0-0" to "3-4"; no two are alike, so each insert adds a
    // row and the count must be 20.
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; copy can be captured by
        // reference because the threads are joined before it goes out of scope.
        writers.emplace_back([&copy, t] {
            for (int i = 0; i < 5; ++i) {
                auto done = copy.with([&](Connection& c) {
                    return c.execute("INSERT INTO context (key, value) VALUES (?1, 'v')",
                                     {fmt::format("{}-{}", t, i)});
                });
                // ASSERT_TRUE returns from this lambda alone: a failed insert ends its own
                // thread's work while the others go on.
                ASSERT_TRUE(done) << done.error();
            }
        });
    }
    // Joining comes before the count so that it sees every insert, and a std::thread destroyed
    // while still joinable would end the process.
    for (auto& w : writers) w.join();
    EXPECT_EQ(db.with([](Connection& c) {
                    return c.query_one("SELECT count(*) FROM context", read_int);
                }).value(),
              20);
}

// A file written by a newer build is handed back, naming both versions, and
// not one byte of it changed: the start stops cleanly on it.
TEST(Open, AFileOfANewerBuildIsHandedBackUntouched) {
    TempDir tmp;
    {
        auto conn = Connection::open(tmp / "kyv.db").value();
        // Version 11 is one above the latest, 10. A new migration has to raise this number, or the
        // file would no longer count as newer.
        ASSERT_TRUE(conn.exec_batch("CREATE TABLE future (x); PRAGMA user_version = 11;"));
        conn.close();
    }
    const std::string before = kyv::testing::read_file(tmp / "kyv.db");
    ::testing::internal::CaptureStdout();
    const auto opened = open(tmp.path());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(opened);
    const auto* newer = std::get_if<NewerDatabase>(&opened.error());
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->path, tmp / "kyv.db");
    EXPECT_EQ(newer->found, 11);
    EXPECT_EQ(newer->known, migrations::kLatestVersion);
    EXPECT_EQ(kyv::testing::read_file(tmp / "kyv.db"), before);
}

// A file whose header or schema cannot be read is handed back, untouched,
// saying what was found, for the start to stop cleanly.
TEST(Open, AFileThatCannotBeReadIsHandedBackUntouched) {
    // `found` is the text Kyv gives for what it met; `cause` is SQLite's own error message.
    const struct {
        const char* what;
        const char* found;
        const char* cause;
    } cases[] = {
        {"not a database", "its header is not that of a database", "file is not a database"},
        {"a schema cut off", "its list of tables cannot be read",
         "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        {
            auto conn = Connection::open(tmp / "kyv.db").value();
            ASSERT_TRUE(migrations::bring_up_to_date(conn, tmp / "kyv.db"));
            // Leaving WAL mode brings the content into kyv.db itself, so the bytes read below are
            // the whole database.
            ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=DELETE"));
            conn.close();
        }
        std::string bytes = kyv::testing::read_file(tmp / "kyv.db");
        // SQLite's header string fills the first 16 bytes of the file, and overwriting it is
        // enough for the first case. The string_view makes this a comparison of text, not of
        // pointers.
        if (std::string_view(c.what) == "not a database")
            bytes.replace(0, 16, std::string(16, 'x'));
        else
            bytes.resize(4096);  // the first page alone: the rest of the schema is gone
        kyv::testing::write_file(tmp / "kyv.db", bytes);

        ::testing::internal::CaptureStdout();
        const auto opened = open(tmp.path());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_FALSE(opened);
        const auto* unreadable = std::get_if<UnreadableDatabase>(&opened.error());
        ASSERT_NE(unreadable, nullptr);
        EXPECT_EQ(unreadable->path, tmp / "kyv.db");
        EXPECT_EQ(unreadable->found, c.found);
        EXPECT_EQ(unreadable->cause, c.cause);
        EXPECT_TRUE(kyv::testing::read_file(tmp / "kyv.db") == bytes);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others. Each EXPECT_DEATH runs
// its statement in a child process, so the panic does not end the test.
TEST(OpenDeathTest, UnusableFolderOrFilePanics) {
    TempDir tmp;
    kyv::testing::write_file(tmp / "taken", "a file, not a folder");
    EXPECT_DEATH(open(tmp / "taken"), HasSubstr("\ncreate app dir: "));
    EXPECT_DEATH(open(tmp / "taken" / "below"), HasSubstr("\ncreate app dir: "));

    // Here the folder is usable but a folder also stands where the database file belongs, so the
    // start gets past the first panic and fails at opening.
    std::filesystem::create_directories(tmp / "app" / "kyv.db");
    EXPECT_DEATH(open(tmp / "app"), HasSubstr("\nopen db: unable to open database file\n"));
}

}  // namespace
}  // namespace kyv::db
