// The pages of a database file read without SQLite, for a recovery (see
// recover.hpp): the entries of the list of tables (sqlite_schema, the b-tree
// rooted at page 1) its surviving leaf pages hold; the b-trees of table pages
// that no tree the list names reaches (a table whose entry was lost, or what
// lies below a damaged page of one that is named), with the shape of each of
// their rows, which tells whose rows they may be; and those rows themselves.
// Pages on the file's free-page list (what a table or index held before it
// was dropped or shrank) and pages past the file's own count of pages are
// no one's: their rows are not read.
//
// Nothing found here is trusted further than its bounds are checked: a page
// whose structure does not hold together is no b-tree page.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/file_format.hpp"
#include "util/result.hpp"

namespace kyv::db::recover {

// One entry of the list of tables, as stored.
struct SchemaEntry {
    std::string type;  // "table", "index", "view" or "trigger"
    std::string name;
    std::string table;
    std::int64_t root = 0;
    std::optional<std::string> sql;  // none for an index made by a constraint
};

// Every entry the leaf pages of the list of tables in the database file at
// `path` (whose 100-byte header is sound: it gives the page size) still
// hold, in the order of their pages. Fails only when the file cannot be read.
Result<std::vector<SchemaEntry>> read_schema_entries(const std::filesystem::path& path);

// Whether the list of tables of the database file at `path` (whose header
// is sound) holds together: every page of its b-tree is a table page, every
// row of its leaves an entry. Fails only when the file cannot be read.
Result<bool> table_list_holds_together(const std::filesystem::path& path);

// The page sizes SQLite allows, Kyv's own first.
inline constexpr std::array<std::uint32_t, 8> kPageSizes{4096,  8192, 16384, 32768,
                                                         65536, 2048, 1024,  512};

// Whether the b-tree page in `page` (its header at `header_at`: 100 on page
// 1, else 0), of which the first `usable` bytes are used, accounts for every
// byte of its b-tree as the file format lays a page out: each byte from its
// cells' area to the end of its usable part lies in one of its cells, one of
// its free blocks or the fragments its header counts, and no cell reaches
// past that end. Read in pages of a size the file does not have, a page
// leaves bytes no cell covers, or has cells past its end.
bool page_accounts_for_itself(std::string_view page, std::size_t header_at, std::uint32_t usable);

// The size of the pages of the file at `path`, told by the pages themselves
// when its first page cannot tell: the size, of those SQLite allows, in
// which the most of its pages account for themselves, `reserved` bytes at
// the end of each unused. Of sizes in which as many do, one whose pages
// times `counted` (the header's count of pages) make the file's length
// first, then `named` (the header's size). None when no page accounts for
// itself in any size. Fails only when the file cannot be read.
Result<std::optional<std::uint32_t>> page_size_of_pages(const std::filesystem::path& path,
                                                        std::uint32_t reserved,
                                                        std::optional<std::uint32_t> named,
                                                        std::uint32_t counted);

// Whether page 1 of a file in pages of `size` bytes, `reserved` of them at
// the end of each page unused, accounts for every byte of its b-tree as the
// file format lays a page out: each byte from its cells' area to the end of
// the page's usable part lies in one of its cells, one of its free blocks or
// the fragments its header counts, and no cell reaches past that end. Read
// with a page size the file does not have, page 1 leaves bytes no cell
// covers, or cells past its end. `first` holds the file's first bytes.
bool first_page_accounts_for_itself(std::string_view first, std::uint32_t size,
                                    std::uint32_t reserved);

// A row as stored: the serial type of each of its values (0 NULL; 1 to 6, 8
// and 9 integers; 7 a real; even from 12 bytes; odd from 13 text).
using RowShape = std::vector<std::uint64_t>;

// A b-tree of table pages that no tree of the list of tables reaches and no
// other page of the file points to.
struct LooseTree {
    std::uint32_t top = 0;              // its highest page
    std::vector<std::uint32_t> leaves;  // its leaf pages, from the left
    std::vector<RowShape> rows;         // the shape of each row its leaves hold
    // Every page below its top is a table page, every row's shape can be read.
    bool whole = true;
};

struct PageSurvey {
    // Per root page given: whether its b-tree holds together (every page it
    // points to, down to its leaves, is a table page).
    std::map<std::int64_t, bool> whole;
    std::vector<LooseTree> loose;  // by their top pages
};

// Surveys the table pages of the database file at `path` (whose header is
// sound) against the roots of the tables its list names (`table_roots`;
// page 1 is the list's own). Fails only when the file cannot be read.
Result<PageSurvey> survey_pages(const std::filesystem::path& path,
                                const std::set<std::int64_t>& table_roots);

// One value of a stored row; text and bytes borrow from the row's record.
struct StoredValue {
    enum class Kind { Null, Integer, Real, Text, Bytes };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
};

// One row of a loose tree as stored.
struct StoredRow {
    std::int64_t rowid = 0;
    RowShape shape;
    std::vector<StoredValue> values;
};

// Calls `take` with each row of the loose tree's leaves whose record reads
// whole (its overflow pages followed), in the order of its leaves; answers
// how many rows could not be read. Fails only when the file cannot be read,
// or with what `take` fails with.
Result<std::uint64_t> read_loose_rows(const std::filesystem::path& path, const LooseTree& tree,
                                      const std::function<Result<void>(const StoredRow&)>& take);

// A column of a table, as far as it rules what a stored row may hold there.
enum class Affinity { Integer, Real, Numeric, Text, Blob };
struct ColumnRule {
    Affinity affinity = Affinity::Blob;
    bool may_be_null = true;
    // The column was added to its table after it was made: a row written
    // before stores no value for it.
    bool may_be_absent = false;
    bool rowid = false;  // INTEGER PRIMARY KEY: stored as NULL
};

// The affinity of a declared column type, by SQLite's rules.
Affinity affinity_of(std::string_view declared_type);

// Whether a row of `shape` can be one of a table of `columns` as Kyv writes
// them: no more values than columns, each of a storage class its column
// keeps (text only where text belongs, never NULL where it may not be), the
// missing ones at the end only where the column may be absent.
bool row_fits(const RowShape& shape, std::span<const ColumnRule> columns);

}  // namespace kyv::db::recover
