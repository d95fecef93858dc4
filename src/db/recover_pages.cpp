// A database file's pages read for what survives of its list of tables and
// of its tables' b-trees (see recover_pages.hpp).
#include "db/recover_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

namespace kyv::db::recover {
namespace {

constexpr unsigned char kIndexInteriorPage = 0x02;
constexpr unsigned char kTableInteriorPage = 0x05;
constexpr unsigned char kIndexLeafPage = 0x0A;
constexpr std::size_t kFirstPageHeader = 100;  // the file's header, before page 1's b-tree
// An entry of the list of tables is a few KiB at most: a longer one is damage.
constexpr std::uint64_t kLargestEntry = 1 << 20;
// Deeper than any b-tree of a file SQLite can write.
constexpr int kDeepestTree = 40;
// The smallest usable part of a page SQLite allows.
constexpr std::uint32_t kLeastUsable = 480;

// The file's pages, read one at a time.
class PageFile {
  public:
    // What a PageFile knows of the file it learns here, once, from the first 100 bytes and the
    // file's length: page size, usable part, page count and the head of the free-page list. The
    // header must therefore hold the right page size before this is called, for every later read
    // computes its offset from it.
    static Result<PageFile> open(const std::filesystem::path& path) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
        std::array<unsigned char, kFirstPageHeader> header{};
        if (::pread(fd.get(), header.data(), header.size(), 0) !=
            static_cast<ssize_t>(header.size()))
            return fail(fmt::format("{}: the file is too short to hold a database", path.string()));
        const std::uint32_t size = named_page_size(header.data());
        const off_t bytes = ::lseek(fd.get(), 0, SEEK_END);
        if (bytes < 0)
            return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
        // The division drops a last page that is cut short: 10000 bytes in pages of 4096 count as
        // 2 pages, and the remaining 1808 bytes are never read.
        auto count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(bytes) / size);
        // The file's own count of its pages, when it holds (as SQLite tells):
        // the pages past it are no part of the database.
        const std::uint32_t counted = read_be32(header.data() + 28);
        // The count at byte 28 holds only when the change counter (byte 24) equals the one noted
        // when the count was written (byte 92). The smaller of the two counts is taken, so a
        // header that claims more pages than the file has does not lead reads past its end.
        if (counted != 0 && read_be32(header.data() + 24) == read_be32(header.data() + 92))
            count = std::min(count, counted);
        // Byte 20 is the number of bytes kept back at the end of each page: a page of 4096 with 32
        // kept back has 4064 usable. Bytes 32 to 35 name the first trunk page of the free-page
        // list, 0 when there is none.
        return PageFile(std::move(fd), size, size - header[20], count, read_be32(header.data() + 32));
    }

    std::uint32_t count() const { return count_; }
    std::uint32_t usable() const { return usable_; }
    // Page `n` (from 1) into `out`; false when it cannot be read whole.
    bool read(std::uint32_t n, std::string& out) const {
        // The buffer gets the page's size even when the read fails, so after false its content is
        // not page `n` and must not be used. Callers pass the same buffer again for the next page,
        // which ends the life of every view into the one before.
        out.resize(size_);
        if (n == 0 || n > count_) return false;
        // `n - 1` is widened before it is multiplied; in 32 bits the offset of a page beyond 4 GiB
        // would wrap round to an earlier page.
        const auto at = static_cast<off_t>(n - 1) * size_;
        return ::pread(fd_.get(), out.data(), size_, at) == static_cast<ssize_t>(size_);
    }

    // The pages of the free-page list: its trunk pages and the pages they list.
    std::set<std::uint32_t> free_pages() const {
        std::set<std::uint32_t> free;
        std::string page;
        // A trunk page starts with two numbers of four bytes, the next trunk and how many pages it
        // lists; the rest of its usable part is room for page numbers. With 4096 usable bytes that
        // is 1024 - 2 = 1022, and a larger count would lead the loop below out of the page.
        const std::uint32_t per_trunk = usable_ / 4 - 2;
        // The insertion in the condition both records the trunk and ends the walk when the page is
        // already in the set, so a damaged list that leads back into itself stops. A next trunk of
        // 0 is the list's regular end.
        for (std::uint32_t trunk = first_free_trunk_;
             trunk >= 2 && trunk <= count_ && free.insert(trunk).second;) {
            if (!read(trunk, page)) break;
            const auto* p = reinterpret_cast<const unsigned char*>(page.data());
            const std::uint32_t listed = read_be32(p + 4);
            if (listed > per_trunk) break;  // no trunk page: the list breaks off here
            for (std::uint32_t i = 0; i < listed; ++i) {
                const std::uint32_t leaf = read_be32(p + 8 + 4 * std::size_t{i});
                // Page 1 can never be free, and a number past the end names no page. Such an entry
                // is passed over alone; the rest of the trunk's list still counts.
                if (leaf >= 2 && leaf <= count_) free.insert(leaf);
            }
            trunk = read_be32(p);
        }
        return free;
    }

  private:
    PageFile(platform::UniqueFd fd, std::uint32_t size, std::uint32_t usable, std::uint32_t count,
             std::uint32_t first_free_trunk)
        : fd_(std::move(fd)),
          size_(size),
          usable_(usable),
          count_(count),
          first_free_trunk_(first_free_trunk) {}
    platform::UniqueFd fd_;
    std::uint32_t size_;
    std::uint32_t usable_;
    std::uint32_t count_;
    std::uint32_t first_free_trunk_;
};

// One cell of a table leaf page: its row's rowid and payload, as far as it
// lies on the page, and the first page of the rest.
struct LeafCell {
    std::int64_t rowid = 0;
    std::uint64_t payload = 0;
    // A view into the caller's page buffer, not a copy: it holds only until another page is read
    // into that buffer. Following an overflow chain therefore needs a buffer of its own, as in
    // whole_payload.
    std::string_view local;
    // 0 when the whole payload lies on the leaf.
    std::uint32_t overflow = 0;
};

// Where page `n`'s b-tree header starts.
std::size_t tree_header_at(std::uint32_t n) {
    // Only the b-tree header moves on page 1. The cell offsets stored there still count from the
    // page's start, so callers add this to header positions alone.
    return n == 1 ? kFirstPageHeader : 0;
}

// How much of a payload of `payload` bytes stays on a page whose usable part
// is `usable` bytes (the file format's rule): of a table leaf's, or of an
// index page's.
std::uint64_t local_payload(std::uint64_t payload, std::uint32_t usable, bool index = false) {
    const std::uint64_t most =
        index ? (std::uint64_t{usable} - 12) * 64 / 255 - 23 : std::uint64_t{usable} - 35;
    // With 4096 usable bytes a table leaf keeps payloads of up to 4061 bytes whole, an index page
    // up to 1002. The subtractions are unsigned, so the usable part must be well above 35 bytes.
    if (payload <= most) return payload;
    const std::uint64_t least = (std::uint64_t{usable} - 12) * 32 / 255 - 23;
    // What spills should fill its overflow pages, each of which holds `usable` - 4 bytes. With
    // 4096 usable and a payload of 5000, `least` is 489, and 489 + 4511 % 4092 = 908 bytes stay,
    // leaving exactly 4092 for one overflow page. For 4100 bytes the sum is 4100, above the 4061
    // allowed, so only 489 stay.
    const std::uint64_t local = least + (payload - least) % (usable - 4);
    return local > most ? least : local;
}

// The cell offsets of a b-tree page whose header is at `h`, when they lie
// where a page's cells can.
std::optional<std::vector<std::size_t>> cell_offsets(std::string_view page, std::size_t h,
                                                     std::uint32_t usable) {
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    // Only table pages come here, so the interior header, four bytes longer for the right-most
    // child, is told by that one type.
    const std::size_t header = p[h] == kTableInteriorPage ? 12 : 8;
    const std::size_t cells = read_be16(p + h + 3);
    const std::size_t pointers_end = h + header + 2 * cells;
    // Tested before any pointer is read, so a damaged cell count cannot lead the loop out of the
    // page. A leaf of 10 cells has its pointers end at 8 + 20 = 28, and no cell may start before
    // that. One offset out of range gives up the whole page, not just its cell.
    if (pointers_end > usable) return std::nullopt;
    std::vector<std::size_t> offsets;
    offsets.reserve(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        const std::size_t at = read_be16(p + h + header + 2 * i);
        if (at < pointers_end || at >= usable) return std::nullopt;
        offsets.push_back(at);
    }
    return offsets;
}

// The children of a table interior page, in key order, the right-most last.
std::optional<std::vector<std::uint32_t>> interior_children(std::string_view page, std::size_t h,
                                                            std::uint32_t usable,
                                                            std::uint32_t pages) {
    const auto offsets = cell_offsets(page, h, usable);
    if (!offsets) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    std::vector<std::uint32_t> children;
    for (const std::size_t at : *offsets) {
        if (at + 4 > usable) return std::nullopt;
        children.push_back(read_be32(p + at));
    }
    children.push_back(read_be32(p + h + 8));
    // Page 1 is the root of the list of tables and is never a child, and 0 names no page. One
    // impossible child makes the whole page count as no interior page; in survey_pages its other
    // children can then surface as tops of loose trees.
    if (std::ranges::any_of(children, [pages](std::uint32_t c) { return c < 2 || c > pages; }))
        return std::nullopt;
    return children;
}

// The cells of a table leaf page.
std::optional<std::vector<LeafCell>> leaf_cells(std::string_view page, std::size_t h,
                                                std::uint32_t usable) {
    const auto offsets = cell_offsets(page, h, usable);
    if (!offsets) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    const unsigned char* end = p + usable;
    std::vector<LeafCell> cells;
    for (const std::size_t offset : *offsets) {
        const unsigned char* at = p + offset;
        // Each page_varint moves `at` on past what it read, so the order is the cell's own:
        // payload size, rowid, then the payload, at which `at` points afterwards.
        const auto payload = page_varint(at, end);
        const auto rowid = payload ? page_varint(at, end) : std::nullopt;
        if (!rowid) return std::nullopt;
        const std::uint64_t local = local_payload(*payload, usable);
        const auto room = static_cast<std::uint64_t>(end - at);
        const bool spills = local < *payload;
        // A cell that spills needs four more bytes for the number of its first overflow page.
        // However large a damaged payload size is, local_payload gives at most `usable` - 35 here,
        // so the sum cannot wrap.
        if (local + (spills ? 4 : 0) > room) return std::nullopt;
        LeafCell cell{.rowid = static_cast<std::int64_t>(*rowid),
                      .payload = *payload,
                      .local = std::string_view(reinterpret_cast<const char*>(at), local)};
        if (spills) cell.overflow = read_be32(at + local);
        cells.push_back(cell);
    }
    return cells;
}

// The bytes the cell at `at` of a b-tree page of type `type` takes, when it
// lies within `usable`.
std::optional<std::uint64_t> cell_size(const unsigned char* page, std::size_t at,
                                       std::uint32_t usable, unsigned char type) {
    const unsigned char* start = page + at;
    const unsigned char* cursor = start;
    const unsigned char* end = page + usable;
    if (type == kTableInteriorPage || type == kIndexInteriorPage) {
        cursor += 4;  // the child's page
        if (cursor > end) return std::nullopt;
    }
    // An interior table cell's rowid; else the payload's size.
    const auto first = page_varint(cursor, end);
    if (!first) return std::nullopt;
    // An interior table cell is the child's number and a rowid, with no payload: 5 bytes for a
    // rowid that fits one byte.
    if (type == kTableInteriorPage) return static_cast<std::uint64_t>(cursor - start);
    if (type == kTableLeafPage && !page_varint(cursor, end)) return std::nullopt;  // the rowid
    const std::uint64_t payload = *first;
    const std::uint64_t local = local_payload(payload, usable, type != kTableLeafPage);
    const std::uint64_t size =
        static_cast<std::uint64_t>(cursor - start) + local + (local < payload ? 4 : 0);
    // SQLite gives a cell at least four bytes, the least a free block needs once the cell is
    // deleted. An index cell of one size byte and two payload bytes thus takes 4, and counting it
    // as 3 would spoil the sum in page_accounts_for_itself.
    return std::max<std::uint64_t>(size, 4);
}

// The serial types of a record, from the part of it on the page.
std::optional<RowShape> record_shape(std::string_view payload) {
    const auto* start = reinterpret_cast<const unsigned char*>(payload.data());
    const unsigned char* at = start;
    const auto header = page_varint(at, start + payload.size());
    // The header's size counts its own bytes too, so it cannot be less than what was just read.
    // When only a leaf's local part is passed and the header runs on into an overflow page, the
    // row has no shape here.
    if (!header || *header > payload.size() || *header < static_cast<std::uint64_t>(at - start))
        return std::nullopt;
    const unsigned char* end = start + *header;
    RowShape shape;
    while (at < end) {
        const auto type = page_varint(at, end);
        if (!type || !value_bytes(*type)) return std::nullopt;
        shape.push_back(*type);
    }
    return shape;
}

// A cell's whole payload, its overflow pages followed; none when the chain
// breaks off or the payload is longer than `largest`.
std::optional<std::string> whole_payload(const PageFile& file, const LeafCell& cell,
                                         std::uint64_t largest) {
    // Tested before anything is gathered, so a damaged size cannot make the copy grow without
    // bound.
    if (cell.payload > largest) return std::nullopt;
    std::string out(cell.local);
    std::string page;
    std::set<std::uint32_t> seen;
    // The loop ends by the payload's size, not by the chain's end mark: a chain that ends or
    // returns to a page already met while bytes are still lacking gives none. Each overflow page
    // starts with the number of the next, and its data follows from byte 4.
    for (std::uint32_t next = cell.overflow; out.size() < cell.payload;) {
        if (next == 0 || !seen.insert(next).second || !file.read(next, page)) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(page.data());
        const std::size_t take =
            std::min<std::uint64_t>(file.usable() - 4, cell.payload - out.size());
        out.append(page, 4, take);
        next = read_be32(p);
    }
    return out;
}

// The values of a whole record, with its shape; none when its values run
// past its end.
std::optional<StoredRow> record_values(std::string_view record) {
    StoredRow row;
    auto shape = record_shape(record);
    if (!shape) return std::nullopt;
    const auto* start = reinterpret_cast<const unsigned char*>(record.data());
    const unsigned char* at = start;
    // The first value lies right behind the header, whose length is the first varint. record_shape
    // has already read that same varint, so it is there to be dereferenced.
    std::size_t value_at = *page_varint(at, start + record.size());
    for (const std::uint64_t type : *shape) {
        const std::uint64_t bytes = *value_bytes(type);
        if (value_at + bytes > record.size()) return std::nullopt;
        const std::string_view value = record.substr(value_at, bytes);
        value_at += bytes;
        StoredValue stored;
        if (type == 0) {
            stored.kind = StoredValue::Kind::Null;
        } else if (type == 8 || type == 9) {
            stored.kind = StoredValue::Kind::Integer;
            stored.integer = static_cast<std::int64_t>(type - 8);
        } else if (type <= 7) {
            // Big-endian, two's complement for the integers.
            std::uint64_t bits = static_cast<unsigned char>(value[0]) & 0x80 && type != 7
                                     ? ~std::uint64_t{0}
                                     : 0;
            for (const char c : value) bits = (bits << 8) | static_cast<unsigned char>(c);
            if (type == 7) {
                stored.kind = StoredValue::Kind::Real;
                stored.real = std::bit_cast<double>(bits);
            } else {
                stored.kind = StoredValue::Kind::Integer;
                stored.integer = static_cast<std::int64_t>(bits);
            }
        } else {
            stored.kind = is_text(type) ? StoredValue::Kind::Text : StoredValue::Kind::Bytes;
            stored.bytes = value;
        }
        row.values.push_back(stored);
    }
    row.shape = std::move(*shape);
    return row;
}

// An entry of the list of tables, when the row is one: five values, three
// texts, a page number and a text or NULL, the first a kind of entry.
std::optional<SchemaEntry> schema_entry(const PageFile& file, const LeafCell& cell) {
    // The shape is judged from the part on the leaf first, so that overflow pages are followed
    // only for rows that look like an entry. It also vouches for the five values and their kinds
    // that are picked out by position below.
    const auto shape = record_shape(cell.local);
    if (!shape || shape->size() != 5 || !is_text((*shape)[0]) || !is_text((*shape)[1]) ||
        !is_text((*shape)[2]) || !is_integer((*shape)[3]) ||
        !((*shape)[4] == 0 || is_text((*shape)[4])))
        return std::nullopt;
    const auto payload = whole_payload(file, cell, kLargestEntry);
    if (!payload) return std::nullopt;
    const auto row = record_values(*payload);
    if (!row) return std::nullopt;
    const auto& values = row->values;
    SchemaEntry entry{.type = std::string(values[0].bytes),
                      .name = std::string(values[1].bytes),
                      .table = std::string(values[2].bytes),
                      .root = values[3].integer};
    // Another table may well have rows of three texts, a number and a text; the word in the first
    // value is what sets an entry apart from those.
    if (entry.type != "table" && entry.type != "index" && entry.type != "view" &&
        entry.type != "trigger")
        return std::nullopt;
    if (entry.name.empty() || entry.table.empty()) return std::nullopt;
    if (values[4].kind == StoredValue::Kind::Text) entry.sql = std::string(values[4].bytes);
    return entry;
}

// What a page is, as far as a survey needs to know.
enum class PageKind : unsigned char { Other, TableInterior, TableLeaf };

bool is_table_page(PageKind kind) {
    return kind == PageKind::TableInterior || kind == PageKind::TableLeaf;
}

}  // namespace

Result<std::vector<SchemaEntry>> read_schema_entries(const std::filesystem::path& path) {
    const auto file = TRY(PageFile::open(path));
    const auto free = file.free_pages();
    std::vector<SchemaEntry> found;
    std::string page;
    for (std::uint32_t n = 1; n <= file.count(); ++n) {
        if (free.contains(n)) continue;  // what a list held before it shrank
        if (!file.read(n, page)) break;
        const std::size_t h = tree_header_at(n);
        if (static_cast<unsigned char>(page[h]) != kTableLeafPage) continue;
        const auto cells = leaf_cells(page, h, file.usable());
        if (!cells) continue;
        // Held back until the whole leaf has passed. If one row of ten looks like an entry and the
        // next does not, the loop breaks with 1 of 10 and nothing of the leaf is kept. Entries met
        // on several leaves are not weeded out: the caller gets each copy.
        std::vector<SchemaEntry> entries;
        for (const LeafCell& cell : *cells) {
            auto entry = schema_entry(file, cell);
            if (!entry) break;
            entries.push_back(std::move(*entry));
        }
        // A leaf of the list of tables holds nothing but its entries.
        if (!cells->empty() && entries.size() == cells->size())
            for (auto& entry : entries) found.push_back(std::move(entry));
    }
    return found;
}

Result<bool> table_list_holds_together(const std::filesystem::path& path) {
    const auto file = TRY(PageFile::open(path));
    // The walk starts at page 1, the fixed root of the list. A list without entries holds
    // together; the root pages that entries name are not looked at. A file that cannot be opened
    // is a failure, not false.
    std::vector<std::pair<std::uint32_t, int>> pending{{1, 0}};  // page, depth
    std::set<std::uint32_t> seen;
    std::string page;
    while (!pending.empty()) {
        const auto [n, depth] = pending.back();
        pending.pop_back();
        // A page met twice means that the tree leads back into itself or that two parents share a
        // child; neither happens in a sound b-tree, and without this test the walk could go on for
        // ever.
        if (depth > kDeepestTree || !seen.insert(n).second || !file.read(n, page)) return false;
        const std::size_t h = tree_header_at(n);
        const auto type = static_cast<unsigned char>(page[h]);
        if (type == kTableInteriorPage) {
            const auto children = interior_children(page, h, file.usable(), file.count());
            if (!children) return false;
            for (const std::uint32_t child : *children) pending.emplace_back(child, depth + 1);
            continue;
        }
        if (type != kTableLeafPage) return false;
        const auto cells = leaf_cells(page, h, file.usable());
        if (!cells) return false;
        for (const LeafCell& cell : *cells)
            if (!schema_entry(file, cell)) return false;
    }
    return true;
}

// The test is a sum: from the start of the content area to the end of the usable part, each byte
// must belong to a cell, a free block or a fragment. With 4096 usable and content from 3900, three
// cells of 60 bytes, a free block of 14 and 2 fragment bytes give 196 = 4096 - 3900. A page read
// in the wrong size seldom adds up, which is what makes it a test of page sizes.
bool page_accounts_for_itself(std::string_view page, std::size_t header_at, std::uint32_t usable) {
    if (page.size() < usable || header_at + 12 > usable) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    const unsigned char* tree = p + header_at;
    const unsigned char type = tree[0];
    if (type != kTableInteriorPage && type != kTableLeafPage && type != kIndexInteriorPage &&
        type != kIndexLeafPage)
        return false;
    const bool interior = type == kTableInteriorPage || type == kIndexInteriorPage;
    const std::size_t header = interior ? 12 : 8;
    const std::uint32_t cells = read_be16(tree + 3);
    std::uint32_t content = read_be16(tree + 5);
    // Two bytes cannot hold 65536, so the format writes 0 for it. On a page of any smaller usable
    // size the value then fails the test below.
    if (content == 0) content = 65536;
    const std::size_t pointers_end = header_at + header + 2 * std::size_t{cells};
    if (pointers_end > content || content > usable) return false;
    std::uint64_t covered = tree[7];  // the fragments
    // The free blocks, in the order of their offsets.
    for (std::uint32_t block = read_be16(tree + 1); block != 0;) {
        if (block < content || block + 4 > usable) return false;
        const std::uint32_t bytes = read_be16(p + block + 2);
        const std::uint32_t next = read_be16(p + block);
        // Each block must start at or after the end of the one before, so the offsets only rise
        // and the walk ends even on damaged links.
        if (bytes < 4 || block + bytes > usable || (next != 0 && next < block + bytes))
            return false;
        covered += bytes;
        block = next;
    }
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t at = read_be16(tree + header + 2 * std::size_t{i});
        if (at < content || at >= usable) return false;
        const auto bytes = cell_size(p, at, usable, type);
        if (!bytes || at + *bytes > usable) return false;
        covered += *bytes;
    }
    // Equality is needed, not just a sum that fits: cells that overlap or are pointed to twice
    // raise it, and bytes that nothing owns lower it.
    return covered == usable - content;
}

bool first_page_accounts_for_itself(std::string_view first, std::uint32_t size,
                                    std::uint32_t reserved) {
    // `reserved` is compared with `size` before it is subtracted, for the difference is unsigned
    // and would wrap. Pages of 512 can keep back at most 32 bytes.
    if (first.size() < size || reserved >= size || size - reserved < kLeastUsable) return false;
    // The list of tables: a table's b-tree.
    const auto type = static_cast<unsigned char>(first[kFirstPageHeader]);
    if (type != kTableInteriorPage && type != kTableLeafPage) return false;
    return page_accounts_for_itself(first.substr(0, size), kFirstPageHeader, size - reserved);
}

Result<std::optional<std::uint32_t>> page_size_of_pages(const std::filesystem::path& path,
                                                        std::uint32_t reserved,
                                                        std::optional<std::uint32_t> named,
                                                        std::uint32_t counted) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
    // Read once, in pieces of the largest page: each holds whole pages of every size.
    constexpr std::size_t kPiece = 65536;
    std::array<std::uint64_t, kPageSizes.size()> fitting{};
    std::string piece(kPiece, '\0');
    std::uint64_t length = 0;
    for (;;) {
        // `length` is both the offset of the next piece and, after the loop, the file's length,
        // which the ranking uses. A piece that comes back short is taken as the last.
        const ssize_t got = ::pread(fd.get(), piece.data(), kPiece, static_cast<off_t>(length));
        if (got < 0) return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
        const auto read = static_cast<std::size_t>(got);
        for (std::size_t s = 0; s < kPageSizes.size(); ++s) {
            const std::uint32_t size = kPageSizes[s];
            if (reserved >= size || size - reserved < kLeastUsable) continue;
            for (std::size_t at = 0; at + size <= read; at += size) {
                const std::string_view page(piece.data() + at, size);
                const std::size_t header_at = length + at == 0 ? kFirstPageHeader : 0;
                // The same bytes are tried in each size. A page of 4096 read as 8192 is told apart
                // because its cells and free space add up to 4096 less its content start, not 8192
                // less it.
                if (page_accounts_for_itself(page, header_at, size - reserved)) ++fitting[s];
            }
        }
        length += read;
        if (read < kPiece) break;
    }
    std::optional<std::size_t> best;
    const auto rank = [&](std::size_t s) {
        const std::uint32_t size = kPageSizes[s];
        // Compared from left to right: the number of pages that fit decides, then whether the
        // header's page count times this size gives the file's length, then whether the header
        // named it. With equal fits, a count of 10 and a length of 40960, 4096 wins. On a full tie
        // the size that comes first in kPageSizes stays.
        return std::tuple(fitting[s], std::uint64_t{counted} * size == length, named == size);
    };
    for (std::size_t s = 0; s < kPageSizes.size(); ++s)
        if (fitting[s] > 0 && (!best || rank(s) > rank(*best))) best = s;
    if (!best) return std::nullopt;
    return kPageSizes[*best];
}

Result<PageSurvey> survey_pages(const std::filesystem::path& path,
                                const std::set<std::int64_t>& table_roots) {
    const auto file = TRY(PageFile::open(path));
    const std::uint32_t pages = file.count();
    const auto free = file.free_pages();
    // Indexed by page number, so place 0 is unused. Free pages, unreadable ones and those whose
    // structure does not parse stay Other, and a tree that leads to one is not whole.
    std::vector<PageKind> kinds(std::size_t{pages} + 1, PageKind::Other);
    std::vector<bool> pointed_to(std::size_t{pages} + 1, false);
    std::map<std::uint32_t, std::vector<std::uint32_t>> children_of;
    std::string page;
    for (std::uint32_t n = 1; n <= pages; ++n) {
        if (free.contains(n)) continue;
        if (!file.read(n, page)) break;
        const std::size_t h = tree_header_at(n);
        const auto type = static_cast<unsigned char>(page[h]);
        if (type == kTableInteriorPage) {
            auto children = interior_children(page, h, file.usable(), pages);
            if (!children) continue;
            // Noted for every interior page that parses, reached or not, so that a page below
            // another is not taken for the top of a loose tree. Children of a damaged interior
            // page are not noted through it, which is how the subtrees below it become tops.
            for (const std::uint32_t child : *children) pointed_to[child] = true;
            kinds[n] = PageKind::TableInterior;
            children_of.emplace(n, std::move(*children));
        } else if (type == kTableLeafPage && leaf_cells(page, h, file.usable())) {
            kinds[n] = PageKind::TableLeaf;
        }
    }
    // Roots come as 64-bit numbers and may be 0, negative or past the end, so the range is tested
    // before the number is used as an index.
    const auto table_page = [&](std::int64_t n) {
        return n >= 1 && n <= pages && is_table_page(kinds[static_cast<std::size_t>(n)]);
    };

    PageSurvey survey;
    std::vector<bool> reached(std::size_t{pages} + 1, false);
    for (const std::int64_t root : table_roots) {
        std::vector<std::pair<std::int64_t, int>> pending{{root, 0}};
        std::set<std::int64_t> seen;
        bool whole = true;
        while (!pending.empty()) {
            const auto [n, depth] = pending.back();
            pending.pop_back();
            // A bad child only marks the tree as not whole; the walk goes on with the others, so
            // all that can be reached is still marked. `seen` is new for each root while `reached`
            // is shared, so a page that two roots lead to counts for both.
            if (!table_page(n) || depth > kDeepestTree || !seen.insert(n).second) {
                whole = false;
                continue;
            }
            reached[static_cast<std::size_t>(n)] = true;
            if (kinds[static_cast<std::size_t>(n)] == PageKind::TableInterior)
                for (const std::uint32_t child : children_of.at(static_cast<std::uint32_t>(n)))
                    pending.emplace_back(child, depth + 1);
        }
        survey.whole[root] = whole;
    }

    // The loose trees, each from its top down, its leaves from the left.
    std::vector<bool> taken(std::size_t{pages} + 1, false);
    for (std::uint32_t top = 2; top <= pages; ++top) {
        // By now every known root has been walked, which this test depends on: a loose top is a
        // table page that no such walk reached and no interior page points to.
        if (!table_page(top) || reached[top] || pointed_to[top] || taken[top]) continue;
        LooseTree tree{.top = top};
        std::vector<std::pair<std::uint32_t, int>> pending{{top, 0}};
        while (!pending.empty()) {
            const auto [n, depth] = pending.back();
            pending.pop_back();
            // A page goes to one loose tree alone, the first to come to it. A later tree that
            // leads there, or into a tree of the list, is marked as not whole and does not get its
            // rows a second time.
            if (!table_page(n) || reached[n] || taken[n] || depth > kDeepestTree) {
                tree.whole = false;
                continue;
            }
            taken[n] = true;
            if (kinds[n] == PageKind::TableInterior) {
                // The stack gives back last what was pushed first, so the children go in from the
                // right: of 7, 9, 4 the order pushed is 4, 9, 7, and 7 is visited first, which
                // keeps the leaves in key order.
                const auto& children = children_of.at(n);
                for (auto child = children.rbegin(); child != children.rend(); ++child)
                    pending.emplace_back(*child, depth + 1);
                continue;
            }
            tree.leaves.push_back(n);
            if (!file.read(n, page)) {
                tree.whole = false;
                continue;
            }
            const auto cells = leaf_cells(page, tree_header_at(n), file.usable());
            for (const LeafCell& cell : cells ? *cells : std::vector<LeafCell>{}) {
                // The part on the leaf is enough for the shape, so no overflow chain is followed
                // here. A tree can count as whole and still have rows that read_loose_rows cannot
                // read.
                auto shape = record_shape(cell.local);
                if (!shape) {
                    tree.whole = false;
                    continue;
                }
                tree.rows.push_back(std::move(*shape));
            }
        }
        survey.loose.push_back(std::move(tree));
    }
    return survey;
}

Result<std::uint64_t> read_loose_rows(const std::filesystem::path& path, const LooseTree& tree,
                                      const std::function<Result<void>(const StoredRow&)>& take) {
    // `tree` holds page numbers only, so `path` must be the same file as the one surveyed, with
    // its pages unchanged.
    const auto file = TRY(PageFile::open(path));
    // No row is longer than the file.
    const std::uint64_t largest = std::uint64_t{file.count()} * file.usable();
    std::uint64_t unreadable = 0;
    std::string page;
    for (const std::uint32_t leaf : tree.leaves) {
        if (!file.read(leaf, page))
            return fail(fmt::format("{}: page {} cannot be read", path.string(), leaf));
        const auto cells = leaf_cells(page, tree_header_at(leaf), file.usable());
        if (!cells) continue;  // surveyed as a leaf: not changed since
        for (const LeafCell& cell : *cells) {
            const auto payload = whole_payload(file, cell, largest);
            auto row = payload ? record_values(*payload) : std::nullopt;
            if (!row) {
                ++unreadable;
                continue;
            }
            row->rowid = cell.rowid;
            // A failure of `take` ends the whole reading and is handed on, whereas a row that
            // cannot be read is only counted.
            TRY(take(*row));
        }
    }
    return unreadable;
}

Affinity affinity_of(std::string_view declared_type) {
    std::string type(declared_type);
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&type](std::string_view part) {
        return type.find(part) != std::string::npos;
    };
    // The order of the tests is SQLite's own and decides for names that hold several of the words:
    // FLOATING POINT is Integer, for POINT holds INT. VARCHAR(10) is Text, and DECIMAL(10,5),
    // which holds none of them, is Numeric.
    if (has("INT")) return Affinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
    if (has("BLOB") || type.empty()) return Affinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
    return Affinity::Numeric;
}

bool row_fits(const RowShape& shape, std::span<const ColumnRule> columns) {
    if (shape.empty() || shape.size() > columns.size()) return false;
    // A row written before a column was added to its table stays shorter than the table. With five
    // columns and three values, the last two columns must be ones that may be absent.
    for (std::size_t i = shape.size(); i < columns.size(); ++i)
        if (!columns[i].may_be_absent) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::uint64_t type = shape[i];
        const ColumnRule& column = columns[i];
        // A column that stands for the rowid is stored as NULL in the record, the value being the
        // cell's rowid, so anything else there tells that the row is not of this table.
        if (column.rowid) {
            if (type != 0) return false;
            continue;
        }
        const Affinity a = column.affinity;
        // The affinity rules out what SQLite would have converted on writing: a number put into a
        // Text column is stored as text, so a stored number does not fit there. An integer fits a
        // Real column, since whole numbers may be stored there as integers. Text is taken for Text
        // and Blob columns, bytes for Blob ones alone.
        const bool fits = type == 0   ? column.may_be_null
                          : type == 7 ? a != Affinity::Text
                          : is_integer(type)
                              ? a != Affinity::Text
                              : (is_text(type) ? a == Affinity::Text || a == Affinity::Blob
                                               : a == Affinity::Blob);
        if (!fits) return false;
    }
    return true;
}

}  // namespace kyv::db::recover
