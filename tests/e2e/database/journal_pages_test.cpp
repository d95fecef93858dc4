// A journal is folded only into the pages it was written on, in the real
// binary: a copy that carries the file's mark but not its pages (VACUUM
// INTO, .dump read back, a copy from before another program changed or
// VACUUMed the stopped file), the other copy of a folder run apart, another
// program's journal with a mark row copied into it: none is folded, and the
// file in place reads whole with all its rows. A copy made with SQLite's
// backup, which keeps the pages, is folded (the control). An earlier
// build's crash is folded whole and quietly: no copy, no warning. A mark
// another program changed or removed beside a crashed journal sets it aside
// with words whose way back works.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/db_health.hpp"
#include "db/connection.hpp"
#include "db/journal_judgement.hpp"
#include "db/migrations.hpp"
#include "db/own_file.hpp"
#include "db/schema.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/lock_holder.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/small_disk.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::int64_t kPagesHomeMemories = 60;

std::filesystem::path pages_db(const std::filesystem::path& home) {
    return testing::kyv_data_dir(home) / "kyv.db";
}

std::int64_t pages_count(const std::filesystem::path& db_path, std::string_view sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(sql, [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

std::int64_t notes_like(const std::filesystem::path& db_path, std::string_view whose) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(
        "SELECT count(*) FROM agent_memories WHERE content LIKE ?1", {fmt::format("{} %", whose)},
        [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

constexpr std::string_view kPagesMemories = "SELECT count(*) FROM agent_memories";

void sqlite3_on(const std::filesystem::path& db, std::vector<std::string> statements) {
    statements.insert(statements.begin(), {"sqlite3", db.string(), ".timeout 5000"});
    const auto done = testing::run_program(statements);
    ASSERT_EQ(done.exit_code, 0) << done.err;
}

void remember(const KyvProcess& kyv, std::string_view whose, int count) {
    for (int i = 0; i < count; ++i)
        kyv.call_resolved("kyv_remember_this", {{"text", fmt::format("{} note {}", whose, i)}});
}

// A data folder of 60 memories that Kyv ran on and stopped.
void pages_home(const std::filesystem::path& home) {
    testing::fill_kyv_database(pages_db(home), kPagesHomeMemories);
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// The file in place reads whole (PRAGMA integrity_check, its journal set
// aside), and the start says the journal was not folded in, why and where.
void expect_set_aside(const std::filesystem::path& home, std::string_view why) {
    const auto db_path = pages_db(home);
    KyvProcess kyv(home);
    const auto health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    const auto& failure = health["failures"][0];
    EXPECT_EQ(failure["kind"], app::kForeignJournalFailureKind);
    EXPECT_TRUE(failure["technical"].get<std::string>().starts_with(why)) << failure.dump();
    const auto aside = db::journals_set_aside(db_path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(failure["summary"], app::journal_set_aside_summary(db_path, aside[0]));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    auto conn = db::Connection::open(db_path).value();
    EXPECT_EQ(conn.query_one("PRAGMA integrity_check", [](const db::Row& row) { return row.text(0); })
                  .value_or(""),
              "ok");
    conn.close();
}

// A copy of the file made while Kyv ran, put in the file's place beside the
// journal of the run killed after it: a copy of SQLite's backup keeps the
// pages and takes the journal; one laid out anew does not, and keeps every
// row it holds.
TEST(JournalPages, ACopyLaidOutAnewNeverTakesTheJournal) {
    const struct {
        const char* what;
        std::string_view why;  // empty: the journal is folded in
        std::function<void(const std::filesystem::path& db, const std::filesystem::path& copy)>
            copy;
    } cases[] = {
        {"VACUUM INTO", db::kLaidOutAnew,
         [](const auto& db, const auto& copy) {
             sqlite3_on(db, {fmt::format("VACUUM INTO '{}'", copy.string())});
         }},
        {".dump read back", db::kLaidOutAnew,
         [](const auto& db, const auto& copy) {
             const auto dump = testing::run_program({"sqlite3", db.string(), ".dump"});
             ASSERT_EQ(dump.exit_code, 0) << dump.err;
             const auto script = copy.parent_path() / "dump.sql";
             testing::write_file(script, dump.out);
             sqlite3_on(copy, {fmt::format(".read '{}'", script.string())});
         }},
        {"SQLite's backup (the control)", "",
         [](const auto& db, const auto& copy) {
             sqlite3_on(db, {fmt::format(".backup '{}'", copy.string())});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        pages_home(home.path());
        const auto db_path = pages_db(home.path());
        const auto copy = home.path() / "copy.db";
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            remember(kyv, "before", 5);
            c.copy(db_path, copy);
            remember(kyv, "after", 50);
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        std::filesystem::rename(copy, db_path);
        std::filesystem::remove(db_path.string() + "-shm");
        if (c.why.empty()) {
            testing::expect_healthy_start(home.path());
            EXPECT_EQ(notes_like(db_path, "before"), 5);
            EXPECT_EQ(notes_like(db_path, "after"), 50);
        } else {
            expect_set_aside(home.path(), c.why);
            EXPECT_EQ(pages_count(db_path, kPagesMemories), kPagesHomeMemories + 5);
            EXPECT_EQ(notes_like(db_path, "after"), 0);
        }
    }
}

// A copy of the stopped file taken before another program changed it (rows
// deleted; rows deleted and the file VACUUMed), put back beside the journal
// Kyv wrote on the changed file: Kyv gave the changed file a fresh
// generation before writing, so the copy does not take the journal.
TEST(JournalPages, ACopyFromBeforeAnotherProgramChangedTheFileNeverTakesTheJournal) {
    const struct {
        const char* change;
        std::string_view why;
    } changes[] = {
        {"DELETE FROM agent_memories WHERE rowid % 3 = 0", db::kAnotherState},
        // The mark's page moved with the rest.
        {"DELETE FROM agent_memories WHERE rowid % 3 = 0; VACUUM", db::kLaidOutAnew},
    };
    for (const auto& [change, why] : changes) {
        SCOPED_TRACE(change);
        TempDir home;
        pages_home(home.path());
        const auto db_path = pages_db(home.path());
        const std::string before = testing::read_file(db_path);
        sqlite3_on(db_path, {change});
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            remember(kyv, "mine", 5);
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        testing::write_file(db_path, before);
        std::filesystem::remove(db_path.string() + "-shm");
        expect_set_aside(home.path(), why);
        EXPECT_EQ(pages_count(db_path, kPagesMemories), kPagesHomeMemories);
    }
}

// Two copies of one stopped folder run apart and killed, their journals
// swapped (one of them after a checkpoint a reader cut short): neither
// journal is folded into the other's file, which keeps its own rows.
TEST(JournalPages, TwoCopiesOfOneFolderNeverTakeEachOthersJournal) {
    for (const bool cut_short : {false, true}) {
        SCOPED_TRACE(cut_short ? "a checkpoint cut short in the first" : "no checkpoint");
        TempDir origin, first, second;
        pages_home(origin.path());
        const struct Copy {
            const TempDir* home;
            std::string_view whose;
            bool cut;
        } copies[] = {{&first, "first", cut_short}, {&second, "second", false}};
        for (const Copy& copy : copies) {
            const auto home = copy.home->path();
            std::filesystem::create_directories(testing::kyv_data_dir(home).parent_path());
            ASSERT_EQ(testing::run_program({"cp", "-r", testing::kyv_data_dir(origin.path()),
                                            testing::kyv_data_dir(home)})
                          .exit_code,
                      0);
            KyvProcess kyv(home);
            kyv.wait_start_settled();
            remember(kyv, copy.whose, 10);
            if (copy.cut) {
                // A reader holds the journal while Kyv checkpoints: each
                // checkpoint copies only pages no write changed since it
                // began, so the file alone holds none of the journal's states.
                testing::LockHolder reader(pages_db(home), testing::LockHolder::Hold::Read);
                remember(kyv, copy.whose, 250);
                reader.release();
            }
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        const auto journal_of = [](const Copy& copy) {
            return pages_db(copy.home->path()).string() + "-wal";
        };
        const std::string first_journal = testing::read_file(journal_of(copies[0]));
        testing::write_file(journal_of(copies[0]), testing::read_file(journal_of(copies[1])));
        testing::write_file(journal_of(copies[1]), first_journal);
        for (const Copy& copy : copies) {
            SCOPED_TRACE(copy.whose);
            const auto db_path = pages_db(copy.home->path());
            std::filesystem::remove(db_path.string() + "-shm");
            {
                KyvProcess kyv(copy.home->path());
                const auto health = kyv.unhealthy_boot();
                const auto failures = health["failures"];
                EXPECT_TRUE(std::ranges::any_of(failures, [](const auto& failure) {
                    return failure["kind"] == app::kForeignJournalFailureKind &&
                           failure["technical"].template get<std::string>().starts_with(
                               db::kAnotherState);
                })) << health.dump();
                EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
            }
            const std::string other = copy.whose == "first" ? "second" : "first";
            EXPECT_EQ(notes_like(db_path, other), 0);
            // A file a reader's checkpoint cut short holds none of its
            // journal's states alone: it needs its own journal.
            if (!copy.cut) {
                EXPECT_EQ(pages_count(db_path, "SELECT count(*) FROM pragma_integrity_check "
                                               "WHERE integrity_check <> 'ok'"),
                          0);
            }
        }
    }
}

// Another program's database whose journal holds a mark row copied from
// Kyv's file (the same generation), beside Kyv's file: the row lies on
// another page than Kyv's, and the journal is not folded.
TEST(JournalPages, AMarkCopiedIntoAnotherDatabasesJournalIsNotTaken) {
    TempDir home;
    pages_home(home.path());
    const auto db_path = pages_db(home.path());
    const auto [generation, follows] =
        [&] {
            auto conn = db::Connection::open(db_path).value();
            auto mark = conn.query_one("SELECT generation, follows FROM journal_mark",
                                       [](const db::Row& row) {
                                           return std::pair(row.int64(0), row.int64(1));
                                       })
                            .value();
            conn.close();
            return mark;
        }();
    const auto other = home.path() / "other.db";
    sqlite3_on(other, {"PRAGMA journal_mode=WAL", "CREATE TABLE notes (body TEXT)",
                       std::string(db::schema::kJournalMarkTable),
                       "PRAGMA wal_checkpoint(TRUNCATE)"});
    {
        auto conn = db::Connection::open(other).value();
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(conn.execute(
            "INSERT INTO journal_mark (id, kind, version, generation, follows) VALUES (1, ?1, 1, "
            "?2, ?3)",
            {"kyv journal mark", generation, follows}));
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(conn.execute("INSERT INTO notes VALUES (?1)", {fmt::format("theirs {}", i)}));
        conn.close();
    }
    testing::write_file(db_path.string() + "-wal", testing::read_file(other.string() + "-wal"));
    expect_set_aside(home.path(), db::kLaidOutAnew);
    EXPECT_EQ(pages_count(db_path, kPagesMemories), kPagesHomeMemories);
}

// Notes written by another build, or another program, into the file's
// journal alone (no mark, no checkpoint): what a build killed leaves.
void unmarked_notes(const std::filesystem::path& db_path, int count) {
    auto conn = db::Connection::open(db_path).value();
    ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=WAL"));
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, created_at, updated_at) VALUES (?1, 'kyv', "
            "'SEMANTIC', ?2, 'NORMAL', 'USER_STATEMENT', 'PRIVATE', 0.7, 1, 1)",
            {fmt::format("earlier{}", i), fmt::format("earlier note {}", i)}));
    conn.close();
}

constexpr int kEarlierNotes = 5;

// What an earlier build leaves when it is killed.
struct EarlierCrash {
    const char* what;
    std::int64_t memories;  // in the file and its journal together
    std::function<void(const std::filesystem::path& home)> leave;
};

const EarlierCrash kEarlierCrashes[] = {
    {"a build that did not mark its file", kPagesHomeMemories + kEarlierNotes,
     [](const std::filesystem::path& home) {
         testing::fill_kyv_database(pages_db(home), kPagesHomeMemories);
         unmarked_notes(pages_db(home), kEarlierNotes);
     }},
    {"that build's first run (the file 4096 bytes, everything in its journal)", kEarlierNotes,
     [](const std::filesystem::path& home) {
         const auto db_path = pages_db(home);
         std::filesystem::create_directories(db_path.parent_path());
         auto conn = db::Connection::open(db_path).value();
         ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                   SQLITE_OK);
         ASSERT_TRUE(conn.exec_batch("PRAGMA journal_mode=WAL"));
         ASSERT_TRUE(db::migrations::bring_up_to_date(conn, db_path));
         conn.close();
         unmarked_notes(db_path, kEarlierNotes);
         ASSERT_EQ(std::filesystem::file_size(db_path), 4096u);
     }},
    {"the build before this one, killed before its first mark", kPagesHomeMemories + kEarlierNotes,
     [](const std::filesystem::path& home) {
         pages_home(home);
         // That build's record of its clean stop names no generation.
         const auto record = db::clean_stop_record_path(pages_db(home));
         std::string line = testing::read_file(record);
         line = line.substr(0, line.find(" generation=")) + "\n";
         line.replace(line.find("stop 2"), 6, "stop 1");
         testing::write_file(record, line);
         unmarked_notes(pages_db(home), kEarlierNotes);
     }},
};

// The next start after an earlier build's crash: healthy, nothing set
// aside or kept, every write of that build there, and the start-up log
// says the journal was folded in with no mark.
void expect_earlier_crash_folded(const std::filesystem::path& home, std::int64_t memories) {
    const auto db_path = pages_db(home);
    testing::expect_healthy_start(home);
    EXPECT_TRUE(db::files_kept_before_fold(db_path).empty());
    EXPECT_EQ(pages_count(db_path, kPagesMemories), memories);
    EXPECT_EQ(notes_like(db_path, "earlier"), kEarlierNotes);
    const std::string log = testing::read_file(db_path.parent_path() / "startup.log");
    EXPECT_NE(log.find("[db] the journal beside the database is folded in with no evidence"),
              std::string::npos)
        << log;
}

// An earlier build's crash, opened by this build: its journal, which holds
// no mark, is folded in as that build would have, whole and quietly, also
// when this build's first start is killed again and again.
TEST(JournalPages, AnEarlierBuildsCrashIsFoldedWholeAndQuietly) {
    for (const auto& crash : kEarlierCrashes) {
        for (const int kills : {0, 10}) {
            SCOPED_TRACE(fmt::format("{}, then {} kills during this build's first start",
                                     crash.what, kills));
            TempDir home;
            crash.leave(home.path());
            for (int i = 0; i < kills; ++i) {
                testing::KyvClient start(home.path(), {}, fmt::format("start{}", i));
                std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
                ::kill(start.pid(), SIGKILL);
                (void)start.wait();
            }
            expect_earlier_crash_folded(home.path(), crash.memories);
        }
    }
}

// The same on a full disk: the start cannot go on, and nothing of the
// journal is set aside; once there is room, it is folded in.
TEST(JournalPages, AnEarlierBuildsCrashOnAFullDiskIsFoldedOnceThereIsRoom) {
    TempDir home;
    auto disk = testing::SmallDisk::mount(home / ".local/share", 8 * 1024 * 1024);
    if (!disk) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    const EarlierCrash& crash = kEarlierCrashes[0];
    crash.leave(home.path());
    (*disk)->fill();
    const auto run = testing::run_kyv(home.path(), {});
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_NE(run.exit_code, 0) << run.err;
    EXPECT_TRUE(db::journals_set_aside(pages_db(home.path())).empty());
    (*disk)->free();
    expect_earlier_crash_folded(home.path(), crash.memories);
}

// Kyv's own journal after a kill, beside its file whose mark another program
// changed or removed meanwhile (the journal moved away while it did): set
// aside with words that say so, whose way back folds every write in.
TEST(JournalPages, AMarkAnotherProgramChangedOrRemovedIsSaidSo) {
    const struct {
        const char* change;
        std::string_view why;
    } cases[] = {
        {"UPDATE journal_mark SET generation = 5", db::kAnotherState},
        {"DELETE FROM journal_mark", db::kMarkGone},
        {"DROP TABLE journal_mark", db::kMarkGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TempDir home;
        pages_home(home.path());
        const auto db_path = pages_db(home.path());
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            remember(kyv, "mine", 5);
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        const auto away = home.path() / "journal-away";
        std::filesystem::rename(db_path.string() + "-wal", away);
        std::filesystem::remove(db_path.string() + "-shm");
        sqlite3_on(db_path, {c.change});
        std::filesystem::rename(away, db_path.string() + "-wal");
        expect_set_aside(home.path(), c.why);
        // The way back the words give.
        const auto aside = db::journals_set_aside(db_path);
        ASSERT_EQ(aside.size(), 1u);
        const std::string said = app::journal_set_aside_summary(db_path, aside[0]);
        const std::string fold = fmt::format(
            "stop Kyv at once, put {} beside it as {}-wal and fold it in with the sqlite3 tool "
            "(`sqlite3 {} \"PRAGMA wal_checkpoint(TRUNCATE)\"`)",
            aside[0].string(), db_path.string(), db_path.string());
        ASSERT_NE(said.find(fold), std::string::npos) << said;
        std::filesystem::rename(aside[0], db_path.string() + "-wal");
        sqlite3_on(db_path, {"PRAGMA wal_checkpoint(TRUNCATE)"});
        testing::expect_healthy_start(home.path());
        EXPECT_EQ(notes_like(db_path, "mine"), 5);
        EXPECT_EQ(pages_count(db_path, kPagesMemories), kPagesHomeMemories + 5);
    }
}

// Copies of the file an earlier build kept before folding a journal with no
// mark: a whole one is named at every start while it is there; one a kill
// cut short (shorter than its header says) is not.
TEST(JournalPages, OnlyAWholeCopyAnEarlierBuildKeptIsNamed) {
    TempDir home;
    pages_home(home.path());
    const auto db_path = pages_db(home.path());
    const std::string bytes = testing::read_file(db_path);
    const auto whole = db_path.string() + ".before-journal-2026-01-01T00-00-00Z";
    const auto cut = db_path.string() + ".before-journal-2026-01-02T00-00-00Z";
    testing::write_file(whole, bytes);
    testing::write_file(cut, bytes.substr(0, 2 * 4096));
    KyvProcess kyv(home.path());
    const auto health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kUnprovenJournalFailureKind);
    EXPECT_EQ(health["failures"][0]["summary"], app::unproven_journal_summary(db_path, whole));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

}  // namespace
}  // namespace kyv
