// What a journal ("-wal") holds, read as SQLite replays it: its header, then
// the run of frames whose salts and checksums chain from it, up to the last
// frame that ends a transaction, and the marks of the file's generation its
// pages hold. Frames after that run (left from before the
// journal started over, torn, or never written) are not the journal's.
//
// Only the journal itself is opened here: SQLite locks nothing in it, so a
// descriptor of it closed takes no lock of this process's connections (the
// database file is read through SQLite: database_file.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "db/journal_mark.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace kyv::db {

// What tells one journal from another: its page size and the salts SQLite
// draws anew each time the journal starts over.
struct JournalId {
    std::uint32_t page = 0;
    std::uint32_t salt1 = 0, salt2 = 0;
    bool operator==(const JournalId&) const = default;
};

// A mark of the file's generation a committed transaction wrote, and the
// page of the file it lies on (its frame's page).
struct MarkInJournal {
    JournalMark mark;
    std::uint32_t page = 0;
    bool operator==(const MarkInJournal&) const = default;
};

struct JournalContents {
    JournalId id;
    // Transactions SQLite would replay, and their frames (pages).
    std::uint64_t commits = 0;
    std::uint64_t frames = 0;
    // The marks of the file's generation its transactions wrote, each once
    // (journal_mark.hpp), at most kMostMarksKept of them.
    std::vector<MarkInJournal> marks;
};
inline constexpr std::size_t kMostMarksKept = 4096;

// The journal at `wal_path`: none when it is missing or has no header a
// journal of this format has (too short, another magic, version or page
// size, a header checksum that does not hold). Fails with the system's text
// when it cannot be read.
Result<std::optional<JournalContents>> read_journal(const std::filesystem::path& wal_path);

// Whether every page of the database file `db_path` is one its journal's
// committed transactions hold (a file made only of the journal's pages, as
// a checkpoint cut short leaves a new file).
Result<bool> file_pages_all_in_journal(const std::filesystem::path& db_path);

// The id in the journal's header alone (its first 32 bytes), when it is one
// read_journal would take.
std::optional<JournalId> read_journal_id(const std::filesystem::path& wal_path);

// Whether the journal beside the database file `db_path` is there and holds
// anything (or cannot be looked at).
bool journal_holds_anything(const std::filesystem::path& db_path);

// What the journal's index ("-shm", which SQLite shares between the
// connections of every process on the file) says of the journal now: its
// committed frames, how many of them a checkpoint has copied into the file,
// and its first salt (as the journal's header holds it; it changes each
// time the journal starts over). Read
// through the index SQLite maps for the connection `db` (on its main
// file), never by opening the index. None when the connection has none
// mapped, or the index is not of this format or is being rewritten.
struct JournalIndex {
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
    std::uint32_t salt1 = 0;
};
std::optional<JournalIndex> read_journal_index(sqlite3* db);

// The bytes of the journal's index that the read transactions of every
// process lock (a shared lock each), and those of the whole index, from
// the start of "-shm".
inline constexpr off_t kJournalReadLocksStart = 123;
inline constexpr off_t kJournalReadLocks = 5;

}  // namespace kyv::db
