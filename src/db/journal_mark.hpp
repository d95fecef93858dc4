// Which state of the database file a journal ("-wal") was written for, told
// by what the file and the journal themselves hold: nothing beside them (no
// time, inode or record a copy may drop) goes into it.
//
// The file holds one row, journal_mark (db/schema.hpp), naming a generation:
// a random number Kyv draws anew each time it marks the file, and the
// generation that one follows. Kyv marks (mark_journal, own_journal.hpp says
// where):
//  - before each checkpoint of its own: a checkpoint that copies the whole
//    journal then leaves the file holding a generation no other state of the
//    file holds, and one cut short by readers copies no part of it;
//  - as the first commit of a journal that starts over after such a
//    checkpoint, and before the first write of each run: the journal then
//    names the generation the file held when it began.
// Each mark's commit writes the row's page into the journal. So a journal
// Kyv wrote holds, in its committed frames, the row as each of its marks
// left it, and the generations those name (both columns) are the states of
// the file it may be folded into: the one it began on, and those its own
// checkpoints copied into the file, whole or cut short. Any of those plus
// the journal is the file as Kyv last wrote it; any other state of the file
// (an older backup, another copy's file, a file swapped with another
// folder's) holds a generation the journal does not name.
//
// The row is versioned: a later Kyv reads a version-1 row as this one
// writes it (marks_in_page reads the row from the page, by its shape).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct sqlite3;

namespace kyv::db {

class Connection;

// The table's name.
inline constexpr std::string_view kJournalMarkTableName = "journal_mark";
// What the row's second column always holds, and the version of its shape.
inline constexpr std::string_view kJournalMarkKind = "kyv journal mark";
inline constexpr std::int64_t kJournalMarkVersion = 1;
// The generation of a file that held no mark when a journal began on it.
inline constexpr std::int64_t kNoGeneration = 0;

// The row as one commit left it.
struct JournalMark {
    std::int64_t generation = kNoGeneration;
    std::int64_t follows = kNoGeneration;
    bool operator==(const JournalMark&) const = default;
};

// The rows of journal_mark of this version a page holds in its cells: a
// table leaf page (not the file's first) whose cell holds a record of the
// row's shape (an integer key, the kind's text, the version, two integers).
// Any other page, or bytes that are not such a page, holds none.
std::vector<JournalMark> marks_in_page(std::span<const unsigned char> page);

// The table and its first row (a new generation following none), when the
// file has none yet, in the transaction open on `conn` or one of its own:
// true when it made them.
Result<bool> ensure_journal_mark(Connection& conn);

// Draws a new generation following the one the file holds, on `db` (in its
// transaction when one is open, else in one of its own). Fails with SQLite's
// text; on a file without the table, too.
Result<void> mark_journal(sqlite3* db);
// The same with the new generation given (never kNoGeneration).
Result<void> mark_journal(sqlite3* db, std::int64_t generation);
// A new generation to mark with: random, never kNoGeneration.
std::int64_t new_generation();
// The generation the row holds as `db` reads it now (in its transaction,
// when one is open); none without the row.
std::optional<std::int64_t> marked_generation(sqlite3* db);

// What the file alone holds (read with its journal unread, nothing written);
// of a file SQLite cannot read alone (a checkpoint cut short), the one mark
// its pages hold.
struct FileGeneration {
    enum class Kind {
        Held,        // `generation`, on `page`
        NoMark,      // tables, but no journal_mark: an earlier Kyv's file, or another program's
        NoTable,     // no table at all (a new, empty file)
        Unreadable,  // cannot be read alone, nor its mark from its pages: no evidence
    };
    Kind kind = Kind::Unreadable;
    std::int64_t generation = kNoGeneration;
    // The page the row lies on: its table's only page. A copy that carries
    // the row but lays the file out anew (VACUUM INTO, .dump read back) has
    // it elsewhere.
    std::uint32_t page = 0;
};
FileGeneration file_generation(const std::filesystem::path& db_path);

// The SQLite URI that opens the file at `path` alone, its journal unread and
// nothing written: an "immutable" file.
std::string file_alone_uri(const std::filesystem::path& path);

}  // namespace kyv::db
