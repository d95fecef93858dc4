// Which journal beside the database is the file's own, and what Kyv itself
// wrote into the file.
//
// SQLite ties a "-wal" to its database by name alone: a journal left beside
// a file it does not belong to (another database's, one of another copy of
// Kyv, the last run's beside a backup put in the file's place) would be
// folded into the file as if it were its own. So Kyv keeps beside the file
// what identifies the journal it writes, "{db file}.own-journal", one line:
//   "kyv own journal 1 inode=<n> page=<bytes> salt1=<hex> salt2=<hex>\n"
// the salts of the journal's header (SQLite draws new ones each time it
// starts the journal over) and the inode of the file it was written for.
// Every connection of this process on a file given to keep_own_journal reads
// the journal's header after each of its commits, before the commit returns,
// and writes the record anew (atomically, on disk) when the salts changed:
// a write is acknowledged only once the record names its journal. Those
// connections run SQLite's automatic checkpoint themselves (at
// kAutoCheckpointFrames, SQLite's own default), since the commit hook takes
// its place.
//
// A journal beside the file is folded in only when it is the file's own
// (journal_not_its_own): one that holds no frame or that a running program
// holds open (it is live: SQLite shares it between them) is; any other is
// another's when its pages are not of the file's size, when the file is as
// Kyv's last clean stop left it (that stop left no journal), or when the
// record does not name it and the file.
//
// What Kyv wrote into the file itself (its checkpoints): the file's inode,
// size and times are noted after each of this process's checkpoints and
// after the start's own writes (note_own_writes), and looked at again before
// the next checkpoint: a file that changed otherwise was written by another
// program meanwhile (changed_by_another_program), and a check of it no
// longer vouches for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct sqlite3;

namespace kyv::db {

struct KeptFile;

inline constexpr std::string_view kOwnJournalSuffix = ".own-journal";
// What a journal set aside has after the database file's name and "-wal".
inline constexpr std::string_view kSetAsideMark = "-wal.set-aside-";
// Frames of the journal at which a commit copies it into the file.
inline constexpr int kAutoCheckpointFrames = 1000;

// "{db_path}.own-journal"
std::filesystem::path own_journal_record_path(const std::filesystem::path& db_path);

// From now on, connections of this process on the file at `db_path` keep
// the record and note their checkpoints (the file head). Before the first
// connection opens it.
void keep_own_journal(const std::filesystem::path& db_path);

// For Connection::open: installs the commit hook on a new connection `db`
// whose file's absolute path is `key`, when that file is kept.
void watch_own_journal(sqlite3* db, const std::string& key);

// Records the journal now beside the file as the one Kyv writes for it.
Result<void> record_own_journal(const std::filesystem::path& db_path);

// Why the journal beside the file at `db_path` is not its own (the file
// head), before anything opens the file; none when it is, or when there is
// none to fold in.
std::optional<std::string> journal_not_its_own(const std::filesystem::path& db_path);

// Whether the journal beside the file is there and holds anything (or
// cannot be looked at).
bool journal_holds_anything(const std::filesystem::path& db_path);

// Moves the journal beside the file (and its "-shm") out of SQLite's way,
// to "{db file}-wal.set-aside-{time}" in its folder: its path.
Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path);

// The journals set aside beside `db_path`, oldest first.
std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path);

// Held around a checkpoint of this process on the file at `db_path`: first
// it looks whether the file changed since Kyv's last own write; when it
// goes, the file as it then is becomes Kyv's last own write. One at a time
// per file.
class OwnCheckpoint {
  public:
    explicit OwnCheckpoint(const std::filesystem::path& db_path);
    ~OwnCheckpoint();
    OwnCheckpoint(const OwnCheckpoint&) = delete;
    OwnCheckpoint& operator=(const OwnCheckpoint&) = delete;

  private:
    KeptFile* file_;
};
// The file as it now is, after the start's own writes to it.
void note_own_writes(const std::filesystem::path& db_path);
// Whether the file changed since Kyv's last own write to it by anything but
// this process (the file head).
bool changed_by_another_program(const std::filesystem::path& db_path);

}  // namespace kyv::db
