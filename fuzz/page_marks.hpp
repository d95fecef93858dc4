// SQLite's own reading of a page as the page of Kyv's journal_mark table
// (db/journal_mark.hpp), for the fuzz targets that hold Kyv's readers of
// marks to it (journal_mark reads a page, journal_wal a journal's frames).
//
// The page is put over the table's root in a database in memory of pages of
// its size (no bytes reserved at their ends, text in UTF-8; its only other
// page the list of tables), read with cell_size_check on: a page that names
// more cells than fit, or a cell out of its place (among the cell pointers,
// or running past the page), is malformed before any row is read.
//  - A mark is a row SQLite reads whose kind is the text "kyv journal mark",
//    whose version is the integer 1 and whose generation and follows are
//    integers, from a record of exactly the table's five columns, the first
//    (the key's, which SQLite reads from the rowid) NULL, as SQLite writes
//    it. The table is read with that column no alias of the rowid, for SQLite
//    to read what the record holds there; and twice, with a sixth column
//    added, its default 0 and then 1: a record that lacks it reads as each
//    default, one that holds it as itself.
//  - Of a page SQLite reads whole, the marks are those of its rows, in order.
//  - Of a page SQLite finds malformed, each cell is read on its own: the page
//    with every cell pointer naming that cell (so its header, its count of
//    cells and where the pointers end stay), read as far as its first row.
//    The marks are those of the cells that read as one so, in the order of
//    the pointers; a cell SQLite cannot read so (out of place, a record it
//    finds malformed, a payload longer than the page holds) is none, and
//    keeps no other from being read.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_mark.hpp"

namespace kyv::fuzz {

// Says on stderr what differs, and fails the input.
[[noreturn]] inline void abort_with(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// SQLite's reading of a page as journal_mark's (see the head comment): two
// databases in memory of one page size, each of the table as Kyv declares it
// (db/schema.cpp) but that its key's column is no alias of the rowid, so
// that SQLite reads what the record holds there, and that a sixth column
// follows (its default 0 in one, 1 in the other); both on one connection that
// checks cells' places. A page is written over the table's root in each
// database's buffer between statements, its file change counter moved on,
// as another process writes a file: SQLite drops what it cached of the pages
// before its next read. Made once for each size.
class SqliteReading {
  public:
    // A row SQLite read: its key, and its values when it is a mark.
    struct Row {
        std::int64_t key = 0;
        std::optional<db::JournalMark> mark;
    };

    explicit SqliteReading(std::uint32_t page_size) : page_size_(page_size) {
        auto opened = db::Connection::open(":memory:");
        if (!opened ||
            !opened->exec_batch("ATTACH ':memory:' AS again; PRAGMA cell_size_check = ON"))
            abort_with("no database in memory to read pages in");
        conn_.emplace(std::move(*opened));
        for (int beyond = 0; beyond < 2; ++beyond) {
            std::vector<unsigned char>& buffer = buffers_[beyond];
            buffer = table_image(beyond);
            const auto size = static_cast<sqlite3_int64>(buffer.size());
            if (sqlite3_deserialize(conn_->raw(), kSchemas[beyond], buffer.data(), size, size,
                                    SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
                abort_with("the table to read pages in cannot be opened");
        }
    }

    // The rows SQLite reads from `page` (all, or the first alone), or none
    // when it finds the page malformed.
    std::optional<std::vector<Row>> rows(std::span<const unsigned char> page, bool first_only) {
        const auto read = [&](int beyond) {
            std::vector<unsigned char>& buffer = buffers_[beyond];
            std::memcpy(buffer.data() + (root_ - 1) * page_size_, page.data(), page_size_);
            const std::uint32_t changes = db::read_be32(buffer.data() + kChangeCounter) + 1;
            for (int i = 0; i < 4; ++i)
                buffer[kChangeCounter + i] = static_cast<unsigned char>(changes >> (24 - 8 * i));
            return conn_->query_all(kReads[beyond][first_only ? 1 : 0], read_row);
        };
        auto first = read(0);
        if (!first) return std::nullopt;
        std::vector<Row> rows;
        for (const RawRow& row : *first)
            rows.push_back({.key = row.key, .mark = row.beyond == 0 ? row.mark : std::nullopt});
        // A row whose sixth column read as 0 is a mark when that was the
        // default, so reads as 1 from the other database; nothing else there
        // can differ.
        if (std::ranges::none_of(rows, [](const Row& row) { return row.mark.has_value(); }))
            return rows;
        const auto second = read(1);
        if (!second || second->size() != rows.size()) abort_with("two readings of one page differ");
        for (std::size_t i = 0; i < rows.size(); ++i)
            if ((*second)[i].beyond != 1) rows[i].mark.reset();
        return rows;
    }

  private:
    // Where a database's header keeps the count of the file's changes.
    static constexpr std::size_t kChangeCounter = 24;
    static constexpr const char* kSchemas[2] = {"main", "again"};
    static constexpr std::string_view kReads[2][2] = {
        {"SELECT rowid, id, kind, version, generation, follows, beyond FROM main.journal_mark",
         "SELECT rowid, id, kind, version, generation, follows, beyond FROM main.journal_mark "
         "LIMIT 1"},
        {"SELECT rowid, id, kind, version, generation, follows, beyond FROM again.journal_mark",
         "SELECT rowid, id, kind, version, generation, follows, beyond FROM again.journal_mark "
         "LIMIT 1"}};

    // A row as read: the mark its first five columns make, and its sixth
    // column when that is an integer.
    struct RawRow {
        std::int64_t key = 0;
        std::optional<db::JournalMark> mark;
        std::optional<std::int64_t> beyond;
    };

    static RawRow read_row(const db::Row& row) {
        using Type = db::Row::Type;
        RawRow read{.key = row.int64(0)};
        if (row.type(1) == Type::Null && row.type(2) == Type::Text &&
            row.text_view(2) == db::kJournalMarkKind && row.type(3) == Type::Integer &&
            row.int64(3) == db::kJournalMarkVersion && row.type(4) == Type::Integer &&
            row.type(5) == Type::Integer)
            read.mark = db::JournalMark{.generation = row.int64(4), .follows = row.int64(5)};
        if (row.type(6) == Type::Integer) read.beyond = row.int64(6);
        return read;
    }

    // A database of the table, its sixth column's default `beyond`, page for
    // page: the list of tables, and the table's root (a leaf, empty).
    std::vector<unsigned char> table_image(int beyond) {
        auto opened = db::Connection::open(":memory:");
        if (!opened) abort_with("no database in memory: " + opened.error());
        db::Connection& conn = *opened;
        if (!conn.exec_batch(fmt::format(
                "PRAGMA page_size = {};"
                "CREATE TABLE journal_mark (id INTEGER, kind TEXT NOT NULL, version INTEGER NOT "
                "NULL, generation INTEGER NOT NULL, follows INTEGER NOT NULL, beyond DEFAULT {})",
                page_size_, beyond)))
            abort_with("the table to read pages in cannot be made");
        const auto root =
            conn.query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'journal_mark'",
                           [](const db::Row& row) { return row.int64(0); });
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(conn.raw(), "main", &size, 0);
        if (!root || bytes == nullptr || size % page_size_ != 0 ||
            static_cast<std::size_t>(size) < static_cast<std::size_t>(*root) * page_size_ ||
            (root_ != 0 && root_ != *root))
            abort_with("the table to read pages in is not as made");
        root_ = *root;
        std::vector<unsigned char> image(bytes, bytes + size);
        sqlite3_free(bytes);
        return image;
    }

    std::uint32_t page_size_;
    std::optional<db::Connection> conn_;
    std::int64_t root_ = 0;
    // The databases' pages, which SQLite reads in place.
    std::vector<unsigned char> buffers_[2];
};

inline SqliteReading& sqlite_reading_of(std::size_t page_size) {
    static std::optional<SqliteReading> made[8];
    auto& slot = made[std::countr_zero(page_size) - 9];
    if (!slot) slot.emplace(static_cast<std::uint32_t>(page_size));
    return *slot;
}

// Where a leaf page's cell pointers start, two bytes each.
inline constexpr std::size_t kCellPointers = 8;
// How far into a mark's cell the kind's text starts at most: after the
// payload's length, the key and the record's header (its length and five
// types), each a varint of at most nine bytes (the key's column, NULL, holds
// no bytes). Only a cell holding the text so is read on its own.
inline constexpr std::size_t kKindAtMost = 9 + 9 + 9 + 5 * 9;

inline bool holds_kind_near(std::span<const unsigned char> page, std::size_t at) {
    if (at >= page.size()) return false;
    const auto from =
        page.subspan(at, std::min(page.size() - at, kKindAtMost + db::kJournalMarkKind.size()));
    return !std::ranges::search(from, db::kJournalMarkKind).empty();
}

// The marks SQLite reads from `page`, with their keys (see the head comment).
inline std::vector<SqliteReading::Row> sqlite_marks(std::span<const unsigned char> page) {
    SqliteReading& sqlite = sqlite_reading_of(page.size());
    std::vector<SqliteReading::Row> marks;
    if (const auto rows = sqlite.rows(page, false)) {
        for (const auto& row : *rows)
            if (row.mark) marks.push_back(row);
        return marks;
    }
    // Malformed: each cell on its own, the page with every pointer naming it.
    const std::size_t cells =
        std::min<std::size_t>(db::read_be16(page.data() + 3), (page.size() - kCellPointers) / 2);
    std::vector<unsigned char> alone(page.begin(), page.end());
    std::map<std::uint32_t, std::optional<SqliteReading::Row>> cell_at;
    for (std::size_t i = 0; i < cells; ++i) {
        const std::uint32_t at = db::read_be16(page.data() + kCellPointers + 2 * i);
        auto [known, added] = cell_at.try_emplace(at);
        if (added && holds_kind_near(page, at)) {
            for (std::size_t j = 0; j < cells; ++j) {
                alone[kCellPointers + 2 * j] = static_cast<unsigned char>(at >> 8);
                alone[kCellPointers + 2 * j + 1] = static_cast<unsigned char>(at);
            }
            const auto first = sqlite.rows(alone, true);
            if (first && !first->empty() && first->front().mark) known->second = first->front();
        }
        if (known->second) marks.push_back(*known->second);
    }
    return marks;
}

}  // namespace kyv::fuzz
