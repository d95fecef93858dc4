// The journal Kyv writes for its database file: how this process marks the
// file's generation in it (journal_mark.hpp), so that the start can tell
// the file's own journal from any other (journal_judgement.hpp), and copies
// it into the file.
//
// The connections of a kept file mark it (mark_journal), and nothing
// beside the file is kept or waited for. The file's KeptFile is the watch
// of its connections (connection.hpp's WriteWatch):
//  - a transaction that changes the file commits a mark with its change
//    when its commit begins the journal (every frame of the journal is in
//    the file, so SQLite starts it over; or it is empty), or goes into a
//    journal that holds no mark of this process's yet: the first such of a
//    run, one another program began. The journal's index ("-shm", through
//    SQLite's own mapping of it) tells which, while the connection holds
//    the write lock, so no checkpoint of this process's or another's can
//    slip between the look and the commit. So every journal Kyv begins
//    begins with its mark, and a checkpoint another program's read cuts
//    short, which copies a run of the journal's first frames, copies the
//    mark whenever it copies anything. A write no transaction could be
//    wrapped around (a PRAGMA outside one) is marked right after its
//    commit, when its journal holds no mark yet;
//  - a checkpoint of this process (OwnCheckpoint) marks the file first, so
//    that a checkpoint that copies the whole journal leaves the file holding
//    a generation of its own;
//  - the connections of a kept file never copy the journal into the file as
//    they close: only their commit hook (at kAutoCheckpointFrames, SQLite's
//    own default) and the stop (db::checkpoint) do, through OwnCheckpoint;
//  - a journal that starts over is cut back to kUsualJournalBytes by the
//    commit that begins it anew, when it had grown past them.
// A mark that cannot be written alone (a full disk) is left out; one that
// goes with a transaction's own writes succeeds or fails with them. The
// journal is copied into the file all the same. A checkpoint that another
// program's read keeps from copying the journal's end is tried again every
// kCheckpointRetryFrames frames; once the journal has grown past
// kHeldJournalFrames so, held_journals names it, with the programs holding
// the reads.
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

#include "db/file_format.hpp"
#include "db/own_file.hpp"

struct sqlite3;

namespace kyv::db {

struct KeptFile;

// Frames of the journal at which a commit copies it into the file.
inline constexpr int kAutoCheckpointFrames = 1000;
// The journal's usual size: its header and kAutoCheckpointFrames frames of
// the file's pages (SQLite's default of 4096 bytes). Each connection of a
// kept file cuts a journal that starts over back to it (SQLite's
// journal_size_limit), so a journal that another program's long read made
// grow shrinks at Kyv's first commit after the checkpoint that copied it
// all. Never while a read holds it: such a read keeps it from starting over.
inline constexpr std::int64_t kUsualJournalBytes = static_cast<std::int64_t>(
    kWalHeaderBytes + kAutoCheckpointFrames * (kWalFrameHeaderBytes + 4096));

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
