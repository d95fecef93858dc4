// The reader of the file's generation mark in a page (db::marks_in_page),
// which reads the pages of a journal left on disk that anything may have
// written, torn or cut.
//
// Its oracle holds it to what Kyv writes as surely as to what it must not
// crash on: the input names a page size and generations, which Kyv's own
// writer (db::mark_journal) writes one after another into the row on a
// database in memory; after each, the row's page must read as exactly one
// mark, the generation and its predecessor as SQLite reads them back. So a
// reader that refuses a row Kyv writes (a value of some width or sign) fails
// as surely as one that crashes. The rest of the input then changes bytes of
// that page, and the reader must read the changed page as SQLite reads it;
// so must it read the input itself, when its length is a page size (of up to
// 4096 bytes; a larger one it must read without a fault).
//
// What the reader promises, and is held to: it reads a page as SQLite reads
// it as journal_mark's page, cell by cell (page_marks.hpp: the page over the
// table's root, read whole, or cell by cell when SQLite finds it malformed).
// SQLite reads a record of more columns than the table's as the row too, but
// this version writes none; the row's key may be any: the table's check
// binds writes only.
// So a page of another kind holds none: SQLite reads an interior page's rows
// from the pages it points to (here only the list of tables), an index's
// none. The reader's marks must be exactly those, in that order: a reader too
// lax (a mark SQLite does not read) fails as surely as one too strict (a mark
// SQLite reads that it misses).
//
// The input: a byte whose low three bits pick the page size (512 << n) and
// the next three how many generations follow (1 to 8); each generation is a
// byte naming its class (value_of), then the bytes the class takes (zeros
// once the input runs out); then up to 256 changes to the page, three bytes
// each: a place (its top bit counts from the page's end) and the bits to
// flip there.
//
// Inputs of up to 70000 bytes: a page of the largest size, read as it is.
// libFuzzer: -max_len=70000
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_mark.hpp"
#include "fuzz_input.hpp"
#include "page_marks.hpp"

namespace {

using namespace kyv;
using fuzz::abort_with;
using fuzz::sqlite_marks;
using fuzz::sqlite_reading_of;
using fuzz::SqliteReading;

// The input consumed from the front; zeros once it is used up.
struct Bytes {
    std::span<const std::uint8_t> rest;

    std::uint8_t next() {
        if (rest.empty()) return 0;
        const std::uint8_t byte = rest.front();
        rest = rest.subspan(1);
        return byte;
    }
    // `count` bytes, big-endian.
    std::uint64_t next_be(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | next();
        return value;
    }
};

// The widths SQLite stores an integer in (serial types 1 to 6).
constexpr int kWidths[] = {1, 2, 3, 4, 6, 8};

// A generation of the class the byte `kind` names (its low four bits): 0; 1;
// a value that takes exactly each width (0x80 makes it negative); the least
// and greatest; or a value of each width read as it is, sign and all. So
// every way SQLite stores an integer is reached by a few bytes.
std::int64_t value_of(std::uint8_t kind, Bytes& input) {
    const unsigned cls = kind & 0x0F;
    if (cls >= 10) {
        const int width = kWidths[cls - 10];
        const int spare = 64 - 8 * width;
        // Shifted up to the sign bit and back, for the sign to spread.
        return static_cast<std::int64_t>(input.next_be(width) << spare) >> spare;
    }
    std::uint64_t value = 0;
    if (cls == 1) {
        value = 1;
    } else if (cls >= 2 && cls <= 7) {
        // Of the bits below the width's sign bit, the top one set: too large
        // for any narrower width.
        const int width = kWidths[cls - 2];
        const std::uint64_t top = std::uint64_t{1} << (8 * width - 2);
        value = (input.next_be(width) & (top - 1)) | top;
    } else if (cls == 8) {
        value = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    } else if (cls == 9) {
        value = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    }
    return static_cast<std::int64_t>((kind & 0x80) != 0 ? ~value : value);
}

// The bytes of page `number` of the database in memory (MarkDatabase),
// copied out of its pages in place: a copy of the page's own size, for a read
// past its end to be caught.
std::vector<unsigned char> page_of(sqlite3* db, std::int64_t number, std::uint32_t page_size) {
    sqlite3_int64 size = 0;
    const unsigned char* bytes = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    const auto from = static_cast<std::size_t>(number - 1) * page_size;
    if (bytes == nullptr || number < 1 || static_cast<std::size_t>(size) < from + page_size)
        abort_with("the row's page is not in the database");
    return std::vector<unsigned char>(bytes + from, bytes + from + page_size);
}

// The row's page must read as the one mark SQLite reads from it.
void require_read_as_written(const std::vector<unsigned char>& page,
                             const db::JournalMark& stored) {
    const auto marks = db::marks_in_page(page);
    if (marks.size() != 1 || marks.front() != stored) {
        std::string read;
        for (const auto& mark : marks)
            read += fmt::format(" ({}, {})", mark.generation, mark.follows);
        abort_with(fmt::format("the row ({}, {}) on a page of {} bytes reads as{}",
                               stored.generation, stored.follows, page.size(),
                               read.empty() ? " no mark" : read));
    }
}

db::JournalMark stored_mark(db::Connection& conn) {
    const auto stored = conn.query_one(
        "SELECT generation, follows FROM journal_mark WHERE id = 1", [](const db::Row& row) {
            return db::JournalMark{.generation = row.int64(0), .follows = row.int64(1)};
        });
    if (!stored) abort_with("the row cannot be read back: " + stored.error());
    return *stored;
}

// Where each input starts from: the row as a file's first mark leaves it.
constexpr db::JournalMark kStartMark{.generation = 0x6A09E667F3BCC909,
                                     .follows = db::kNoGeneration};

// A database in memory of pages of `page_size` whose row Kyv made (checked
// as it was first written), its pages in one buffer of SQLite's, read in
// place; and the row's page. Made once for each size.
//
// Each input starts it from the same page again (start), so that what one
// input wrote never changes what the next finds: the row is deleted, which
// leaves its page empty and SQLite sets an empty page's header back as new,
// and written again as kStartMark; freed cells are zeroed (secure_delete),
// so nothing an earlier row left lies on the page either.
struct MarkDatabase {
    db::Connection conn;
    std::int64_t root = 0;

    void start() {
        if (!conn.execute("DELETE FROM journal_mark") ||
            !conn.execute("INSERT INTO journal_mark (id, kind, version, generation, follows) "
                          "VALUES (1, ?1, ?2, ?3, ?4)",
                          {db::kJournalMarkKind, db::kJournalMarkVersion, kStartMark.generation,
                           kStartMark.follows}))
            abort_with("the row cannot be set back");
    }
};

MarkDatabase& database_of_page_size(std::uint32_t page_size) {
    static std::optional<MarkDatabase> made[8];
    auto& slot = made[std::countr_zero(page_size) - 9];
    if (slot) return *slot;
    auto opened = db::Connection::open(":memory:");
    if (!opened) abort_with("no database in memory: " + opened.error());
    db::Connection& conn = *opened;
    // No rollback journal: a page no commit copies aside is all a write costs.
    if (sqlite3_deserialize(conn.raw(), "main", nullptr, 0, 0,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
            SQLITE_OK ||
        !conn.exec_batch(fmt::format(
            "PRAGMA page_size = {}; PRAGMA journal_mode = OFF; PRAGMA secure_delete = ON",
            page_size)) ||
        !db::ensure_journal_mark(conn))
        abort_with("the row cannot be made");
    const auto root =
        conn.query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'journal_mark'",
                       [](const db::Row& row) { return row.int64(0); });
    const auto used_size =
        conn.query_one("PRAGMA page_size", [](const db::Row& row) { return row.int64(0); });
    if (!root || !used_size || *used_size != page_size) abort_with("the page size was not taken");
    require_read_as_written(page_of(conn.raw(), *root, page_size), stored_mark(conn));
    slot.emplace(MarkDatabase{.conn = std::move(conn), .root = *root});
    return *slot;
}

// Each cell of a malformed page read on its own costs SQLite a look at every
// cell pointer, and a page the input gives whole may hold as many cells to
// read so as fit. So such a page is held to SQLite's reading up to SQLite's
// default size (a larger one is read for faults alone), and the changes to
// the row's page are bounded, which bounds the cells to read however large
// it is.
constexpr std::size_t kLargestInputPageCompared = 4096;
constexpr int kMostChanges = 256;

bool is_page_size(std::size_t size) {
    return size >= 512 && size <= 65536 && std::has_single_bit(size);
}

// `page` must read as SQLite reads it.
void require_read_as_sqlite(std::span<const unsigned char> page) {
    const auto expected = sqlite_marks(page);
    const auto marks = db::marks_in_page(page);
    const bool same = std::equal(marks.begin(), marks.end(), expected.begin(), expected.end(),
                                 [](const db::JournalMark& mark, const SqliteReading::Row& row) {
                                     return mark == *row.mark;
                                 });
    if (same) return;
    std::string read;
    for (const auto& mark : marks) read += fmt::format(" ({}, {})", mark.generation, mark.follows);
    std::string seen;
    for (const auto& row : expected)
        seen += fmt::format(" (key {}: {}, {})", row.key, row.mark->generation, row.mark->follows);
    abort_with(fmt::format("a page of {} bytes (type {:#04x}, {} cells) reads as{}; SQLite reads{}",
                           page.size(), page[0], db::read_be16(page.data() + 3),
                           read.empty() ? " no mark" : read, seen.empty() ? " no mark" : seen));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (std::uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
        (void)database_of_page_size(page_size);
        (void)sqlite_reading_of(page_size);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (is_page_size(size) && size <= kLargestInputPageCompared)
        require_read_as_sqlite(input);
    else
        (void)db::marks_in_page(input);

    Bytes bytes{input};
    const std::uint8_t head = bytes.next();
    const std::uint32_t page_size = 512U << (head & 7);
    const int generations = 1 + ((head >> 3) & 7);
    MarkDatabase& database = database_of_page_size(page_size);
    database.start();
    db::Connection& conn = database.conn;
    sqlite3* db = conn.raw();
    db::JournalMark written = stored_mark(conn);
    std::vector<unsigned char> page = page_of(db, database.root, page_size);
    require_read_as_written(page, written);
    for (int i = 0; i < generations; ++i) {
        const std::int64_t generation = value_of(bytes.next(), bytes);
        if (!db::mark_journal(db, generation)) abort_with("the mark cannot be written");
        const db::JournalMark stored = stored_mark(conn);
        if (stored != db::JournalMark{.generation = generation, .follows = written.generation})
            abort_with(fmt::format("wrote {} after {}, read back ({}, {})", generation,
                                   written.generation, stored.generation, stored.follows));
        written = stored;
        page = page_of(db, database.root, page_size);
        require_read_as_written(page, written);
    }

    // Changed, the page must read as SQLite reads it.
    for (int change = 0; change < kMostChanges && !bytes.rest.empty(); ++change) {
        const auto place = static_cast<std::uint32_t>(bytes.next_be(2));
        const std::uint8_t flip = bytes.next();
        const std::uint32_t offset = (place & 0x7FFF) % page_size;
        page[(place & 0x8000) != 0 ? page_size - 1 - offset : offset] ^= flip;
    }
    require_read_as_sqlite(page);
    return 0;
}
