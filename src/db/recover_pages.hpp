// The pages of a database file read without SQLite, for a recovery whose
// list of tables (sqlite_schema, the b-tree rooted at page 1) cannot be read
// whole: the entries of that list its surviving leaf pages still hold, and
// the table b-trees no page points to and no entry names, with the shapes of
// their first rows, which tell whose rows they are (recover.hpp says what is
// made of them).
//
// Nothing found here is trusted further than its bounds are checked: a page
// whose structure does not hold together is no b-tree page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace kyv::db::recover {

// The file format's big-endian integers.
inline std::uint32_t read_be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}
inline std::uint32_t read_be32(const unsigned char* p) {
    return (read_be16(p) << 16) | read_be16(p + 2);
}

// One entry of the list of tables, as stored.
struct SchemaEntry {
    std::string type;  // "table", "index", "view" or "trigger"
    std::string name;
    std::string table;
    std::int64_t root = 0;
    std::optional<std::string> sql;  // none for an index made by a constraint
};

// A row as stored: the serial type of each of its values (0 NULL; 1 to 6, 8
// and 9 integers; 7 a real; even from 12 bytes; odd from 13 text).
using RowShape = std::vector<std::uint64_t>;

// How many of a b-tree's first rows are read for their shapes.
inline constexpr std::size_t kShapeSample = 32;

// A table b-tree that no other page points to and no found entry names.
struct UnnamedTable {
    std::uint32_t root = 0;
    std::vector<RowShape> rows;  // its first rows, in rowid order
};

struct FilePages {
    std::vector<SchemaEntry> entries;   // in the order of their pages
    std::vector<UnnamedTable> unnamed;  // by root page
    // The root pages of the entries whose table b-tree holds together (every
    // page it points to is a table page): no unnamed b-tree is part of one.
    std::set<std::int64_t> whole_trees;
};

// Reads every page of the database file at `path`, whose 100-byte header is
// sound (it gives the page size). Fails only when the file cannot be read.
Result<FilePages> read_file_pages(const std::filesystem::path& path);

// Whether the list of tables of the database file at `path` (whose header
// is sound) holds together: every page of its b-tree is a table page, every
// row of its leaves an entry. Fails only when the file cannot be read.
Result<bool> table_list_holds_together(const std::filesystem::path& path);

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
