/*
 * Checks how a due reminder ends up in the inbox database and how database errors are sorted into
 * passing and lasting ones. Each delivery test makes its own file, gives its path to a
 * ReminderDeliverer with a request from request(), and compares the whole DeliveryOutcome, message
 * text included. What was stored is read back through a connection the test opens itself. The lock
 * test also runs a second process and depends on a strict order: lock taken, delivery tried, lock
 * released. The last test checks the error classification directly as well, with a table of causes
 * and codes.
 */
#include "inbox/reminder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "inbox/store.hpp"

namespace kyv::inbox {
namespace {

using schedule::Delivered;
using schedule::DeliveryOutcome;
using schedule::DeliveryRequest;
using schedule::Failed;
using schedule::Retry;

// fire_at and now differ on purpose: a delivery that swapped the due time (1000) with the filing
// time (1500) would fail the comparison with the stored row.
DeliveryRequest request(std::string task_id = "task-1") {
    return {.task_id = std::move(task_id),
            .title = "Stretch",
            .description = "arms up",
            .channels = {"sms"},
            .schedule_id = "s1",
            .fire_at = 1000,
            .now = 1500};
}

std::string filed_detail(const std::string& id) {
    return "filed in the inbox as " + id +
           " \u2014 recorded where the operator will see it; not shown on screen, not read";
}

TEST(ReminderDelivery, FilesOneReminderPerTask) {
    kyv::testing::SchemaDb db;
    ReminderDeliverer deliverer(db.path());

    const DeliveryOutcome first = deliverer.deliver(request());
    auto conn = open(db.path()).value();
    const auto stored = list_recent(conn, 10).value();
    ASSERT_EQ(stored.size(), 1u);
    const Notification& n = stored[0];
    // The generated id is copied from the stored row, so this pins the other fields without fixing
    // the id. read_at is not named, so it must still have its default value.
    EXPECT_EQ(n, (Notification{.notification_id = n.notification_id,
                               .kind = "REMINDER",
                               .source_id = "task-1",
                               .title = "Stretch",
                               .body = "arms up",
                               .due_at = 1000,
                               .fired_at = 1500,
                               .created_at = 1500}));
    EXPECT_EQ(first, DeliveryOutcome(Delivered{"inbox", filed_detail(n.notification_id)}));

    // Delivered again (say after a retry): nothing added, the same id named.
    DeliveryRequest later = request();
    // Only the title and the time change; task_id stays "task-1", and that alone makes this a
    // repeat. The last expectation compares the full rows, so an overwritten title or timestamp
    // would fail.
    later.title = "Other";
    later.now = 9000;
    EXPECT_EQ(deliver_reminder(deliverer, later),
              DeliveryOutcome(Delivered{
                  "inbox", "already in the inbox as " + n.notification_id +
                               " \u2014 filed once by an earlier delivery; nothing was added"}));
    EXPECT_EQ(list_recent(conn, 10).value(), stored);
}

TEST(ReminderDelivery, ADatabaseHeldByAnotherProcessIsRetriedLater) {
    kyv::testing::SchemaDb db;
    {
        auto conn = open(db.path()).value();
        // Journal mode WAL is stored in the database file, so the sqlite3 process below uses it
        // too. In that mode an open write transaction leaves readers alone and blocks other
        // writers.
        ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=WAL"));
    }
    const auto locked = db.dir() / "locked";
    const auto release = db.dir() / "release";
    // The holder keeps its write lock until released (at most 30 s).
    auto holder = std::async(std::launch::async, [&] {
        // The shell runs these arguments in turn in one session, so the marker file appears after
        // the transaction has begun. 600 polls of 0.05 s make up the 30 s limit.
        return kyv::testing::run_program(
            {"sqlite3", db.path().string(), "BEGIN EXCLUSIVE",
             "INSERT INTO notifications (notification_id, kind, source_id, title, fired_at, "
             "created_at) VALUES ('n0', 'REMINDER', 'held', 't', 0, 0)",
             ".shell touch '" + locked.string() + "'",
             ".shell for i in $(seq 600); do [ -e '" + release.string() +
                 "' ] && break; sleep 0.05; done",
             "COMMIT"});
    });
    // Without this wait the delivery could run before the lock exists and simply succeed.
    kyv::testing::wait_until([&] { return std::filesystem::exists(locked); }, "the holder's lock");

    const DeliveryOutcome outcome = ReminderDeliverer(db.path()).deliver(request());
    // Written after the delivery has returned, so the lock covers the whole attempt, and before
    // waiting for the holder, which would otherwise sit out its full polling loop.
    kyv::testing::write_file(release, "");
    const auto held = kyv::testing::wait_for_value(holder, "the holder's end");
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(outcome, DeliveryOutcome(Retry{
                           "the inbox is temporarily unwritable: database is locked", 30000}));
}

TEST(ReminderDelivery, TellsLastingFailuresFromPassingOnes) {
    {
        SCOPED_TRACE("not a database");
        kyv::testing::TempDb db;
        // The fixed seed gives the same bytes on each run. The file must have content, because
        // SQLite accepts an empty file as a new database.
        std::mt19937 random(39);
        std::string bytes(8192, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        kyv::testing::write_file(db.path(), bytes);
        EXPECT_EQ(ReminderDeliverer(db.path()).deliver(request()),
                  DeliveryOutcome(
                      Failed{"the inbox cannot store this notification: file is not a database"}));
    }
    {
        SCOPED_TRACE("a folder in place of the file");
        kyv::testing::TempDir dir;
        std::filesystem::create_directory(dir / "kyv.db");
        EXPECT_EQ(ReminderDeliverer(dir / "kyv.db").deliver(request()),
                  DeliveryOutcome(Retry{
                      "the inbox is temporarily unwritable: unable to open database file", 30000}));
    }

    // By the primary result code, whatever the extended one.
    const struct {
        // An extended code keeps its primary code in the low 8 bits: SQLITE_BUSY_SNAPSHOT is 517,
        // and 517 & 255 is 5, SQLITE_BUSY, so it is retryable. NoRows and Other both carry code 0,
        // so there the cause alone decides.
        FileError::Cause cause;
        int code;
        bool retry;
    } cases[] = {
        {FileError::Cause::NoRows, 0, true},
        {FileError::Cause::Other, 0, false},
        {FileError::Cause::Sqlite, SQLITE_BUSY, true},
        {FileError::Cause::Sqlite, SQLITE_BUSY_SNAPSHOT, true},
        {FileError::Cause::Sqlite, SQLITE_LOCKED_SHAREDCACHE, true},
        {FileError::Cause::Sqlite, SQLITE_IOERR_FSYNC, true},
        {FileError::Cause::Sqlite, SQLITE_READONLY_DBMOVED, true},
        {FileError::Cause::Sqlite, SQLITE_FULL, true},
        {FileError::Cause::Sqlite, SQLITE_CANTOPEN_ISDIR, true},
        {FileError::Cause::Sqlite, SQLITE_AUTH, true},
        {FileError::Cause::Sqlite, SQLITE_ERROR, false},
        {FileError::Cause::Sqlite, SQLITE_CORRUPT_INDEX, false},
        {FileError::Cause::Sqlite, SQLITE_CONSTRAINT_NOTNULL, false},
        {FileError::Cause::Sqlite, SQLITE_NOTADB, false},
        {FileError::Cause::Sqlite, SQLITE_MISUSE, false},
        {FileError::Cause::Sqlite, SQLITE_TOOBIG, false},
        {FileError::Cause::Sqlite, SQLITE_ROW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("cause {} code {}", static_cast<int>(c.cause), c.code));
        EXPECT_EQ(retryable({.cause = c.cause, .sqlite_code = c.code}), c.retry);
    }
}

}  // namespace
}  // namespace kyv::inbox
