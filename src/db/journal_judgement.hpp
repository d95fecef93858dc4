// Whether a journal ("-wal") found beside the database file belongs to it:
// the one place that judges it, before anything opens the file, from what
// the file and the journal hold. Nothing beside them (a time, an inode, a
// record a copy may drop) is evidence. It reads through two readers: the
// journal's committed frames (journal_file.hpp) and the row that marks the
// file's generation (journal_mark.hpp).
//
// SQLite ties a "-wal" to its database by name alone: a journal left beside
// a file it does not belong to (another database's, one of another copy of
// Kyv, the last run's beside a backup put in the file's place) would be
// folded into the file as if it were its own. A journal Kyv's own writes
// depend on must be folded in all the same, however the folder was copied.
//
// The standing of a journal that holds committed transactions
// (standing_of_journal):
//  - Foreign: its pages are of another size than the file's, or there is no
//    file beside it;
//  - Paired: its marks name the generation the file alone holds (as the
//    generation a mark wrote, or the one it followed), and those marks lie
//    on the page the file's own mark lies on; a new file's first journal
//    (a mark that follows no generation, beside a file that holds no table,
//    or one a checkpoint cut short made only of the journal's pages) too;
//  - NotItsOwn, on evidence: the file's mark lies on a page none of the
//    journal's marks lie on (a copy laid out anew, as VACUUM INTO or .dump
//    read back make, a file another program VACUUMed, or another
//    database's journal); the file holds another generation (an older or
//    newer copy of the file the journal was written on, another copy's,
//    another database's, or its mark changed by another program); or the
//    journal was written on a file that held a mark and this one holds none
//    (another program removed it, or it is another database);
//  - Unknown, no evidence either way: a journal with no mark (an earlier
//    Kyv's, or another program's), one begun on an earlier Kyv's file that
//    held none (its marks follow the first Kyv made on it) beside such a
//    file, or a file that reads neither alone nor, for its mark, by its
//    pages.
//
// The judgement (judge_by_reading), from the standing and what the file
// reads as with the journal and alone (whole: PRAGMA quick_check finds
// nothing; its tables), each read only when the rule asks:
//  - Paired: folded in; Foreign: set aside;
//  - NotItsOwn: set aside, unless the file reads whole only with it: then
//    folded in against the evidence (FoldNeeded), which the start-up log
//    says;
//  - Unknown: folded in (FoldUnproven: an upgrade after a crash, said in the
//    start-up log) when, with it, the file still holds every table it holds
//    alone and it reads whole with it or not whole alone; else set aside: its
//    pages were written for another database.
// A journal a running program holds open is live (SQLite shares it between
// them) and folded in; one that holds no transaction of its own salts is
// empty and left as it is. Damage met by the readings is not the file's
// (damage_watch.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/journal_file.hpp"
#include "util/result.hpp"

namespace kyv::db {

// What a journal set aside has after the database file's name and "-wal".
inline constexpr std::string_view kSetAsideMark = "-wal.set-aside-";
// What a copy of the file an earlier build kept before folding a journal
// with no mark has after the database file's name.
inline constexpr std::string_view kKeptBeforeFoldMark = ".before-journal-";

// The evidence, in words (JournalStanding::why).
inline constexpr std::string_view kNoFileBeside = "there is no database file beside it";
inline constexpr std::string_view kAnotherState =
    "its transactions were written on a state of the database that the file does not hold: the "
    "file is an older or newer copy of the one they were written on (as when a backup is put in "
    "its place), another copy's or another database's, or another program changed the file's "
    "mark of its state";
inline constexpr std::string_view kLaidOutAnew =
    "its marks lie on another page than the file's mark: the file was laid out anew since they "
    "were written (a copy made with VACUUM INTO or .dump, or a file another program VACUUMed), or "
    "the journal is another database's";
inline constexpr std::string_view kMarkGone =
    "its transactions were written on a database file that held Kyv's mark of its state, and "
    "this file holds tables but no such mark: another program removed it, or it is another "
    "database";
inline constexpr std::string_view kNoTableForIt =
    "its transactions were written on a database file that held Kyv's mark of its state, and "
    "this file holds no table: it was written for another database, or another state of this one";
inline constexpr std::string_view kNoMarkInJournal =
    "the journal holds no mark of the file's state";
inline constexpr std::string_view kFirstMarkOnly =
    "the journal was begun on a file that held no mark: its marks follow the first Kyv made on "
    "it";
inline constexpr std::string_view kUnreadableAlone =
    "the database file does not read alone, nor its mark from its pages";
// Why a journal with no evidence against it is set aside.
inline constexpr std::string_view kPagesOfAnotherFile =
    "the database file reads whole without it and not with its pages: they were written for "
    "another database, or another state of this file";
inline constexpr std::string_view kTablesOfAnotherFile =
    "with it, the database file would no longer hold tables it holds: it was written for "
    "another database";

// What the file and the journal beside it say of the journal (the head).
struct JournalStanding {
    enum class Kind { Paired, Unknown, NotItsOwn, Foreign };
    // What NotItsOwn's evidence is, for its words.
    enum class Evidence { None, AnotherState, LaidOutAnew, MarkGone };
    Kind kind = Kind::Unknown;
    Evidence evidence = Evidence::None;
    // For NotItsOwn and Foreign: the evidence, in words; for Unknown, why
    // there is none.
    std::string why;
};
JournalStanding standing_of_journal(const std::filesystem::path& db_path,
                                    const JournalContents& journal);
// The same, of the marks alone: the file's header is not read (`kyv
// recover` reads the page size from the pages of a file whose header may be
// damaged).
JournalStanding standing_by_marks(const std::filesystem::path& db_path,
                                  std::span<const MarkInJournal> marks);

// What the file reads as (with its journal, or alone): whole when PRAGMA
// quick_check finds nothing; the names of its tables. A file that cannot be
// read reads as neither.
struct FileReading {
    bool whole = false;
    std::vector<std::string> tables;
};

// What becomes of a journal beside the file.
struct JournalJudgement {
    enum class Outcome {
        Nothing,       // there is none, or it holds no transaction
        Fold,          // folded in
        FoldNeeded,    // folded in against the evidence: the file reads whole only with it
        FoldUnproven,  // folded in with no evidence either way
        SetAside,
    };
    Outcome outcome = Outcome::Nothing;
    // SetAside: the evidence; FoldNeeded: the evidence the need outweighed;
    // FoldUnproven: why there is none.
    std::string why;
    // SetAside on evidence of NotItsOwn: which.
    JournalStanding::Evidence evidence = JournalStanding::Evidence::None;
    // Fold: the journal's marks name the generation the file holds.
    bool paired = false;
};

// The rule of the file head on a journal that holds transactions, as its
// standing and the two readings of the file say (each asked only when the
// rule needs it).
Result<JournalJudgement> judge_by_reading(const JournalStanding& standing,
                                          const std::function<Result<FileReading>()>& with_it,
                                          const std::function<Result<FileReading>()>& alone);

// The judgement of the journal beside the file at `db_path` (the head),
// before anything of this process opens the file.
JournalJudgement judge_journal(const std::filesystem::path& db_path);

// Moves the journal beside the file (and its "-shm") out of SQLite's way,
// to "{db file}-wal.set-aside-{time}" in its folder: its path.
Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path);

// The journals set aside beside `db_path`, oldest first.
std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path);

// The copies an earlier build kept so beside `db_path` that are whole (a
// database's header whose count of pages is the file's size), oldest first;
// one a kill cut short is not named.
std::vector<std::filesystem::path> files_kept_before_fold(const std::filesystem::path& db_path);

}  // namespace kyv::db
