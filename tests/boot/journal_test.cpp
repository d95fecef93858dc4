// The start-up database diagnosis on real database files: when it copies, what
// it answers for sound and damaged main files, that it leaves nothing behind,
// and that the copy never goes through a link or into a folder not our own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "boot/journal.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::boot::journal {
namespace {

namespace fs = std::filesystem;
using kyv::testing::read_file;
using kyv::testing::TempDb;
using kyv::testing::TempDir;
using kyv::testing::write_file;

// A database in WAL mode with a table, an index and some rows, checkpointed
// so that the main file alone holds everything.
void make_sound_database(const TempDb& tmp) {
    {
        auto conn = tmp.connect();
        ASSERT_TRUE(conn.exec_batch(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE t (a TEXT);"
            "CREATE INDEX t_a ON t (a);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
            "  INSERT INTO t SELECT printf('row %06d with some padding to fill pages', i) FROM n;"
            "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
}

// Side files no connection could use. (Opening the database would remove
// them again, so they come last.)
void add_bad_side_files(const TempDb& tmp) {
    write_file(fs::path(tmp.path().native() + "-wal"), std::string(4096, 'x'));
    write_file(fs::path(tmp.path().native() + "-shm"), std::string(100, 'y'));
}

// Overwrites the index's root page with garbage, so that the file still opens
// and lists its schema but fails PRAGMA integrity_check.
void damage_index(const TempDb& tmp) {
    std::int64_t root = 0;
    std::int64_t page_size = 0;
    {
        auto conn = tmp.connect();
        root = conn.query_one("SELECT rootpage FROM sqlite_master WHERE name = 't_a'",
                              [](const db::Row& r) { return r.int64(0); })
                   .value();
        page_size =
            conn.query_one("PRAGMA page_size", [](const db::Row& r) { return r.int64(0); }).value();
    }
    std::string bytes = read_file(tmp.path());
    const auto at = static_cast<std::size_t>((root - 1) * page_size);
    const auto size = static_cast<std::size_t>(page_size);
    ASSERT_LE(at + size, bytes.size());
    bytes.replace(at, size, std::string(size, '\x5a'));
    write_file(tmp.path(), bytes);
}

bool is_empty_folder(const fs::path& folder) {
    return fs::is_empty(folder);
}

std::string copy_name() {
    return "db-alone-" + std::to_string(::getpid()) + ".sqlite";
}

TEST(Diagnosis, WithoutSideFilesAnswersFalseAndMakesNothing) {
    TempDb tmp;
    {
        auto conn = tmp.connect();
        ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a)"));
    }
    const fs::path folder = tmp.dir() / "diag";
    EXPECT_FALSE(side_files_exist(tmp.path()));
    EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::NotHealthy);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(Diagnosis, EitherSideFileCounts) {
    for (const char* suffix : {"-wal", "-shm"}) {
        TempDb tmp;
        write_file(fs::path(tmp.path().native() + suffix), "");
        EXPECT_TRUE(side_files_exist(tmp.path())) << suffix;
    }
}

TEST(Diagnosis, ASoundMainFileIsHealthyAndNothingIsLeftOrChanged) {
    TempDb tmp;
    make_sound_database(tmp);
    add_bad_side_files(tmp);
    const std::string main_before = read_file(tmp.path());
    const std::string wal_before = read_file(tmp.path().native() + "-wal");
    const fs::path folder = tmp.dir() / "parent" / "diag";

    EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::Healthy);
    EXPECT_TRUE(is_empty_folder(folder)) << "the copy and its -wal and -shm are removed";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(tmp.path()), main_before);
    EXPECT_EQ(read_file(tmp.path().native() + "-wal"), wal_before);
}

TEST(Diagnosis, ADamagedMainFileIsNotHealthy) {
    struct Case {
        const char* name;
        void (*damage)(const TempDb&);
    };
    const Case cases[] = {
        {"fails the integrity check", damage_index},
        {"is not a database",
         [](const TempDb& t) { write_file(t.path(), std::string(8192, 'q')); }},
        {"is empty of pages it claims",
         [](const TempDb& t) { fs::resize_file(t.path(), 4096 * 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb tmp;
        make_sound_database(tmp);
        c.damage(tmp);
        add_bad_side_files(tmp);
        const fs::path folder = tmp.dir() / "diag";
        EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::NotHealthy);
        EXPECT_TRUE(is_empty_folder(folder));
    }
}

TEST(Diagnosis, ALeftoverCopyIsReplacedNotReused) {
    TempDb tmp;
    make_sound_database(tmp);
    add_bad_side_files(tmp);
    const fs::path folder = tmp.dir() / "diag";
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all);
    write_file(folder / copy_name(), "garbage from an earlier process");
    write_file(folder / (copy_name() + "-wal"), std::string(4096, 'w'));
    EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::Healthy);
    EXPECT_TRUE(is_empty_folder(folder));
}

TEST(Diagnosis, ALinkInPlaceOfTheCopyIsNotFollowed) {
    TempDb tmp;
    make_sound_database(tmp);
    add_bad_side_files(tmp);
    const fs::path folder = tmp.dir() / "diag";
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path victim = tmp.dir() / "victim.txt";
    write_file(victim, "keep me");
    fs::create_symlink(victim, folder / copy_name());

    EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::Healthy);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(is_empty_folder(folder));
}

TEST(Diagnosis, RefusesAFolderThatIsNotPrivatelyOurs) {
    struct Case {
        const char* name;
        // Prepares `folder` inside `dir`; false skips the case.
        bool (*prepare)(const fs::path& dir, const fs::path& folder);
    };
    const Case cases[] = {
        {"a link to a folder of ours",
         [](const fs::path& dir, const fs::path& folder) {
             fs::create_directory(dir / "elsewhere");
             fs::permissions(dir / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(dir / "elsewhere", folder);
             return true;
         }},
        {"open to other users",
         [](const fs::path&, const fs::path& folder) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
             return true;
         }},
        {"owned by another user",
         [](const fs::path&, const fs::path& folder) {
             if (::geteuid() != 0) return false;  // only root can give a folder away
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             return ::chown(folder.c_str(), 65534, 65534) == 0;
         }},
        {"a file",
         [](const fs::path&, const fs::path& folder) {
             write_file(folder, "not a folder");
             return true;
         }},
        {"under a file",
         [](const fs::path& dir, const fs::path&) {
             write_file(dir / "blocker", "not a folder");
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb tmp;
        make_sound_database(tmp);
        add_bad_side_files(tmp);
        const bool nested = std::string_view(c.name) == "under a file";
        const fs::path folder = nested ? tmp.dir() / "blocker" / "diag" : tmp.dir() / "diag";
        if (!c.prepare(tmp.dir().path(), folder)) continue;
        EXPECT_EQ(probe_lone_copy(tmp.path(), folder), LoneCopyOutcome::Inconclusive);
        EXPECT_FALSE(fs::exists(tmp.dir() / "elsewhere" / copy_name()));
        EXPECT_FALSE(fs::exists(folder / copy_name()));
    }
}

TEST(Diagnosis, UsesAPrivateFolderInTheTempFolder) {
    TempDb tmp;
    make_sound_database(tmp);
    add_bad_side_files(tmp);
    TempDir temp_root;
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "TMPDIR") return temp_root.path().string();
        return std::nullopt;
    };
    EXPECT_TRUE(diagnose_open_failure(tmp.path(), env));
    const fs::path folder = temp_root / "kyv-db-diagnosis";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(is_empty_folder(folder));

    damage_index(tmp);
    add_bad_side_files(tmp);
    EXPECT_FALSE(diagnose_open_failure(tmp.path(), env));
}

// A database in WAL mode whose log holds a committed row the main file has
// not taken in: the connection stays open (closing would checkpoint) with
// automatic checkpoints off.
db::Connection with_commits_in_the_log(const TempDb& tmp) {
    make_sound_database(tmp);
    auto conn = tmp.connect();
    EXPECT_TRUE(
        conn.exec_batch("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('only in the log')"));
    return conn;
}

TEST(Diagnosis, TellsWhetherTheLogHoldsCommittedTransactions) {
    struct Case {
        const char* name;
        bool holds;
        // Leaves "{db}-wal" beside `tmp` as the case needs it.
        std::function<void(const TempDb&, std::optional<db::Connection>&)> make;
    };
    const auto wal = [](const TempDb& t) { return fs::path(t.path().native() + "-wal"); };
    // The live log with one byte of `at` flipped.
    const auto flipped = [wal](std::size_t at) {
        return [wal, at](const TempDb& t, std::optional<db::Connection>& open) {
            open.emplace(with_commits_in_the_log(t));
            std::string bytes = read_file(wal(t));
            ASSERT_GT(bytes.size(), at);
            bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
            write_file(wal(t), bytes);
        };
    };
    const std::vector<Case> cases{
        {"no log", false, [](const TempDb&, std::optional<db::Connection>&) {}},
        {"an empty log", false,
         [wal](const TempDb& t, std::optional<db::Connection>&) { write_file(wal(t), ""); }},
        {"a log of garbage", false,
         [wal](const TempDb& t, std::optional<db::Connection>&) {
             write_file(wal(t), std::string(4096, 'x'));
         }},
        {"a committed transaction", true,
         [](const TempDb& t, std::optional<db::Connection>& open) {
             open.emplace(with_commits_in_the_log(t));
         }},
        {"a header whose checksum fails", false, flipped(12)},
        {"a first frame whose checksum fails", false, flipped(32 + 24 + 100)},
        {"a first frame cut short", false,
         [wal](const TempDb& t, std::optional<db::Connection>& open) {
             open.emplace(with_commits_in_the_log(t));
             fs::resize_file(wal(t), 32 + 24 + 100);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb tmp;
        std::optional<db::Connection> open;
        c.make(tmp, open);
        EXPECT_EQ(wal_holds_commits(wal(tmp)), c.holds);
    }
}

// Moving that log aside would lose the row, so the journal is never called
// the problem, however sound the main file alone is.
TEST(Diagnosis, ALogHoldingCommittedTransactionsIsNeverCalledTheProblem) {
    TempDb tmp;
    auto conn = with_commits_in_the_log(tmp);
    TempDir temp_root;
    auto env = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "TMPDIR") return temp_root.path().string();
        return std::nullopt;
    };
    EXPECT_EQ(probe_lone_copy(tmp.path(), temp_root / "diag"), LoneCopyOutcome::Healthy);
    EXPECT_FALSE(diagnose_open_failure(tmp.path(), env));
}

// Whether another process finds a lock of this one on `length` bytes of
// `file` from `offset` (one that a write lock there would wait for).
bool another_process_sees_a_lock(const fs::path& file, off_t offset, off_t length) {
    const auto outcome = kyv::testing::run_in_child([&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offset;
        lock.l_len = length;
        return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1;
    });
    return outcome.exit_code == 0;
}

// A start diagnoses while its own connections use the file. Whatever the
// diagnosis reads, they keep their locks: a reader's on the database file,
// and every connection's on the shared memory (the byte by which a new
// process learns that the shared memory is in use; it rebuilds it, shorter,
// under the mapping of a process that no longer holds it).
TEST(Diagnosis, LeavesTheLocksOfThisProcesssConnectionsInPlace) {
    constexpr off_t kReadersRange = 0x40000000 + 2;
    constexpr off_t kReadersRangeLength = 510;
    constexpr off_t kSharedMemoryInUse = 128;
    const std::function<void(const TempDb&, const fs::path&)> diagnoses[] = {
        [](const TempDb& t, const fs::path&) { EXPECT_EQ(unusable_file(t.path()), std::nullopt); },
        [](const TempDb& t, const fs::path& folder) {
            EXPECT_EQ(probe_lone_copy(t.path(), folder), LoneCopyOutcome::Healthy);
        },
    };
    for (const auto& diagnose : diagnoses) {
        TempDb tmp;
        make_sound_database(tmp);
        auto reader = tmp.connect();
        ASSERT_TRUE(reader.exec_batch("BEGIN"));
        ASSERT_TRUE(reader.query_one("SELECT COUNT(*) FROM t",
                                     [](const db::Row& r) { return r.int64(0); }));
        const fs::path shm = tmp.path().native() + "-shm";
        ASSERT_TRUE(another_process_sees_a_lock(tmp.path(), kReadersRange, kReadersRangeLength));
        ASSERT_TRUE(another_process_sees_a_lock(shm, kSharedMemoryInUse, 1));
        TempDir temp_root;
        diagnose(tmp, temp_root / "diag");
        EXPECT_TRUE(another_process_sees_a_lock(tmp.path(), kReadersRange, kReadersRangeLength));
        EXPECT_TRUE(another_process_sees_a_lock(shm, kSharedMemoryInUse, 1));
        EXPECT_TRUE(reader.exec_batch("COMMIT"));
    }
}

// Run as an ordinary user: root may use any file whatever its mode.
TEST(Diagnosis, NamesAFileKyvMayNotUse) {
    struct Case {
        const char* name;
        const char* file;  // made unusable: "" the database, "-wal", "-shm", "/" the folder
        mode_t mode;
    };
    const Case cases[] = {
        {"all usable", nullptr, 0},
        {"a read-only database", "", 0400},
        {"an unreadable database", "", 0200},
        {"a log nobody may use", "-wal", 0},
        {"a read-only shared-memory file", "-shm", 0400},
        {"a folder that takes no new files", "/", 0500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir / "data" / "kyv.db";
        fs::create_directory(dir / "data");
        for (const char* suffix : {"", "-wal", "-shm"}) write_file(db.native() + suffix, "");
        std::string expected = "none";
        if (c.file != nullptr) {
            const bool folder = std::string_view(c.file) == "/";
            const fs::path target = folder ? db.parent_path() : fs::path(db.native() + c.file);
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
            expected = target.string() + ": Permission denied";
        }
        const auto outcome = kyv::testing::run_as_ordinary_user(dir.path(), [&] {
            const auto found = unusable_file(db);
            const std::string got = found ? *found : "none";
            if (got == expected) return 0;
            std::fprintf(stderr, "%s", got.c_str());
            return 1;
        });
        EXPECT_EQ(outcome.exit_code, 0) << "found: " << outcome.stderr_text;
    }
}

}  // namespace
}  // namespace kyv::boot::journal
