// The journal Kyv writes for its database file, how this process keeps the
// record of it (own_file.hpp), and the start's judgement of a journal found
// beside the file.
//
// SQLite ties a "-wal" to its database by name alone: a journal left beside
// a file it does not belong to (another database's, one of another copy of
// Kyv, the last run's beside a backup put in the file's place) would be
// folded into the file as if it were its own. A journal Kyv's own writes
// depend on must be folded in all the same. So the record never names a
// journal that may not be the one beside the file, and no acknowledged write
// depends on a record being written:
//  - before a checkpoint of this process (OwnCheckpoint), which may let the
//    journal start over with new salts, the record is rewritten in place to
//    vouch for neither the file (the checkpoint writes it) nor the journal;
//    when that cannot be written, the checkpoint does not run, and the
//    journal the record names stays;
//  - after a checkpoint, and at the start, the journal may start over: each
//    commit reads the journal's header (no other commit touches the
//    journal) until one finds it started over, or gone on past the frames
//    the checkpoint copied (then it cannot start over before the next
//    checkpoint), and, before the commit returns, names it in the record
//    with the file's size and times as that checkpoint left them. A record
//    that cannot be written then still vouches for neither: nothing is said
//    of the journal that is not so. A checkpoint that failed partway leaves
//    the record vouching for no file until one completes;
//  - a commit that finds the journal shorter than the one before it (another
//    program's checkpoint let it start over) reads the header too;
//  - the connections of a kept file never copy the journal into the file as
//    they close: only their commit hook (at kAutoCheckpointFrames, SQLite's
//    own default) and the stop (db::checkpoint) do, through OwnCheckpoint.
//
// A journal beside the file is judged before anything opens the file
// (judge_journal): one that holds no transaction of its own salts is empty,
// left as it is; one a running program holds open is live (SQLite shares it
// between them) and folded in. Otherwise Kyv's records judge it
// (standing_of_journal): one of another page size, or beside no file, is set
// aside. One with evidence against it is set aside when the file reads whole
// without it (PRAGMA quick_check of the file alone); a file that reads whole
// only with it needs it, and it is folded in, as is the journal the record
// names beside a file that reads whole neither way (the start's check finds
// the damage). One the record names is folded in. With no evidence either way (no record, or one that vouches
// for no journal) it is folded in when the file reads whole with it, and
// set aside when the file reads whole only without it (its pages were not
// written for this file); else folded in, and the start's check finds the
// damage. Damage met by those reads is not the file's (damage_watch.hpp).
//
// What Kyv wrote into the file itself: the file's inode, size and times are
// noted after each of this process's checkpoints and after the start's own
// writes (note_own_writes), and looked at again before the next checkpoint:
// a file that changed otherwise was written by another program meanwhile
// (changed_by_another_program), and a check of it no longer vouches for it.
#pragma once

#include <filesystem>
#include <functional>
#include <limits>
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
        SetAside,
    };
    Outcome outcome = Outcome::Nothing;
    // SetAside: the evidence and what the journal holds; FoldNeeded: the
    // evidence the need outweighed.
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

// From now on, connections of this process on the file at `db_path` keep
// the record of Kyv's own writes and note their checkpoints (the file head);
// the record is made to say what Kyv now runs on: the file as it is, and the
// journal it names when that is the one beside the file. After the start's
// judgement, before the first connection opens the file.
void keep_own_journal(const std::filesystem::path& db_path);

// For Connection::open: installs the commit hook on a new connection `db`
// whose file's absolute path is `key`, when that file is kept.
void watch_own_journal(sqlite3* db, const std::string& key);

// Moves the journal beside the file (and its "-shm") out of SQLite's way,
// to "{db file}-wal.set-aside-{time}" in its folder: its path.
Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path);

// The journals set aside beside `db_path`, oldest first.
std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path);

// Held around a checkpoint of this process on the file at `db_path`: first
// it looks whether the file changed since Kyv's last own write, and the
// record stops vouching for the file and its journal (the file head); when
// it goes, the file as it then is becomes Kyv's last own write. One at a
// time per file.
class OwnCheckpoint {
  public:
    explicit OwnCheckpoint(const std::filesystem::path& db_path);
    ~OwnCheckpoint();
    OwnCheckpoint(const OwnCheckpoint&) = delete;
    OwnCheckpoint& operator=(const OwnCheckpoint&) = delete;

    // Whether the checkpoint may run: false when the record could not be
    // rewritten, with the reason.
    bool may_go() const { return refused_.empty(); }
    const std::string& refused() const { return refused_; }
    // Says the checkpoint completed, on a journal of `frames_logged` frames
    // (unknown: any write may start it over until its header changes); one
    // that did not leaves the record vouching for no file.
    void completed(int frames_logged = std::numeric_limits<int>::max()) {
        completed_ = true;
        frames_logged_ = frames_logged;
    }

  private:
    KeptFile* file_;
    std::string refused_;
    bool completed_ = false;
    int frames_logged_ = std::numeric_limits<int>::max();
};
// The file as it now is, after Kyv's own writes to it (the start's, a
// stop's checkpoint), written into the record.
void note_own_writes(const std::filesystem::path& db_path);
// Whether the file changed since Kyv's last own write to it by anything but
// this process (the file head).
bool changed_by_another_program(const std::filesystem::path& db_path);

}  // namespace kyv::db
