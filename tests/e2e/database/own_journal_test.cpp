// A journal beside the database is set aside only on evidence that it
// belongs elsewhere, in the real binary, and the evidence is what the file
// and the journal hold. Kyv's own journal after a kill is always folded in,
// however the whole folder was copied, moved or touched since (times,
// inodes and files beside it are no evidence); one that holds no
// transaction of its own salts is empty. A journal Kyv did not write for
// this state of the file (another Kyv's, another database's, one of another
// page size, the crashed run's beside a backup put in the file's place
// whatever its times, another crashed folder's) is set aside before the
// start opens the file, which it leaves byte for byte as it was, and
// boot_health names where it lies and what it holds; but one the file needs
// to read whole is folded in. A journal with no evidence either way is
// folded in with the file kept as it was. `kyv recover` judges alike. A
// start that stops on its file copies no journal into it on the way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <sstream>

#include <fmt/format.h>

#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_mark.hpp"
#include "db/journal_judgement.hpp"
#include "db/own_journal.hpp"
#include "db/recover.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::int64_t kJournalHomeMemories = 300;
constexpr int kNotesBeforeTheKill = 5;

std::int64_t journal_count(const std::filesystem::path& db_path, std::string_view sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(sql, [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

std::vector<std::string> notes(std::string_view whose, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(fmt::format("{} note {}", whose, i));
    return texts;
}

// Kyv started in `home`, made to remember `texts`, and killed: its journal
// holds them.
void journal_remember_and_kill(const std::filesystem::path& home,
                               const std::vector<std::string>& texts) {
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    for (const auto& text : texts)
        kyv.call_resolved("kyv_remember_this", nlohmann::json{{"text", text}});
    EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
}

// The journal of another Kyv that remembered 20 things and was killed.
std::string journal_of_another_kyv() {
    TempDir other;
    journal_remember_and_kill(other.path(), notes("the other Kyv's", 20));
    return testing::read_file(testing::kyv_data_dir(other.path()) / "kyv.db-wal");
}

// The journal of a database that is not Kyv's, of pages of `page` bytes.
std::string journal_of_another_database(int page) {
    TempDir other;
    const auto path = other.path() / "other.db";
    auto conn = db::Connection::open(path).value();
    EXPECT_TRUE(
        conn.exec_batch(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; "
                                    "CREATE TABLE notes (body TEXT)",
                                    page)));
    EXPECT_TRUE(conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Into its journal alone: no checkpoint now or when it closes.
    EXPECT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(conn.execute("INSERT INTO notes VALUES (?1)", {fmt::format("note {}", i)}));
    conn.close();
    return testing::read_file(path.string() + "-wal");
}

constexpr std::string_view kOwnJournalMemories = "SELECT count(*) FROM agent_memories";
constexpr std::string_view kOwnJournalMine =
    "SELECT count(*) FROM agent_memories WHERE content LIKE 'mine note %'";

// Kyv in `home` starts healthy with nothing set aside, then stops; its file
// holds the file's memories and the notes its last run remembered.
void expect_every_write_folded_in(const std::filesystem::path& home, std::int64_t memories,
                                  std::int64_t mine) {
    const auto db_path = testing::kyv_data_dir(home) / "kyv.db";
    testing::expect_healthy_start(home);
    EXPECT_TRUE(db::files_kept_before_fold(db_path).empty());
    EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), memories);
    EXPECT_EQ(journal_count(db_path, kOwnJournalMine), mine);
}

// A home whose Kyv, on a file of 300 memories, remembered five notes and
// was killed; its data folder.
std::filesystem::path killed_with_notes(const std::filesystem::path& home) {
    const auto data_dir = testing::kyv_data_dir(home);
    testing::fill_kyv_database(data_dir / "kyv.db", kJournalHomeMemories);
    journal_remember_and_kill(home, notes("mine", kNotesBeforeTheKill));
    EXPECT_FALSE(testing::read_file(data_dir / "kyv.db-wal").empty());
    return data_dir;
}

void run(const std::vector<std::string>& argv) {
    const auto done = testing::run_program(argv);
    ASSERT_EQ(done.exit_code, 0) << argv[0] << ": " << done.err;
}

// Pages of the journal's frames written over the file's, as a checkpoint
// cut short leaves them: the first 1/`part` of the frames (0: all but the
// last), each frame's page in its place, in the order of the frames.
void copy_journal_into_file(const std::filesystem::path& db_path, std::size_t part) {
    constexpr std::size_t kFrame = 24 + 4096;
    const std::string journal = testing::read_file(db_path.string() + "-wal");
    const std::size_t frames = (journal.size() - 32) / kFrame;
    ASSERT_GT(frames, 2u);
    const std::size_t copied = part == 0 ? frames - 1 : frames / part;
    std::string bytes = testing::read_file(db_path);
    for (std::size_t i = 0; i < copied; ++i) {
        const std::size_t at = 32 + i * kFrame;
        const std::uint32_t page =
            db::read_be32(reinterpret_cast<const unsigned char*>(journal.data() + at));
        const std::size_t offset = static_cast<std::size_t>(page - 1) * 4096;
        if (bytes.size() < offset + 4096) bytes.resize(offset + 4096, '\0');
        bytes.replace(offset, 4096, journal, at + 24, 4096);
    }
    testing::write_file(db_path, bytes);
}

// A file of 300 memories Kyv has run on and stopped: it holds its mark, and
// a journal written on it since holds no change of its list of tables.
void fill_and_mark(const std::filesystem::path& home) {
    testing::fill_kyv_database(testing::kyv_data_dir(home) / "kyv.db", kJournalHomeMemories);
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Every way users copy, move or touch a data folder after a crash: the file
// may be another inode with other times, and nothing beside it may be
// there; its journal is folded in all the same.
TEST(OwnJournal, KyvsOwnJournalAfterAKillIsFoldedInHoweverTheFolderWasCopied) {
    const auto in_place = [](auto change) {
        return [change](const std::filesystem::path& from, const std::filesystem::path& to) {
            change(from);
            run({"mv", from, to});
        };
    };
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
            copy;
    } cases[] = {
        {"left as it was", in_place([](const auto&) {})},
        {"touch kyv.db", in_place([](const auto& dir) { run({"touch", dir / "kyv.db"}); })},
        {"a checkpoint cut short: the journal's first half already in the file",
         in_place([](const auto& dir) { copy_journal_into_file(dir / "kyv.db", 2); })},
        {"a checkpoint cut short: all but its last frame in the file",
         in_place([](const auto& dir) { copy_journal_into_file(dir / "kyv.db", 0); })},
        {"the record an earlier build kept, garbled",
         in_place([](const auto& dir) {
             testing::write_file(dir / "kyv.db.own-journal",
                                 "kyv own journal 2 file=1:2.3 journal=- sum=0\n");
         })},
        {"cp -a", [](const auto& from, const auto& to) { run({"cp", "-a", from, to}); }},
        {"cp -r", [](const auto& from, const auto& to) { run({"cp", "-r", from, to}); }},
        {"cp -r --no-preserve=timestamps (as scp -r)",
         [](const auto& from, const auto& to) {
             run({"cp", "-r", "--no-preserve=timestamps", from, to});
         }},
        {"rsync -a",
         [](const auto& from, const auto& to) {
             run({"rsync", "-a", from.string() + "/", to.string()});
         }},
        {"rsync -r",
         [](const auto& from, const auto& to) {
             run({"rsync", "-r", from.string() + "/", to.string()});
         }},
        {"mv", [](const auto& from, const auto& to) { run({"mv", from, to}); }},
        {"tar",
         [](const auto& from, const auto& to) {
             const auto archive = from.parent_path() / "folder.tar";
             run({"tar", "-cf", archive, "-C", from, "."});
             std::filesystem::create_directories(to);
             run({"tar", "-xf", archive, "-C", to});
         }},
        {"tar xm",
         [](const auto& from, const auto& to) {
             const auto archive = from.parent_path() / "folder.tar";
             run({"tar", "-cf", archive, "-C", from, "."});
             std::filesystem::create_directories(to);
             run({"tar", "-xmf", archive, "-C", to});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home, elsewhere;
        const auto data_dir = killed_with_notes(home.path());
        const auto copied = testing::kyv_data_dir(elsewhere.path());
        std::filesystem::create_directories(copied.parent_path());
        c.copy(data_dir, copied);
        expect_every_write_folded_in(elsewhere.path(), kJournalHomeMemories + kNotesBeforeTheKill,
                                     kNotesBeforeTheKill);
        EXPECT_FALSE(std::filesystem::exists(copied / "kyv.db.own-journal"));
    }
}

// The journal's header as SQLite writes it when the journal starts over
// after a checkpoint: the first salt one more, the second and the
// checkpoint's count new, its checksum anew; the frames after it are of the
// old salts.
void restart_header(const std::filesystem::path& wal) {
    std::string log = testing::read_file(wal);
    ASSERT_GE(log.size(), 32u);
    auto* bytes = reinterpret_cast<unsigned char*>(log.data());
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 3; i >= 0; --i, value >>= 8) bytes[at + i] = value & 0xFF;
    };
    put(12, db::read_be32(bytes + 12) + 1);
    put(16, db::read_be32(bytes + 16) + 1);
    put(20, 0x5a5a1234);
    const bool big_endian = (bytes[3] & 1) != 0;
    const auto word = [&](std::size_t at) {
        return big_endian ? db::read_be32(bytes + at)
                          : std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                std::uint32_t{bytes[at + 2]} << 16 |
                                std::uint32_t{bytes[at + 3]} << 24;
    };
    std::uint32_t s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < 24; i += 8) {
        s1 += word(i) + s2;
        s2 += word(i + 4) + s1;
    }
    put(24, s1);
    put(28, s2);
    testing::write_file(wal, log);
}

// Killed after the journal started over, before any transaction of its new
// salts: it holds nothing (its transactions are in the file), and nothing is
// set aside or said, at this start or the next.
TEST(OwnJournal, AJournalWithNoTransactionOfItsOwnSaltsIsEmpty) {
    TempDir home;
    const auto data_dir = killed_with_notes(home.path());
    const auto db_path = data_dir / "kyv.db";
    {
        // Its transactions copied into the file, the journal kept.
        auto conn = db::Connection::open(db_path).value();
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(conn.exec_batch("PRAGMA wal_checkpoint(PASSIVE)"));
        conn.close();
    }
    std::filesystem::remove(db_path.string() + "-shm");
    restart_header(db_path.string() + "-wal");
    for (int start = 0; start < 2; ++start)
        expect_every_write_folded_in(home.path(), kJournalHomeMemories + kNotesBeforeTheKill,
                                     kNotesBeforeTheKill);
}

// A first run killed: the file holds nothing yet, its journal everything,
// also when the folder was copied with `cp -r`. `kyv recover` finds it
// healthy, and the start folds the journal in and finds nothing missing.
TEST(OwnJournal, AFirstRunKilledKeepsEveryWriteWhereverItWasCopied) {
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "cp -r" : "in place");
        TempDir first, elsewhere;
        journal_remember_and_kill(first.path(), notes("mine", kNotesBeforeTheKill));
        std::filesystem::path home = first.path();
        if (copied) {
            std::filesystem::create_directories(testing::kyv_data_dir(elsewhere.path()).parent_path());
            run({"cp", "-r", testing::kyv_data_dir(first.path()),
                 testing::kyv_data_dir(elsewhere.path())});
            home = elsewhere.path();
        }
        const auto recovered = testing::run_kyv(home, {"recover"});
        EXPECT_EQ(recovered.exit_code, app::kRecoverDone) << recovered.out << recovered.err;
        EXPECT_NE(recovered.out.find(" is healthy "), std::string::npos) << recovered.out;
        expect_every_write_folded_in(home, kNotesBeforeTheKill, kNotesBeforeTheKill);
    }
}

// How a backup is put back over the crashed run's file.
enum class Restore { InPlace, ByRename, WithItsTimes };

// The evidence against a journal written on another state of the file.
constexpr std::string_view kAnotherState =
    "its transactions were written on a state of the database that the file does not hold";

// What a file alone holds (its journal unread), row by row, its mark aside:
// whether nothing of a journal reached it (the start may give it a fresh
// mark).
std::string rows_of(const std::filesystem::path& db_path) {
    const auto dump = testing::run_program(
        {"sqlite3", fmt::format("file:{}?immutable=1", db_path.string()), ".dump"});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    std::string rows;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("journal_mark") == std::string::npos) rows += line + "\n";
    return rows;
}

// What a case leaves beside the file before the start, and the evidence the
// start gives for setting it aside.
struct ForeignCase {
    const char* what;
    std::function<void(const std::filesystem::path& home, const std::filesystem::path& db_path)>
        prepare;
    std::string why;  // empty: the file's own, folded in
    // A file Kyv never ran on gets Kyv's mark at this start: only its rows
    // are compared then, not its bytes.
    bool marked_at_this_start = false;
};

TEST(OwnJournal, AJournalThatBelongsElsewhereIsSetAsideAndTheFileLeftAsItWas) {
    const std::string other_kyv = journal_of_another_kyv();
    ASSERT_FALSE(other_kyv.empty());
    const auto clean_stop = [](const std::filesystem::path& home) {
        KyvProcess kyv(home);
        kyv.wait_start_settled();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    };
    const auto kill = [](const std::filesystem::path& home) {
        journal_remember_and_kill(home, notes("mine", 1));
    };
    const auto put_journal = [](const std::filesystem::path& db_path, const std::string& bytes) {
        testing::write_file(db_path.string() + "-wal", bytes);
    };
    // A backup of the file, older than what Kyv wrote into it since, put
    // back over the crashed run's file: in place, by a rename, or in place
    // with the crashed file's times set on it.
    const auto restore_backup = [&](Restore how) {
        return [&, how](const std::filesystem::path& home, const std::filesystem::path& db) {
            clean_stop(home);
            const std::string backup = testing::read_file(db);
            {
                KyvProcess kyv(home);
                kyv.wait_start_settled();
                kyv.call_resolved("kyv_remember_this", {{"text", "after the backup"}});
                EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
            }
            kill(home);
            const auto inode = db::inode_of(db);
            struct stat crashed {};
            ASSERT_EQ(::stat(db.c_str(), &crashed), 0);
            if (how == Restore::ByRename) {
                testing::write_file(db.string() + ".backup", backup);
                std::filesystem::rename(db.string() + ".backup", db);
                return;
            }
            testing::write_file(db, backup);
            ASSERT_EQ(db::inode_of(db), inode);
            if (how != Restore::WithItsTimes) return;
            const timespec times[2] = {crashed.st_atim, crashed.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
        };
    };
    const ForeignCase cases[] = {
        // Its marks lie on the page of its own file's mark, which a file
        // Kyv marked later in its life does not share.
        {"another Kyv's journal after a kill",
         [&](const auto& home, const auto& db) {
             clean_stop(home);
             kill(home);
             put_journal(db, other_kyv);
         },
         std::string(db::kLaidOutAnew)},
        {"another Kyv's journal after a clean stop",
         [&](const auto& home, const auto& db) {
             clean_stop(home);
             put_journal(db, other_kyv);
         },
         std::string(db::kLaidOutAnew)},
        {"another database's journal, Kyv never ran on the file",
         [&](const auto&, const auto& db) { put_journal(db, journal_of_another_database(4096)); },
         std::string(db::kTablesOfAnotherFile), true},
        {"a journal of 8192-byte pages",
         [&](const auto& home, const auto& db) {
             clean_stop(home);
             put_journal(db, journal_of_another_database(8192));
         },
         "its pages are of 8192 bytes, and those of the database file of 4096"},
        {"an older backup copied over the file beside the crashed run's journal",
         restore_backup(Restore::InPlace), std::string(kAnotherState)},
        {"an older backup renamed over the file beside the crashed run's journal",
         restore_backup(Restore::ByRename), std::string(kAnotherState)},
        {"an older backup given the crashed file's modification time to the nanosecond",
         restore_backup(Restore::WithItsTimes), std::string(kAnotherState)},
        // The control: Kyv's own journal after a kill, folded in.
        {"Kyv's own journal after a kill", [&](const auto& home, const auto&) { kill(home); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        testing::fill_kyv_database(db_path, kJournalHomeMemories);
        c.prepare(home.path(), db_path);
        const std::string before = rows_of(db_path);
        const std::string journal = testing::read_file(db_path.string() + "-wal");

        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        const auto aside = db::journals_set_aside(db_path);
        if (c.why.empty()) {
            EXPECT_EQ(health["healthy"], true) << health.dump();
            EXPECT_TRUE(aside.empty());
        } else {
            // Nothing of it reached the file, and the user is told where it
            // is and what it holds.
            if (!c.marked_at_this_start) {
                EXPECT_TRUE(rows_of(db_path) == before);
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(testing::read_file(aside[0]) == journal);
            ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
            const auto& failure = health["failures"][0];
            EXPECT_EQ(failure["kind"], app::kForeignJournalFailureKind);
            EXPECT_EQ(failure["summary"], app::journal_set_aside_summary(db_path, aside[0]));
            EXPECT_NE(failure["summary"].get<std::string>().find(" committed transaction"),
                      std::string::npos);
            EXPECT_TRUE(failure["technical"].get<std::string>().starts_with(c.why))
                << failure.dump();
        }
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        // Every memory of the file is there, and those of its own journal.
        EXPECT_EQ(journal_count(db_path, kOwnJournalMemories),
                  kJournalHomeMemories + (c.why.empty() ? 1 : 0));
        EXPECT_EQ(journal_count(db_path, kOwnJournalMine), c.why.empty() ? 1 : 0);
        if (c.why.empty()) continue;
        // Said at every start while it is there.
        KyvProcess again(home.path());
        const auto later = again.unhealthy_boot();
        ASSERT_EQ(later["failures"].size(), 1u) << later.dump();
        EXPECT_EQ(later["failures"][0]["kind"], app::kForeignJournalFailureKind);
        EXPECT_EQ(again.stop(SIGTERM).exit_code, 0);
    }
}

// Two crashed data folders whose files were swapped: neither journal is
// folded into the other's file.
TEST(OwnJournal, TwoCrashedFoldersWithTheirFilesSwappedFoldNeitherJournal) {
    TempDir first, second;
    const auto first_db = killed_with_notes(first.path()) / "kyv.db";
    const auto second_db = killed_with_notes(second.path()) / "kyv.db";
    const std::string first_bytes = testing::read_file(first_db);
    const std::string second_bytes = testing::read_file(second_db);
    testing::write_file(first_db, second_bytes);
    testing::write_file(second_db, first_bytes);
    const std::string rows_in_first = rows_of(first_db);
    const std::string rows_in_second = rows_of(second_db);
    for (const auto& [home, db_path, rows] :
         {std::tuple{first.path(), first_db, rows_in_first},
          std::tuple{second.path(), second_db, rows_in_second}}) {
        KyvProcess kyv(home);
        const auto health = kyv.unhealthy_boot();
        ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
        EXPECT_EQ(health["failures"][0]["kind"], app::kForeignJournalFailureKind);
        EXPECT_TRUE(health["failures"][0]["technical"].get<std::string>().starts_with(
            kAnotherState));
        EXPECT_EQ(db::journals_set_aside(db_path).size(), 1u);
        EXPECT_TRUE(rows_of(db_path) == rows);
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), kJournalHomeMemories);
    }
}

// A file that does not read whole without its journal needs it: the
// journal is folded in though the file holds another generation than those
// the journal names (its mark rewritten by another program), since a page
// of it the journal holds anew was overwritten, and the start says so.
TEST(OwnJournal, AJournalTheFileNeedsIsFoldedInAgainstTheEvidence) {
    TempDir home;
    fill_and_mark(home.path());
    journal_remember_and_kill(home.path(), notes("mine", kNotesBeforeTheKill));
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    // The file alone, its mark rewritten through a copy of it.
    std::int64_t mark_page = 0;
    std::string bytes;
    {
        const auto alone = db_path.parent_path() / "alone.db";
        std::filesystem::copy_file(db_path, alone);
        auto conn = db::Connection::open(alone).value();
        ASSERT_TRUE(conn.execute("UPDATE journal_mark SET generation = 77 WHERE id = 1"));
        mark_page = conn.query_one("SELECT rootpage FROM sqlite_schema WHERE name = "
                                   "'journal_mark'",
                                   [](const db::Row& row) { return row.int64(0); })
                        .value();
        ASSERT_TRUE(conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
        conn.close();
        bytes = testing::read_file(alone);
        std::filesystem::remove(alone);
    }
    // The first page past the first that a frame of the journal holds and
    // the file has too, its mark's aside.
    const std::string journal = testing::read_file(db_path.string() + "-wal");
    const auto pages = static_cast<std::uint32_t>(bytes.size() / 4096);
    std::uint32_t page = 0;
    for (std::size_t at = 32; at + 24 <= journal.size() && page == 0; at += 24 + 4096) {
        const std::uint32_t number =
            db::read_be32(reinterpret_cast<const unsigned char*>(journal.data() + at));
        if (number > 1 && number <= pages && number != mark_page) page = number;
    }
    ASSERT_NE(page, 0u);
    bytes.replace(static_cast<std::size_t>(page - 1) * 4096, 4096, std::string(4096, 'x'));
    testing::write_file(db_path, bytes);

    expect_every_write_folded_in(home.path(), kJournalHomeMemories + kNotesBeforeTheKill,
                                 kNotesBeforeTheKill);
    const std::string log = testing::read_file(db_path.parent_path() / "startup.log");
    EXPECT_NE(log.find(fmt::format("[db] the journal beside the database is folded in although {}",
                                   kAnotherState)),
              std::string::npos)
        << log;
}

// Nothing beside the database holds a checkpoint: with every other file of
// the data folder made immutable while Kyv runs, the journal is still
// copied into the file as it grows, and every write is there after a kill.
TEST(OwnJournal, NoFileBesideTheDatabaseHoldsACheckpoint) {
    constexpr int kWrites = 1500;
    TempDir home;
    KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto data_dir = kyv.data_dir();
    // Made writable again however the test ends: the folder is removed after.
    struct Frozen {
        std::vector<std::filesystem::path> paths;
        void thaw() {
            for (const auto& path : paths) (void)testing::run_program({"chattr", "-i", path});
            paths.clear();
        }
        ~Frozen() { thaw(); }
    } frozen;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "kyv.db" || name == "kyv.db-wal" || name == "kyv.db-shm") continue;
        if (testing::run_program({"chattr", "+i", entry.path()}).exit_code != 0) break;
        frozen.paths.push_back(entry.path());
    }
    if (frozen.paths.empty())
        GTEST_SKIP() << "no file of the data folder could be made immutable here";
    std::uintmax_t largest = 0;
    for (int i = 0; i < kWrites; ++i) {
        kyv.call_resolved("kyv_remember_this", {{"text", fmt::format("frozen note {}", i)}});
        largest = std::max(largest, std::filesystem::file_size(data_dir / "kyv.db-wal"));
    }
    EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
    frozen.thaw();
    // About 4 MB at the most between two checkpoints; without them, over 40 MB.
    EXPECT_LT(largest, 10u << 20);
    const auto db_path = data_dir / "kyv.db";
    expect_every_write_folded_in(home.path(), kWrites, 0);
    EXPECT_EQ(journal_count(db_path, "SELECT count(*) FROM agent_memories WHERE content LIKE "
                                     "'frozen note %'"),
              kWrites);
}

// A journal another program holds open while Kyv starts is live: the two
// share it, as SQLite shares a journal, and nothing is set aside.
TEST(OwnJournal, AJournalAProgramHoldsOpenIsLiveAndShared) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    testing::fill_kyv_database(db_path, kJournalHomeMemories);
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(conn.execute(
        "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
        "provenance, visibility, confidence, created_at, updated_at) VALUES ('held', 'kyv', "
        "'SEMANTIC', 'mine note 0', 'NORMAL', 'USER_STATEMENT', 'PRIVATE', 0.7, 1, 1)"));
    ASSERT_FALSE(testing::read_file(db_path.string() + "-wal").empty());
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        EXPECT_EQ(health["healthy"], true) << health.dump();
        EXPECT_TRUE(db::journals_set_aside(db_path).empty());
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    conn.close();
    EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), kJournalHomeMemories + 1);
    EXPECT_EQ(journal_count(db_path, kOwnJournalMine), 1);
}

// `kyv recover` run before any start: the journal of another Kyv beside the
// file is not folded in; every row of the file is kept, the journal beside
// the kept copy.
TEST(OwnJournal, RecoverKeepsEveryRowOfTheFileAndTheJournalBesideItsCopy) {
    const std::string other_kyv = journal_of_another_kyv();
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    testing::fill_kyv_database(db_path, kJournalHomeMemories);
    journal_remember_and_kill(home.path(), notes("mine", 1));
    testing::write_file(db_path.string() + "-wal", other_kyv);

    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find(fmt::format("  its journal could not be folded in ({}",
                                             db::kLaidOutAnew)),
              std::string::npos)
        << recovered.out;
    EXPECT_NE(
        recovered.out.find(fmt::format("  agent_memories: {} row(s) kept\n", kJournalHomeMemories)),
        std::string::npos)
        << recovered.out;
    const auto kept = db::recover::kept_copies(db_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(testing::read_file(kept[0].string() + "-wal") == other_kyv);
    EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), kJournalHomeMemories);
}

// A start that stops on its file (a page of its list of tables overwritten,
// Kyv's own journal beside it) copies nothing of the journal into it on the
// way out: the file and the journal are as they were.
TEST(OwnJournal, AStartThatStopsOnADamagedFileLeavesItByteForByte) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_and_mark(home.path());
    journal_remember_and_kill(home.path(), notes("mine", 1));
    std::int64_t page = 0;
    {
        auto conn = db::Connection::open(db_path).value();
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        page = conn.query_one("SELECT max(pageno) FROM dbstat WHERE name = 'sqlite_schema' AND "
                              "pagetype = 'leaf'",
                              [](const db::Row& row) { return row.int64(0); })
                   .value();
        conn.close();
    }
    ASSERT_GT(page, 1);
    std::string bytes = testing::read_file(db_path);
    bytes.replace(static_cast<std::size_t>(page - 1) * 4096, 4096, std::string(4096, 'x'));
    testing::write_file(db_path, bytes);
    const std::string journal = testing::read_file(db_path.string() + "-wal");
    ASSERT_FALSE(journal.empty());

    const auto run = testing::run_kyv(home.path(), {});
    EXPECT_EQ(run.exit_code, app::kUnreadableDatabaseExitCode) << run.err;
    EXPECT_NE(run.err.find("Kyv has changed nothing in it"), std::string::npos) << run.err;
    EXPECT_TRUE(testing::read_file(db_path) == bytes);
    EXPECT_TRUE(testing::read_file(db_path.string() + "-wal") == journal);
}

}  // namespace
}  // namespace kyv
