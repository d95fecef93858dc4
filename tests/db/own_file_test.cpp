// The record of a clean stop: a start finds the file as the stop left it
// only when nothing changed it since, whatever wrote to it and however it
// hid the change; a stop with writes in the journal or another file in the
// place of the one checked leaves no record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "db/own_file.hpp"
#include "db/db.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::read_int;
using kyv::testing::SchemaDb;

// The file with a few hundred rows, everything checkpointed into it, closed;
// its inode.
std::uint64_t fill_and_close(const SchemaDb& db) {
    auto conn = db.connect();
    EXPECT_TRUE(conn.exec_batch("CREATE TABLE notes (n INTEGER, text TEXT)"));
    {
        auto tx = conn.transaction().value();
        for (int i = 0; i < 200; ++i)
            EXPECT_TRUE(
                conn.execute("INSERT INTO notes VALUES (?1, ?2)", {i, std::string(200, 'n')}));
        EXPECT_TRUE(tx.commit());
    }
    EXPECT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)", read_int));
    conn.close();
    return inode_of(db.path()).value();
}

// The file's last page overwritten in place, its size and modification time
// as they were: what a program hiding its write leaves.
void damage_hiding_it(const std::filesystem::path& path) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::string page(4096, '\0');
    std::mt19937 random(5);
    for (char& byte : page) byte = static_cast<char>(random());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    kyv::testing::overwrite_keeping_times(path, size - 4096, page);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(CleanStop, AStartFindsTheFileAsTheStopLeftIt) {
    SchemaDb db;
    const std::uint64_t inode = fill_and_close(db);
    ASSERT_TRUE(record_clean_stop(db.path(), inode));
    ASSERT_TRUE(std::filesystem::exists(clean_stop_record_path(db.path())));
    for (int start = 0; start < 2; ++start) {
        const StartFinding found = changes_since_clean_stop(db.path());
        EXPECT_EQ(found.check_because, std::nullopt);
        EXPECT_EQ(found.inode, inode);
    }
    forget_clean_stop(db.path());
    EXPECT_FALSE(std::filesystem::exists(clean_stop_record_path(db.path())));
    EXPECT_EQ(changes_since_clean_stop(db.path()).check_because, std::string(kNoCleanStopRecord));
}

TEST(CleanStop, AnyChangeSinceTheStopIsFound) {
    const struct {
        const char* change;
        std::string_view found;
    } changes[] = {
        {"rows written by another program", kChangedSinceCleanStop},
        {"a page damaged, its size and time restored", kChangedSinceCleanStop},
        {"a copy put in place", kReplacedSinceCleanStop},
        {"writes left in the journal", kJournalSinceCleanStop},
        {"a mode changed", kChangedSinceCleanStop},
        {"no record", kNoCleanStopRecord},
        {"a record that is not one", kUnreadableCleanStopRecord},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        SchemaDb db;
        ASSERT_TRUE(record_clean_stop(db.path(), fill_and_close(db)));
        const std::string change = c.change;
        if (change == "rows written by another program") {
            auto conn = db.connect();
            ASSERT_TRUE(conn.execute("INSERT INTO notes VALUES (1, 'x')"));
            conn.close();  // the last connection folds its journal into the file
        } else if (change == "a page damaged, its size and time restored") {
            damage_hiding_it(db.path());
        } else if (change == "a copy put in place") {
            const auto copy = db.path().string() + ".copy";
            std::filesystem::copy_file(db.path(), copy);
            std::filesystem::rename(copy, db.path());
        } else if (change == "writes left in the journal") {
            kyv::testing::write_file(db.path().string() + "-wal", std::string(32, 'w'));
        } else if (change == "a mode changed") {
            std::filesystem::permissions(db.path(), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
        } else if (change == "no record") {
            std::filesystem::remove(clean_stop_record_path(db.path()));
        } else {
            kyv::testing::write_file(clean_stop_record_path(db.path()), "kyv clean stop 1 x\n");
        }
        EXPECT_EQ(changes_since_clean_stop(db.path()).check_because, std::string(c.found));
    }
}

TEST(CleanStop, ANewFileNeedsNoCheckButOneWithAJournalLeftDoes) {
    kyv::testing::TempDb db;  // the file is not made until a connection opens it
    ASSERT_FALSE(std::filesystem::exists(db.path()));
    EXPECT_EQ(changes_since_clean_stop(db.path()).check_because, std::nullopt);
    kyv::testing::write_file(db.path().string() + "-wal", std::string(32, 'w'));
    EXPECT_EQ(changes_since_clean_stop(db.path()).check_because, std::string(kNoCleanStopRecord));
}

TEST(CleanStop, NothingIsRecordedWithWritesInTheJournalOrForAnotherFile) {
    SchemaDb db;
    const std::uint64_t inode = fill_and_close(db);
    auto conn = db.connect();
    ASSERT_TRUE(conn.execute("INSERT INTO notes VALUES (1, 'x')"));  // into the journal
    EXPECT_EQ(record_clean_stop(db.path(), inode).error(), "its journal is not empty");
    EXPECT_FALSE(std::filesystem::exists(clean_stop_record_path(db.path())));
    ASSERT_TRUE(checkpoint(db.path()));
    EXPECT_EQ(record_clean_stop(db.path(), inode + 1).error(),
              std::string(kReplacedSinceCleanStop));
    EXPECT_FALSE(std::filesystem::exists(clean_stop_record_path(db.path())));
    EXPECT_TRUE(record_clean_stop(db.path(), inode));
    conn.close();
}

}  // namespace
}  // namespace kyv::db
