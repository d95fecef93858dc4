// Another program beside a running Kyv, in the real binary: Kyv holds
// SQLite's shared lock on its file from its first connection to its stop,
// so a `sqlite3` that reads, backs up, copies, writes or checkpoints the
// file never takes itself for the file's last user (which would copy the
// journal in and delete it and its shared memory from under Kyv), and a
// journal another program lets start over, or begins, holds Kyv's mark
// once Kyv writes into it. After any of them and a kill every acknowledged
// write is there, nothing is set aside or kept, and the start is healthy.
// A read another program holds so long that the journal grows past four
// times its usual size is named in boot_health while it lasts; the journal
// is never cut under that read, and shrinks back to its usual size once the
// read ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_judgement.hpp"
#include "db/own_journal.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/lock_holder.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/sqlite_locks.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

std::filesystem::path shared_use_db(const std::filesystem::path& home) {
    return testing::kyv_data_dir(home) / "kyv.db";
}

// A folder Kyv has started in and stopped once: the next start is a second.
void shared_use_first_start(const std::filesystem::path& home) {
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    EXPECT_EQ(testing::sqlite_shared_lock_holder(shared_use_db(home)), kyv.pid());
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Runs the `sqlite3` tool on the file as another program would.
std::string other_program(const std::filesystem::path& db, std::vector<std::string> statements) {
    statements.insert(statements.begin(), {"sqlite3", db.string(), ".timeout 5000"});
    const auto done = testing::run_program(statements);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return done.out;
}

// Kyv's notes, each acknowledged before the next is asked.
class SharedUseNotes {
  public:
    explicit SharedUseNotes(const KyvProcess& kyv) : kyv_(&kyv) {}
    void remember(int count) {
        for (int i = 0; i < count; ++i, ++made_)
            kyv_->call_resolved("kyv_remember_this",
                                {{"text", fmt::format("shared note {} about a wombat", made_)}});
    }
    int made() const { return made_; }

  private:
    const KyvProcess* kyv_;
    int made_ = 0;
};

std::int64_t shared_use_count(const std::filesystem::path& db_path, std::string_view sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(sql, [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

constexpr std::string_view kSharedNotes =
    "SELECT count(*) FROM agent_memories WHERE content LIKE 'shared note %'";

// The next start of a folder whose Kyv was killed: healthy, nothing set
// aside or kept, and every note it acknowledged there.
void expect_nothing_lost(const std::filesystem::path& home, int notes) {
    const auto db_path = shared_use_db(home);
    testing::expect_healthy_start(home);
    EXPECT_TRUE(db::files_kept_before_fold(db_path).empty());
    EXPECT_EQ(shared_use_count(db_path, kSharedNotes), notes);
}

// The first salt of the journal beside the file: another each time it
// starts over after a checkpoint copied it all.
std::uint32_t journal_salt(const std::filesystem::path& db_path) {
    const std::string header = testing::read_file(db_path.string() + "-wal").substr(0, 32);
    return header.size() < 32
               ? 0
               : db::read_be32(reinterpret_cast<const unsigned char*>(header.data()) + 16);
}

TEST(SharedUse, KyvHoldsItsLockFromItsFirstConnectionToItsStop) {
    TempDir home;
    const auto db_path = shared_use_db(home.path());
    shared_use_first_start(home.path());
    // The control: with Kyv stopped nobody holds it.
    EXPECT_EQ(testing::sqlite_shared_lock_holder(db_path), std::nullopt);

    KyvProcess kyv(home.path());
    const auto held_by_kyv = [&](std::string_view when) {
        EXPECT_EQ(testing::sqlite_shared_lock_holder(db_path), kyv.pid()) << when;
    };
    kyv.wait_start_settled();
    held_by_kyv("after a second start");
    kyv.call_resolved("boot_health", nlohmann::json::object());
    held_by_kyv("after boot_health");
    EXPECT_EQ(testing::run_kyv(home.path(), {"call", "boot_health"}).exit_code, 0);
    held_by_kyv("after `kyv call boot_health`");
    EXPECT_NE(testing::run_kyv(home.path(), {"recover"}).exit_code, 0);
    held_by_kyv("after a `kyv recover` that Kyv's running refused");
    // Kyv copies its journal into the file at its own checkpoints: the
    // journal then starts over with other salts.
    SharedUseNotes notes(kyv);
    notes.remember(1);
    const std::uint32_t salt = journal_salt(db_path);
    ASSERT_NE(salt, 0u);
    testing::wait_until(
        [&] {
            notes.remember(10);
            return journal_salt(db_path) != salt || notes.made() >= 1500;
        },
        "a checkpoint of Kyv's");
    EXPECT_NE(journal_salt(db_path), salt);
    held_by_kyv("after a checkpoint");
    EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
    expect_nothing_lost(home.path(), notes.made());
}

// A user looking into the file with `sqlite3`, a backup tool using SQLite's
// own backup or VACUUM INTO: none of them copies the journal in or deletes
// it, and Kyv loses nothing.
TEST(SharedUse, ReadsAndBackupsByAnotherProgramLoseNothing) {
    TempDir home;
    const auto db_path = shared_use_db(home.path());
    shared_use_first_start(home.path());
    int made = 0;
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        SharedUseNotes notes(kyv);
        const std::vector<std::vector<std::string>> others = {
            {"SELECT count(*) FROM agent_memories"},
            {"SELECT count(*) FROM agent_memories"},
            {fmt::format(".backup '{}'", (home.path() / "backup.db").string())},
            {fmt::format("VACUUM INTO '{}'", (home.path() / "vacuumed.db").string())},
        };
        notes.remember(5);
        for (const auto& other : others) {
            SCOPED_TRACE(other.front());
            other_program(db_path, other);
            EXPECT_TRUE(std::filesystem::exists(db_path.string() + "-wal"));
            EXPECT_TRUE(std::filesystem::exists(db_path.string() + "-shm"));
            EXPECT_EQ(testing::sqlite_shared_lock_holder(db_path), kyv.pid());
            notes.remember(10);
        }
        made = notes.made();
        EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
    }
    expect_nothing_lost(home.path(), made);
}

// Another program that writes rows of its own and checkpoints the journal
// (letting it start over, or truncating it) while Kyv writes: every write of
// both is there after a kill, and the journal Kyv wrote into after the
// checkpoint holds its mark, so the next start folds it with no doubt.
TEST(SharedUse, WritesAndCheckpointsOfAnotherProgramLoseNothing) {
    for (const std::string_view mode : {"TRUNCATE", "RESTART", "PASSIVE"}) {
        SCOPED_TRACE(mode);
        TempDir home;
        const auto db_path = shared_use_db(home.path());
        shared_use_first_start(home.path());
        int made = 0;
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            SharedUseNotes notes(kyv);
            notes.remember(3);
            other_program(db_path, {"CREATE TABLE IF NOT EXISTS other_rows (x)",
                                    "INSERT INTO other_rows VALUES (1), (2)"});
            other_program(db_path, {fmt::format("PRAGMA wal_checkpoint({})", mode)});
            notes.remember(3);
            other_program(db_path, {fmt::format("PRAGMA wal_checkpoint({})", mode),
                                    "INSERT INTO other_rows VALUES (3), (4)"});
            notes.remember(3);
            EXPECT_EQ(testing::sqlite_shared_lock_holder(db_path), kyv.pid());
            made = notes.made();
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        expect_nothing_lost(home.path(), made);
        EXPECT_EQ(shared_use_count(db_path, "SELECT count(*) FROM other_rows"), 4);
    }
}

// A read another program keeps open stops every checkpoint short of the
// journal's end: once the journal has grown past four times its usual size
// boot_health names the program and since when, and stops once it has let
// go. The journal only grows while the read lasts, and Kyv's next
// checkpoint after it brings it back to its usual size.
TEST(SharedUse, AReadAnotherProgramHoldsIsNamedWhileItLastsAndItsJournalShrinksAfter) {
    TempDir home;
    const auto db_path = shared_use_db(home.path());
    shared_use_first_start(home.path());
    int made = 0;
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        SharedUseNotes notes(kyv);
        const auto health = [&] { return kyv.call_resolved("boot_health", nlohmann::json::object()); };
        const auto journal_bytes = [&] {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(db_path.string() + "-wal", ec);
            return ec ? std::uintmax_t{0} : bytes;
        };
        testing::LockHolder reader(db_path, testing::LockHolder::Hold::Read);
        // The control: held, but the journal still of its usual size.
        notes.remember(20);
        EXPECT_EQ(health()["healthy"], true);
        constexpr std::uintmax_t kFrameBytes = 4096 + 24;
        // Never cut under the read: each size is at least the one before.
        std::uintmax_t held = journal_bytes();
        testing::wait_until(
            [&] {
                notes.remember(20);
                const auto now = journal_bytes();
                EXPECT_GE(now, held);
                held = now;
                return held > 32 + db::kHeldJournalFrames * kFrameBytes || notes.made() > 4000;
            },
            "a journal four times its usual size");
        ASSERT_GT(held, 32 + db::kHeldJournalFrames * kFrameBytes);
        const auto named = health();
        ASSERT_EQ(named["failures"].size(), 1u) << named.dump();
        EXPECT_EQ(named["failures"][0]["kind"], boot::kJournalHeldKind);
        const std::string summary = named["failures"][0]["summary"];
        EXPECT_NE(summary.find(fmt::format("Another program (sqlite3 (pid {})) has held a read of "
                                           "Kyv's database {} open since ",
                                           reader.pid(), db_path.string())),
                  std::string::npos)
            << summary;
        EXPECT_GE(journal_bytes(), held);
        reader.release();
        EXPECT_EQ(health()["healthy"], true);
        // Its next checkpoint copies the journal in and the commit after
        // begins it anew, cut back to its usual size.
        const int let_go_at = notes.made();
        testing::wait_until(
            [&] {
                notes.remember(5);
                return journal_bytes() <= static_cast<std::uintmax_t>(db::kUsualJournalBytes) ||
                       notes.made() > let_go_at + 500;
            },
            "the journal back to its usual size");
        EXPECT_LE(journal_bytes(), static_cast<std::uintmax_t>(db::kUsualJournalBytes))
            << "after " << notes.made() - let_go_at << " notes";
        notes.remember(20);
        made = notes.made();
        EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
    }
    expect_nothing_lost(home.path(), made);
}

}  // namespace
}  // namespace kyv
