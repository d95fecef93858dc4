// The journal Kyv writes for its database file: how this process marks the
// file's generation in it (journal_mark.hpp), and the start's judgement of a
// journal found beside the file.
//
// SQLite ties a "-wal" to its database by name alone: a journal left beside
// a file it does not belong to (another database's, one of another copy of
// Kyv, the last run's beside a backup put in the file's place) would be
// folded into the file as if it were its own. A journal Kyv's own writes
// depend on must be folded in all the same, however the folder was copied.
// So the connections of a kept file mark it (mark_journal), and nothing
// beside the file is kept or waited for. The file's KeptFile is the watch
// of its connections (connection.hpp's WriteWatch):
//  - a transaction that changes the file commits a mark with its change
//    when its commit begins the journal (every frame of the journal is in
//    the file, so SQLite starts it over; or it is empty), or goes into a
//    journal that holds no mark of this process's yet: the first such of a
//    run, one another program began. The journal's index ("-shm", through
//    SQLite's own mapping of it) tells which, while the connection holds
//    the write lock, so no checkpoint of this process's or another's can
//    slip between the look and the commit. A write no transaction could be
//    wrapped around (a schema change outside one) is marked right after its
//    commit, when its journal holds no mark yet;
//  - a checkpoint of this process (OwnCheckpoint) marks the file first, so
//    that a checkpoint that copies the whole journal leaves the file holding
//    a generation of its own;
//  - the connections of a kept file never copy the journal into the file as
//    they close: only their commit hook (at kAutoCheckpointFrames, SQLite's
//    own default) and the stop (db::checkpoint) do, through OwnCheckpoint.
// A mark that cannot be written (a full disk) is left out; the journal is
// copied into the file all the same. A checkpoint that another program's
// read keeps from copying the journal's end is tried again every
// kCheckpointRetryFrames frames; once the journal has grown past
// kHeldJournalFrames so, held_journals names it, with the programs holding
// the reads.
//
// A journal beside the file is judged before anything opens the file
// (judge_journal): one that holds no transaction of its own salts is empty,
// left as it is; one a running program holds open is live (SQLite shares it
// between them) and folded in. Otherwise its standing (own_file.hpp) judges
// it: one of another page size, or beside no file, is set aside; one whose
// marks name the file's generation is folded in. One with evidence against
// it is set aside when the file reads whole without it (PRAGMA quick_check
// of the file alone); a file that reads whole only with it needs it, and it
// is folded in. With no evidence either way it is folded in when the file
// reads whole with it, or neither way (the start's check finds the damage),
// and set aside when the file reads whole only without it (its pages were
// not written for this file); the file as it was is kept first, so that
// nothing it held is lost for good (keep_file_before_fold). Damage met by
// those reads is not the file's (damage_watch.hpp).
//
// What Kyv wrote into the file itself: the file's inode, size and times are
// noted after each of this process's checkpoints and after the start's own
// writes (note_own_writes), and looked at again before the next checkpoint:
// a file that changed otherwise was written by another program meanwhile
// (changed_by_another_program), and a check of it no longer vouches for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/own_file.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace kyv::db {

struct KeptFile;

// What a journal set aside has after the database file's name and "-wal".
inline constexpr std::string_view kSetAsideMark = "-wal.set-aside-";
// What the file kept before a journal with no evidence was folded in has
// after the database file's name.
inline constexpr std::string_view kKeptBeforeFoldMark = ".before-journal-";
// Frames of the journal at which a commit copies it into the file.
inline constexpr int kAutoCheckpointFrames = 1000;

// Why a journal with no other evidence against it is set aside.
inline constexpr std::string_view kPagesOfAnotherFile =
    "the database file reads whole without it and not with its pages: they were written for "
    "another database, or another state of this file";

// What becomes of a journal beside the file.
struct JournalJudgement {
    enum class Outcome {
        Nothing,     // there is none, or it holds no transaction
        Fold,        // folded in
        FoldNeeded,  // folded in against the evidence: the file reads whole only with it
        FoldUnproven,  // folded in with no evidence either way: keep the file first
        SetAside,
    };
    Outcome outcome = Outcome::Nothing;
    // SetAside: the evidence; FoldNeeded: the evidence the need outweighed;
    // FoldUnproven: why there is none.
    std::string why;
};

// The rule of the file head on a journal that holds transactions, as its
// standing and two reads of the file say: whole with the journal, whole
// alone (each asked only when the rule needs it).
Result<JournalJudgement> judge_by_reading(const JournalStanding& standing,
                                          const std::function<Result<bool>()>& whole_with_it,
                                          const std::function<Result<bool>()>& whole_alone);

// The judgement of the journal beside the file at `db_path` (the file head),
// before anything opens the file.
JournalJudgement judge_journal(const std::filesystem::path& db_path);

// From now on, connections of this process on the file at `db_path` mark
// its generation and note their checkpoints (the file head): the first
// journal the run writes into holds a mark of its. After the start's
// judgement, before the first connection opens the file. The record an
// earlier build kept beside the file goes.
void keep_own_journal(const std::filesystem::path& db_path);

// Says the kept file at `db_path` holds its mark's table (db::open made
// it): its connections mark it from now on.
void own_journal_marked(const std::filesystem::path& db_path);

// A kept file's journal that checkpoints cannot copy into the file: since
// when (ms since 1970), its size, and the other programs whose reads hold it.
struct HeldJournal {
    std::filesystem::path db_path;
    std::int64_t since_ms = 0;
    std::uintmax_t journal_bytes = 0;
    std::vector<pid_t> holders;
};
// The frames past which such a journal is named: four times its usual size.
inline constexpr int kHeldJournalFrames = 4 * kAutoCheckpointFrames;
// Each kept file whose journal has grown past kHeldJournalFrames while
// checkpoints fell short of its end, and that other programs' reads hold now.
std::vector<HeldJournal> held_journals();

// Moves the journal beside the file (and its "-shm") out of SQLite's way,
// to "{db file}-wal.set-aside-{time}" in its folder: its path.
Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path);

// The journals set aside beside `db_path`, oldest first.
std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path);

// Copies the file at `db_path`, as it is before a journal with no evidence
// is folded into it, to "{db file}.before-journal-{time}" in its folder
// (0600, flushed): its path.
Result<std::filesystem::path> keep_file_before_fold(const std::filesystem::path& db_path);

// The files kept so beside `db_path`, oldest first.
std::vector<std::filesystem::path> files_kept_before_fold(const std::filesystem::path& db_path);

// Held around a checkpoint of this process on the file at `db_path`, run on
// `db`: first it looks whether the file changed since Kyv's last own write,
// and marks the file; when it goes, the file as it then is becomes Kyv's
// last own write. One at a time per file.
class OwnCheckpoint {
  public:
    OwnCheckpoint(const std::filesystem::path& db_path, sqlite3* db);
    ~OwnCheckpoint();
    OwnCheckpoint(const OwnCheckpoint&) = delete;
    OwnCheckpoint& operator=(const OwnCheckpoint&) = delete;

  private:
    KeptFile* file_;
};
// The file as it now is, after Kyv's own writes to it (the start's, a
// stop's checkpoint).
void note_own_writes(const std::filesystem::path& db_path);
// Whether the file changed since Kyv's last own write to it by anything but
// this process (the file head).
bool changed_by_another_program(const std::filesystem::path& db_path);

}  // namespace kyv::db
