// Recovery of a damaged database: every row that can still be read, copied
// table by table into a new file in this build's schema (`kyv recover`,
// app/recover.hpp, moves the files and reports).
//
// The damaged file is never written: its bytes (and its "-wal", whose
// committed transactions are part of what it holds) are copied to a working
// copy first, and only the copy is opened. On the copy:
//  - a header that is not a database's (the first 100 bytes overwritten, or
//    the whole first page lost) is written anew, with the page size that
//    fits the first page's own structure, or when it has none, the size the
//    other pages have (the one in which most of them account for themselves
//    as b-tree pages: recover_pages.hpp); the schema version is then read
//    from schema_migrations. A header that names a page size the file does
//    not bear out (the file is no whole number of such pages, or its first
//    page does not account for itself in pages of that size) gets the size
//    that the first page bears out, or when it bears out none, the size the
//    other pages have; the report says the header was wrong;
//  - a file whose header is sound, whose list of tables holds together and
//    whose integrity check finds nothing is sound: nothing is written;
//  - the copy's journal is folded into it, so that its pages alone hold
//    every committed write. A journal that cannot be folded in, or that
//    does not belong to the file as the start judges it (journal_judgement.hpp's
//    judge_by_reading, on copies) is left out: the rows are read from the
//    file alone, and the recovery is partial, for whatever the journal held;
//  - a list of tables that does not hold together is made anew from the
//    entries its surviving leaf pages hold, with their root pages
//    (recover_pages.hpp);
//  - each table of this build's schema that the file also has is read in
//    rowid order, its columns those both know. When a read runs into damage,
//    the copy goes on after it: the smallest rowid from which the table reads
//    again is searched for (doubling steps, then halving), so a damaged page
//    costs the rows below it, not the table. No tree is trusted to hold
//    together: a row whose rowid is not above the last one read (a tree
//    that leads back into itself, through a page met twice or a child that
//    leads up, gives its rows again; leaves out of order) ends the walk as
//    damage does, and from the rowid it led back to, the rows not in the new
//    file count as not read, so every walk ends;
//  - then the rows below a damaged page are gathered as a database's own
//    recovery gathers lost pages: the b-trees of table pages that no tree the
//    list names reaches (the loose trees: below a damaged interior page, or a
//    table whose entry was lost) are told by the shape of their rows. A tree
//    whose rows fit one table alone of those that may lack rows (a table
//    whose tree does not hold together, one of the file's version whose
//    entry was lost; the list of tables and sqlite_sequence among them,
//    which are not Kyv's tables) goes into that table, each row that fits
//    its columns and was not read through the tree already; a tree whose
//    rows fit several as well is left in the kept copy and reported, but
//    when SQLite's own tables are among those (the list of tables,
//    sqlite_sequence) what the rows hold tells: rows that are each an entry
//    of a list of tables, or a counter of a table of the schema, are
//    theirs, and any others are not. A
//    table of the file's version whose entry was lost and of which no row
//    was found is not found; or possibly empty, when at least as many loose
//    trees hold no row as such tables were not found;
//  - what the damage cost is counted from the table's indexes (each row has
//    an entry in each): the rows between the rowids the read stepped over
//    that are not in the new file, exactly when one index reads whole (an
//    index that gives a rowid twice leads back into itself and does not),
//    else as a lower bound (none known: unknown). Of a table found by its rows'
//    shape alone it is known only when one whole tree held them: its trees
//    are read whole ones first, most rows first, and any other held none
//    but rows the first held too.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::db::recover {

// What a kept copy's name has between the database's name and the time.
inline constexpr std::string_view kKeptCopyMark = ".damaged-";

// What the note beside a kept copy of a partial recovery has after its name
// (recover_swap.hpp).
inline constexpr std::string_view kLacksNoteSuffix = ".lacks";

// "{db_file}.damaged-{YYYY-MM-DD}T{hh-mm-ss}Z" for the UTC time `now_ms`.
std::string kept_copy_name(std::string_view db_file, std::int64_t now_ms);

// The kept copies of `db_path` in its folder (not their "-wal" nor their
// notes), oldest first.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& db_path);

// Where a table of this build's schema was found in the damaged file.
enum class Presence {
    Listed,         // by its entry in the file's list of tables
    ByShape,        // its entry was lost; its rows were told by their shape
    Absent,         // the file, whose list was read whole or whose version lacks it, has no such table
    NotFound,       // its entry was lost and no row was found for it
    PossiblyEmpty,  // so, but as many loose trees hold no row as such tables were not found
    Untold,         // its entry was lost, and the rows that may be its fit other tables too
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
    // Rows of a loose tree that fit it but for their own columns.
    std::uint64_t unfit = 0;
};

// Rows of loose trees that fit several tables: left in the kept copy.
struct UntoldRows {
    std::vector<std::string> tables;  // those they fit, by name
    std::uint64_t rows = 0;
    std::uint64_t pages = 0;  // their leaf pages
};

// A page size the damaged file's header named and the one its pages have.
struct PageSizeMended {
    std::uint32_t named = 0;
    std::uint32_t real = 0;
};

// What the recovered database lacks that the damaged file may still hold
// (none of it: the recovery is whole).
struct Lacks {
    std::vector<std::string> not_found;  // tables
    std::uint64_t unreadable = 0;        // rows
    bool unreadable_unknown = false;     // more rows, of a number not known
    std::uint64_t left_out = 0;          // rows refused by the schema or their table's columns
    std::uint64_t untold = 0;            // rows whose table could not be told
    bool journal = false;                // whatever its journal held
    bool empty() const {
        return not_found.empty() && unreadable == 0 && !unreadable_unknown && left_out == 0 &&
               untold == 0 && !journal;
    }
};

struct Outcome {
    // The file is sound: its check found nothing to recover, nothing was written.
    bool sound = false;
    std::int32_t found_version = 0;  // the damaged file's schema version
    bool header_rebuilt = false;
    std::optional<PageSizeMended> page_size_mended;  // its header named a size it does not have
    // Its journal could not be folded in (why): the rows are the file's alone.
    std::optional<std::string> journal_left_out;
    bool list_rebuilt = false;          // its list of tables was made anew from its pages
    std::vector<TableOutcome> tables;   // this build's tables, by name
    std::vector<std::string> left_out;  // the file's tables this build does not know
    std::vector<UntoldRows> untold;
    std::uint64_t kept() const;
    std::uint64_t unreadable() const;
    // Whether some table's count of unreadable rows is only a lower bound.
    bool unreadable_at_least() const;
    // The tables not found: their rows, if any, may still be in the damaged file.
    std::vector<std::string> not_found() const;
    std::vector<std::string> tables_of(Presence presence) const;
    Lacks lacks() const;
    // Every row of the file is in the new one.
    bool whole() const { return lacks().empty(); }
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
