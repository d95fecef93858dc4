// A database file's pages read for what survives of its list of tables (see
// recover_pages.hpp).
#include "db/recover_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

namespace kyv::db::recover {
namespace {

constexpr unsigned char kTableInteriorPage = 0x05;
constexpr unsigned char kTableLeafPage = 0x0D;
constexpr std::size_t kFirstPageHeader = 100;  // the file's header, before page 1's b-tree
// An entry of the list of tables is a few KiB at most: a longer one is damage.
constexpr std::uint64_t kLargestEntry = 1 << 20;
// Deeper than any b-tree of a file SQLite can write.
constexpr int kDeepestTree = 40;

// The varint at `at` (which moves past it), or none when it runs past `end`.
std::optional<std::uint64_t> page_varint(const unsigned char*& at, const unsigned char* end) {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return std::nullopt;
        const unsigned char byte = *at++;
        if (i == 8) return (value << 8) | byte;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
    }
    return value;
}

// The bytes a value of serial type `type` takes; none for the two reserved.
std::optional<std::uint64_t> value_bytes(std::uint64_t type) {
    constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < std::size(kFixed)) return kFixed[type];
    if (type < 12) return std::nullopt;
    return (type - 12) / 2;
}

bool is_text(std::uint64_t type) {
    return type >= 13 && type % 2 == 1;
}
bool is_integer(std::uint64_t type) {
    return (type >= 1 && type <= 6) || type == 8 || type == 9;
}

// The file's pages, read one at a time.
class PageFile {
  public:
    static Result<PageFile> open(const std::filesystem::path& path) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
        unsigned char header[kFirstPageHeader];
        if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
            return fail(fmt::format("{}: the file is too short to hold a database", path.string()));
        const std::uint32_t named = read_be16(header + 16);
        const std::uint32_t size = named == 1 ? 65536 : named;
        const off_t bytes = ::lseek(fd.get(), 0, SEEK_END);
        if (bytes < 0)
            return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
        PageFile file(std::move(fd), size, size - header[20],
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(bytes) / size));
        return file;
    }

    std::uint32_t count() const { return count_; }
    std::uint32_t usable() const { return usable_; }
    // Page `n` (from 1) into `out`; false when it cannot be read whole.
    bool read(std::uint32_t n, std::string& out) const {
        out.resize(size_);
        if (n == 0 || n > count_) return false;
        const auto at = static_cast<off_t>(n - 1) * size_;
        return ::pread(fd_.get(), out.data(), size_, at) == static_cast<ssize_t>(size_);
    }

  private:
    PageFile(platform::UniqueFd fd, std::uint32_t size, std::uint32_t usable, std::uint32_t count)
        : fd_(std::move(fd)), size_(size), usable_(usable), count_(count) {}
    platform::UniqueFd fd_;
    std::uint32_t size_;
    std::uint32_t usable_;
    std::uint32_t count_;
};

// One cell of a table leaf page: the row's payload, as far as it lies on the
// page, and the first page of the rest.
struct LeafCell {
    std::uint64_t payload = 0;
    std::string_view local;
    std::uint32_t overflow = 0;
};

// Where page `n`'s b-tree header starts.
std::size_t tree_header_at(std::uint32_t n) {
    return n == 1 ? kFirstPageHeader : 0;
}

// The cell offsets of a b-tree page whose header is at `h`, when they lie
// where a page's cells can.
std::optional<std::vector<std::size_t>> cell_offsets(std::string_view page, std::size_t h,
                                                     std::uint32_t usable) {
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    const std::size_t header = p[h] == kTableInteriorPage ? 12 : 8;
    const std::size_t cells = read_be16(p + h + 3);
    const std::size_t pointers_end = h + header + 2 * cells;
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
    // How much of a payload stays on the page (the file format's rule).
    const std::uint64_t most = usable - 35;
    const std::uint64_t least = (usable - 12) * 32 / 255 - 23;
    std::vector<LeafCell> cells;
    for (const std::size_t offset : *offsets) {
        const unsigned char* at = p + offset;
        const auto payload = page_varint(at, end);
        if (!payload || !page_varint(at, end)) return std::nullopt;  // the size, the rowid
        std::uint64_t local = *payload;
        if (*payload > most) {
            local = least + (*payload - least) % (usable - 4);
            if (local > most) local = least;
        }
        const auto room = static_cast<std::uint64_t>(end - at);
        const bool spills = local < *payload;
        if (local + (spills ? 4 : 0) > room) return std::nullopt;
        LeafCell cell{.payload = *payload,
                      .local = std::string_view(reinterpret_cast<const char*>(at), local)};
        if (spills) cell.overflow = read_be32(at + local);
        cells.push_back(cell);
    }
    return cells;
}

// The serial types of a record, from the part of it on the page.
std::optional<RowShape> record_shape(std::string_view payload) {
    const auto* start = reinterpret_cast<const unsigned char*>(payload.data());
    const unsigned char* at = start;
    const auto header = page_varint(at, start + payload.size());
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
    if (cell.payload > largest) return std::nullopt;
    std::string out(cell.local);
    std::string page;
    std::set<std::uint32_t> seen;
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

// An entry of the list of tables, when the row is one: five values, three
// texts, a page number and a text or NULL, the first a kind of entry.
std::optional<SchemaEntry> schema_entry(const PageFile& file, const LeafCell& cell) {
    const auto shape = record_shape(cell.local);
    if (!shape || shape->size() != 5 || !is_text((*shape)[0]) || !is_text((*shape)[1]) ||
        !is_text((*shape)[2]) || !is_integer((*shape)[3]) ||
        !((*shape)[4] == 0 || is_text((*shape)[4])))
        return std::nullopt;
    const auto payload = whole_payload(file, cell, kLargestEntry);
    if (!payload) return std::nullopt;
    const auto* start = reinterpret_cast<const unsigned char*>(payload->data());
    const unsigned char* at = start;
    const auto header = page_varint(at, start + payload->size());
    if (!header) return std::nullopt;
    std::size_t value_at = *header;
    std::vector<std::string_view> values;
    for (const std::uint64_t type : *shape) {
        const std::uint64_t bytes = *value_bytes(type);
        if (value_at + bytes > payload->size()) return std::nullopt;
        values.emplace_back(payload->data() + value_at, bytes);
        value_at += bytes;
    }
    SchemaEntry entry{.type = std::string(values[0]),
                      .name = std::string(values[1]),
                      .table = std::string(values[2])};
    if (entry.type != "table" && entry.type != "index" && entry.type != "view" &&
        entry.type != "trigger")
        return std::nullopt;
    if (entry.name.empty() || entry.table.empty()) return std::nullopt;
    // The page number: a big-endian integer of the type's width (8 and 9 are 0 and 1).
    const std::uint64_t type = (*shape)[3];
    if (type == 8 || type == 9) {
        entry.root = static_cast<std::int64_t>(type - 8);
    } else {
        std::uint64_t value = 0;
        for (const char c : values[3]) value = (value << 8) | static_cast<unsigned char>(c);
        entry.root = static_cast<std::int64_t>(value);
    }
    if ((*shape)[4] != 0) entry.sql = std::string(values[4]);
    return entry;
}

// What a page is, as far as the search needs to know.
enum class PageKind : unsigned char { Other, TableInterior, TableLeaf, SchemaLeaf };

}  // namespace

Result<FilePages> read_file_pages(const std::filesystem::path& path) {
    const auto file = TRY(PageFile::open(path));
    const std::uint32_t pages = file.count();
    std::vector<PageKind> kinds(std::size_t{pages} + 1, PageKind::Other);
    std::vector<bool> pointed_to(std::size_t{pages} + 1, false);
    std::map<std::uint32_t, std::vector<std::uint32_t>> children_of;
    FilePages found;
    std::string page;
    for (std::uint32_t n = 1; n <= pages; ++n) {
        if (!file.read(n, page)) break;
        const std::size_t h = tree_header_at(n);
        const auto type = static_cast<unsigned char>(page[h]);
        if (type == kTableInteriorPage) {
            auto children = interior_children(page, h, file.usable(), pages);
            if (!children) continue;
            for (const std::uint32_t child : *children) pointed_to[child] = true;
            kinds[n] = PageKind::TableInterior;
            children_of.emplace(n, std::move(*children));
        } else if (type == kTableLeafPage) {
            const auto cells = leaf_cells(page, h, file.usable());
            if (!cells) continue;
            kinds[n] = PageKind::TableLeaf;
            std::vector<SchemaEntry> entries;
            for (const LeafCell& cell : *cells) {
                auto entry = schema_entry(file, cell);
                if (!entry) break;
                entries.push_back(std::move(*entry));
            }
            // A leaf of the list of tables holds nothing but its entries.
            if (!cells->empty() && entries.size() == cells->size()) {
                kinds[n] = PageKind::SchemaLeaf;
                for (auto& entry : entries) found.entries.push_back(std::move(entry));
            }
        }
    }

    std::set<std::int64_t> named;
    for (const SchemaEntry& entry : found.entries) named.insert(entry.root);
    const auto is_table_page = [&](std::int64_t n) {
        return n >= 1 && n <= pages &&
               (kinds[n] == PageKind::TableInterior || kinds[n] == PageKind::TableLeaf);
    };
    for (const SchemaEntry& entry : found.entries) {
        if (entry.type != "table" || !is_table_page(entry.root)) continue;
        std::vector<std::uint32_t> pending{static_cast<std::uint32_t>(entry.root)};
        std::set<std::uint32_t> seen;
        bool whole = true;
        while (whole && !pending.empty()) {
            const std::uint32_t n = pending.back();
            pending.pop_back();
            whole = is_table_page(n) && seen.insert(n).second;
            if (whole && kinds[n] == PageKind::TableInterior)
                for (const std::uint32_t child : children_of.at(n)) pending.push_back(child);
        }
        if (whole) found.whole_trees.insert(entry.root);
    }
    for (std::uint32_t root = 2; root <= pages; ++root) {
        const bool table =
            kinds[root] == PageKind::TableInterior || kinds[root] == PageKind::TableLeaf;
        if (!table || pointed_to[root] || named.contains(root)) continue;
        UnnamedTable unnamed{.root = root};
        // Its leaves from the left, until the sample is full.
        std::set<std::uint32_t> seen;
        const auto walk = [&](auto& self, std::uint32_t n, int depth) -> void {
            if (unnamed.rows.size() >= kShapeSample || depth > kDeepestTree ||
                !seen.insert(n).second)
                return;
            if (kinds[n] == PageKind::TableInterior) {
                for (const std::uint32_t child : children_of.at(n)) self(self, child, depth + 1);
                return;
            }
            if (kinds[n] != PageKind::TableLeaf || !file.read(n, page)) return;
            const auto cells = leaf_cells(page, tree_header_at(n), file.usable());
            for (const LeafCell& cell : cells ? *cells : std::vector<LeafCell>{}) {
                if (unnamed.rows.size() >= kShapeSample) break;
                if (auto shape = record_shape(cell.local))
                    unnamed.rows.push_back(std::move(*shape));
            }
        };
        walk(walk, root, 0);
        found.unnamed.push_back(std::move(unnamed));
    }
    return found;
}

Result<bool> table_list_holds_together(const std::filesystem::path& path) {
    const auto file = TRY(PageFile::open(path));
    std::vector<std::pair<std::uint32_t, int>> pending{{1, 0}};  // page, depth
    std::set<std::uint32_t> seen;
    std::string page;
    while (!pending.empty()) {
        const auto [n, depth] = pending.back();
        pending.pop_back();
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

Affinity affinity_of(std::string_view declared_type) {
    std::string type(declared_type);
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&type](std::string_view part) {
        return type.find(part) != std::string::npos;
    };
    if (has("INT")) return Affinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
    if (has("BLOB") || type.empty()) return Affinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
    return Affinity::Numeric;
}

bool row_fits(const RowShape& shape, std::span<const ColumnRule> columns) {
    if (shape.empty() || shape.size() > columns.size()) return false;
    for (std::size_t i = shape.size(); i < columns.size(); ++i)
        if (!columns[i].may_be_absent) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::uint64_t type = shape[i];
        const ColumnRule& column = columns[i];
        if (column.rowid) {
            if (type != 0) return false;
            continue;
        }
        const Affinity a = column.affinity;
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
