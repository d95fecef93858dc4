// What settling a half-done swap of a recovered database does with the files
// it finds, and what it refuses to touch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/recover.hpp"
#include "db/recover_swap.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::TempDir;

// Each test writes by hand, in a fresh temporary folder, the files a swap leaves at some stage,
// calls settle_swap on the database path, then checks both the result and the folder. The result
// has two layers: an error when settling is refused, otherwise an optional message that is empty
// when there was nothing to report. The record file drives it all: it names the recovered file and
// the kept copy, so it has to be written before settle_swap is called. The last test goes on to
// the functions that list kept copies and partial recoveries.
constexpr const char* kSettleKept = "kyv.db.damaged-2030-01-01T00-00-00Z";
// Both names go into the record as bare file names, and the tests join them to the temporary
// folder themselves.
constexpr const char* kSettleRecovered = ".kyv.db.recovered.0123456789abcdef0123456789abcdef.tmp";

// A folder as a swap killed after it moved the journal leaves it.
std::filesystem::path swap_killed_after_journal(const TempDir& dir) {
    const auto db_path = dir / "kyv.db";
    testing::write_file(db_path, "the damaged file");
    // A hard link gives the one damaged file two names, so at this stage the database name still
    // leads to the damaged content. The check is an EXPECT because gtest's ASSERT macros return
    // without a value and cannot be used in a function that returns a path.
    EXPECT_EQ(::link(db_path.c_str(), (dir / kSettleKept).c_str()), 0);
    // The journal exists only under the kept name. SQLite looks for it at the database's name plus
    // "-wal", so opening kyv.db in this state would miss whatever the journal holds.
    testing::write_file(dir / (std::string(kSettleKept) + "-wal"), "its journal");
    // Still under its temporary name, so the recovered file has not yet taken the database's
    // place.
    testing::write_file(dir / kSettleRecovered, "the recovered file");
    // The record is one "recovered" line and one "kept" line, each a keyword, a space and a bare
    // file name, ended by a newline.
    testing::write_file(
        db::recover::swap_record_path(db_path),
        std::string("recovered ") + kSettleRecovered + "\nkept " + kSettleKept + "\n");
    return db_path;
}

TEST(SettleSwap, PutsTheJournalBackBesideTheDamagedFile) {
    TempDir dir;
    const auto db_path = swap_killed_after_journal(dir);
    const auto settled = db::recover::settle_swap(db_path);
    ASSERT_TRUE(settled) << settled.error();
    // The outer check only says that settling did not fail. This one makes sure there is a message
    // before the next line reads it.
    ASSERT_TRUE(*settled);
    EXPECT_NE(settled->value().find("is the damaged file again, with its journal"),
              std::string::npos);
    // The content shows that it is the kept copy's journal that came back, under the name SQLite
    // reads, and not a new or empty one.
    EXPECT_EQ(testing::read_file(dir / "kyv.db-wal"), "its journal");
    EXPECT_EQ(testing::read_file(db_path), "the damaged file");
    // What has to be gone is the second link, the journal's kept name, the unused recovered file
    // and the record. Dropping the kept name loses no data, since kyv.db is another link to the
    // same file.
    for (const std::string& name : {std::string(kSettleKept), std::string(kSettleKept) + "-wal",
                                    std::string(kSettleRecovered), std::string("kyv.db.recovery")})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    // Nothing is left to settle.
    EXPECT_FALSE(db::recover::settle_swap(db_path).value().has_value());
}

// Both halves start from the folder that the first test settles and change one thing in it, so
// each refusal comes from that change. A refusal has to be an error that leaves the files where
// they were.
TEST(SettleSwap, LeavesFilesNoSwapLeavesAsTheyAre) {
    {
        SCOPED_TRACE("two journals");
        TempDir dir;
        const auto db_path = swap_killed_after_journal(dir);
        // Now there is a journal under the database's name as well as under the kept name. Moving
        // the kept one back would overwrite this one.
        testing::write_file(dir / "kyv.db-wal", "another journal");
        const auto settled = db::recover::settle_swap(db_path);
        ASSERT_FALSE(settled);
        EXPECT_NE(settled.error().find("are both there: it cannot be told which journal belongs"),
                  std::string::npos)
            << settled.error();
        // Different contents in the two journals let these checks notice a swap or an overwrite,
        // which a check for existence alone would miss. The record has to stay too, so the
        // unfinished swap is still known after the refusal.
        EXPECT_EQ(testing::read_file(dir / "kyv.db-wal"), "another journal");
        EXPECT_EQ(testing::read_file(dir / (std::string(kSettleKept) + "-wal")), "its journal");
        EXPECT_TRUE(std::filesystem::exists(db::recover::swap_record_path(db_path)));
    }
    // The first record has a kept name that climbs out of the folder with "../", the second a
    // third line of an unknown kind, and the third gives the database's own name as the recovered
    // file.
    for (const std::string& record : {std::string("recovered x\nkept ../kyv.db.damaged-x\n"),
                                      std::string("recovered x\nkept kyv.db.damaged-x\nrm -rf\n"),
                                      std::string("recovered kyv.db\nkept kyv.db.damaged-x\n")}) {
        SCOPED_TRACE(record);
        TempDir dir;
        const auto db_path = swap_killed_after_journal(dir);
        // Takes the place of the well-formed record the helper wrote, leaving the rest of the
        // folder ready to be settled.
        testing::write_file(db::recover::swap_record_path(db_path), record);
        const auto settled = db::recover::settle_swap(db_path);
        ASSERT_FALSE(settled);
        EXPECT_NE(settled.error().find("it is not a record this build writes"), std::string::npos)
            << settled.error();
        // The kept copy and the recovered file are the ones a successful settling removes in the
        // first test, so their presence shows that the refusal came before any clean-up.
        EXPECT_TRUE(std::filesystem::exists(dir / kSettleKept));
        EXPECT_TRUE(std::filesystem::exists(dir / kSettleRecovered));
        // No journal under the database's name means the kept one was not moved back either.
        EXPECT_FALSE(std::filesystem::exists(dir / "kyv.db-wal"));
    }
}

// A partial recovery whose swap was done, as an earlier build left its
// record (tables not found, the record kept for every start): settling it
// leaves a note beside the kept copy instead, read until the copy goes.
TEST(SettleSwap, ADonePartialRecoveryBecomesANoteBesideItsKeptCopy) {
    TempDir dir;
    const auto db_path = dir / "kyv.db";
    // Here the database name already holds the recovered content and the damaged file is a
    // separate file under the kept name. With no temporary file and no journal left, the swap has
    // nothing to undo.
    testing::write_file(db_path, "the recovered file");
    testing::write_file(dir / kSettleKept, "the damaged file");
    // Lines of the form "not_found" and a table name may follow the two file names, one table to a
    // line. A third line of another kind is refused in the test above.
    testing::write_file(db::recover::swap_record_path(db_path),
                        std::string("recovered ") + kSettleRecovered + "\nkept " + kSettleKept +
                            "\nnot_found app_settings\nnot_found agents\n");
    const auto settled = db::recover::settle_swap(db_path);
    ASSERT_TRUE(settled) << settled.error();
    // Success without a message, unlike the swap that was undone in the first test.
    EXPECT_FALSE(settled->has_value());
    EXPECT_FALSE(std::filesystem::exists(db::recover::swap_record_path(db_path)));
    // The note carries over just the not_found lines, in the same order and form. The recovered
    // and kept lines are dropped, as the note's path is derived from the kept copy's path.
    EXPECT_EQ(testing::read_file(db::recover::lacks_note_path(dir / kSettleKept)),
              "not_found app_settings\nnot_found agents\n");

    const auto partial = db::recover::partial_recoveries(db_path);
    // An ASSERT, because the checks below index the first element and must not run on an empty
    // list.
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].kept, dir / kSettleKept);
    // The order matters in this comparison: the tables come back as the record listed them, not
    // sorted.
    EXPECT_EQ(partial[0].lacks.not_found, (std::vector<std::string>{"app_settings", "agents"}));
    // The note is no kept copy of its own.
    EXPECT_EQ(db::recover::kept_copies(db_path), std::vector<std::filesystem::path>{dir / kSettleKept});
    // Only the copy is removed here, not its note, so the empty list below shows that a note
    // counts for nothing once its copy is gone.
    std::filesystem::remove(dir / kSettleKept);
    EXPECT_TRUE(db::recover::partial_recoveries(db_path).empty());
}

}  // namespace
}  // namespace kyv
