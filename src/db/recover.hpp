// Recovery of a damaged database: every row that can still be read, copied
// table by table into a new file in this build's schema (`kyv recover`,
// app/recover.hpp, moves the files and reports).
//
// The damaged file is never written: its bytes (and its "-wal", whose
// committed transactions are part of what it holds) are copied to a working
// copy first, and only the copy is opened. On the copy:
//  - a header that is not a database's (the first 100 bytes overwritten) is
//    written anew, with the page size that fits the first page's own
//    structure; the schema version is then read from schema_migrations;
//  - a file whose header is sound, whose list of tables holds together and
//    whose integrity check finds nothing is sound: nothing is written;
//  - the copy's journal is folded into it, so that its pages alone hold
//    every committed write;
//  - a list of tables that does not hold together is made anew from the
//    file's pages (recover_pages.hpp): the entries its surviving leaf pages hold, with their root
//    pages; and for a table of the file's version (the tables this build's
//    migrations make up to it, and those every start makes) whose entry was
//    lost, the one b-tree no page points to whose rows fit that table alone,
//    when no other such b-tree's rows fit it too. A table still missing then
//    is not found: its rows, if it had any, may still be in the damaged file;
//  - each table of this build's schema that the file also has is read in
//    rowid order, its columns those both know. When a read runs into damage,
//    the copy goes on after it: the smallest rowid from which the table reads
//    again is searched for (doubling steps, then halving), so a damaged page
//    costs the rows on it, not the table. How many rows that cost is counted
//    from the table's indexes (each row has an entry in each), exactly when
//    one of them reads whole, else as a lower bound (none known: unknown).
// Rows go in with their rowids (so orders that fall back on rowid stay) in
// one transaction; a row that breaks a rule of the schema (a value of a
// damaged row) is left out and counted. AUTOINCREMENT counters are carried
// over. Tables this build does not know are left out and named; the new
// file's schema_migrations is its own (every migration of this build), and
// so are the tables its triggers fill (schema::kTriggerFilledTables) and the
// memories' word index, which the next start makes from the rows.
//
// SQL text is built only from the names of this build's own schema (the
// file's names are only compared with them), quoted; the entries of a
// rebuilt list go back into the working copy as values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::db::recover {

// What a kept copy's name has between the database's name and the time.
inline constexpr std::string_view kKeptCopyMark = ".damaged-";

// "{db_file}.damaged-{YYYY-MM-DD}T{hh-mm-ss}Z" for the UTC time `now_ms`.
std::string kept_copy_name(std::string_view db_file, std::int64_t now_ms);

// The kept copies of `db_path` in its folder (not their "-wal"), oldest first.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& db_path);

// Where a table of this build's schema was found in the damaged file.
enum class Presence {
    Listed,    // by its entry in the file's list of tables
    ByShape,   // its entry was lost; its b-tree was told by its rows' shape
    Absent,    // the file, whose list was read whole or whose version lacks it, has no such table
    NotFound,  // its entry was lost and no b-tree was found for it
};

// What became of one table of this build's schema.
struct TableOutcome {
    std::string name;
    Presence presence = Presence::Listed;
    std::uint64_t kept = 0;
    // Rows that could not be read: exact unless `at_least` (a lower bound,
    // and when 0 nothing is known of their number).
    std::uint64_t unreadable = 0;
    bool at_least = false;
    // Rows read but refused by a rule of the schema.
    std::uint64_t refused = 0;
};

struct Outcome {
    // The file is sound: its check found nothing to recover, nothing was written.
    bool sound = false;
    std::int32_t found_version = 0;  // the damaged file's schema version
    bool header_rebuilt = false;
    bool list_rebuilt = false;          // its list of tables was made anew from its pages
    std::vector<TableOutcome> tables;   // this build's tables, by name
    std::vector<std::string> left_out;  // the file's tables this build does not know
    std::uint64_t kept() const;
    std::uint64_t unreadable() const;
    // Whether some table's count of unreadable rows is only a lower bound.
    bool unreadable_at_least() const;
    // The tables not found: their rows, if any, may still be in the damaged file.
    std::vector<std::string> not_found() const;
    // Every table of the file was found: what it lost is on its damaged
    // pages, and the rest is in the new file.
    bool whole() const { return not_found().empty(); }
};

// Copies what can be read of the database `source` (with "{source}-wal"
// when there is one) into a new database at `target`, which must not exist.
// `work` is the path of the working copy (its "-wal" beside it); it is
// removed again, as is `target` when the copy fails. A sound file gives an
// Outcome with `sound` set, and no `target`. Fails with the reason when no
// database could be written: the file holds no database that can be read,
// it is of a newer build (whose schema this one would lose), or the new file
// could not be made.
Result<Outcome> copy_readable_rows(const std::filesystem::path& source,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& work);

}  // namespace kyv::db::recover
