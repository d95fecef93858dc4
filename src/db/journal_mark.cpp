// The mark of the file's generation: its row written, read back from a
// journal's pages and from the file alone (see journal_mark.hpp).
#include "db/journal_mark.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/damage_watch.hpp"
#include "db/database_file.hpp"
#include "db/file_format.hpp"
#include "db/schema.hpp"
#include "util/id.hpp"

namespace kyv::db {
namespace {

// A leaf page's header, before its cell pointers.
constexpr std::size_t kLeafHeaderBytes = 8;
// The row's record is some 50 bytes: a longer cell is another table's.
constexpr std::uint64_t kLargestMarkRecord = 128;
// id (the rowid's alias, kept as NULL), kind, version, generation, follows.
constexpr std::size_t kMarkColumns = 5;

constexpr std::string_view kMarkJournal =
    "UPDATE journal_mark SET follows = generation, generation = ?1 WHERE id = 1";

// The integer of serial type `type` (is_integer) at `at`, big-endian, signed.
std::int64_t record_integer(const unsigned char* at, std::uint64_t type) {
    if (type == 8) return 0;
    if (type == 9) return 1;
    const std::uint64_t bytes = *value_bytes(type);
    std::uint64_t value = (at[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (std::uint64_t i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return static_cast<std::int64_t>(value);
}

// The mark a record of `size` bytes at `record` is, when it has the row's shape.
std::optional<JournalMark> mark_of_record(const unsigned char* record, std::uint64_t size) {
    const unsigned char* const end = record + size;
    const unsigned char* at = record;
    const auto header = page_varint(at, end);
    if (!header || *header > size) return std::nullopt;
    const unsigned char* const header_end = record + *header;
    std::uint64_t types[kMarkColumns] = {};
    std::uint64_t values = 0;
    for (std::uint64_t& type : types) {
        auto read = page_varint(at, header_end);
        // SQLite reads the two reserved types as NULL.
        if (read && (*read == 10 || *read == 11)) read = 0;
        const auto bytes = read ? value_bytes(*read) : std::nullopt;
        if (!bytes) return std::nullopt;
        type = *read;
        values += *bytes;
    }
    if (at != header_end || values != size - *header) return std::nullopt;
    if (types[0] != 0 || !is_text(types[1]) || *value_bytes(types[1]) != kJournalMarkKind.size() ||
        !is_integer(types[2]) || !is_integer(types[3]) || !is_integer(types[4]))
        return std::nullopt;
    const unsigned char* value = header_end;
    if (std::string_view(reinterpret_cast<const char*>(value), kJournalMarkKind.size()) !=
        kJournalMarkKind)
        return std::nullopt;
    value += kJournalMarkKind.size();
    if (record_integer(value, types[2]) != kJournalMarkVersion) return std::nullopt;
    value += *value_bytes(types[2]);
    JournalMark mark{.generation = record_integer(value, types[3])};
    value += *value_bytes(types[3]);
    mark.follows = record_integer(value, types[4]);
    return mark;
}

}  // namespace

std::vector<JournalMark> marks_in_page(std::span<const unsigned char> page) {
    std::vector<JournalMark> marks;
    if (page.size() < kLeafHeaderBytes || page[0] != kTableLeafPage) return marks;
    const std::size_t cells = read_be16(page.data() + 3);
    // A cell and its pointer take six bytes at least: SQLite finds a page
    // that names more cells than fit malformed, whatever they hold.
    if (cells > (page.size() - kLeafHeaderBytes) / 6) return marks;
    const std::size_t pointers_end = kLeafHeaderBytes + 2 * cells;
    const unsigned char* const end = page.data() + page.size();
    for (std::size_t i = 0; i < cells; ++i) {
        const std::size_t at = read_be16(page.data() + kLeafHeaderBytes + 2 * i);
        if (at < pointers_end || at >= page.size()) continue;
        const unsigned char* cursor = page.data() + at;
        const auto payload = page_varint(cursor, end);
        // The rowid, then the record, whole on the page (it is far too
        // small to spill).
        if (!payload || !page_varint(cursor, end) || *payload > kLargestMarkRecord ||
            *payload > static_cast<std::uint64_t>(end - cursor))
            continue;
        if (const auto mark = mark_of_record(cursor, *payload)) marks.push_back(*mark);
    }
    return marks;
}

Result<bool> ensure_journal_mark(Connection& conn) {
    const auto count = [&](std::string_view sql) {
        return conn.query_one(sql, [](const Row& row) { return row.int64(0); });
    };
    // Read first: a start that finds the row writes nothing.
    if (TRY(count("SELECT count(*) FROM sqlite_schema WHERE name = 'journal_mark'")) > 0 &&
        TRY(count("SELECT count(*) FROM journal_mark WHERE id = 1")) > 0)
        return false;
    std::optional<Transaction> tx;
    if (!conn.in_transaction()) tx.emplace(TRY(conn.transaction(TransactionKind::Immediate)));
    TRY(conn.exec_batch(schema::kJournalMarkTable));
    TRY(conn.execute(
        "INSERT OR IGNORE INTO journal_mark (id, kind, version, generation, follows) "
        "VALUES (1, ?1, ?2, ?3, ?4)",
        {kJournalMarkKind, kJournalMarkVersion, new_generation(), kNoGeneration}));
    if (tx) TRY(tx->commit());
    return true;
}

std::int64_t new_generation() {
    // Never the generation of a file that holds none.
    return static_cast<std::int64_t>(util::random_u64() | 1);
}

Result<void> mark_journal(sqlite3* db) {
    return mark_journal(db, new_generation());
}

std::optional<std::int64_t> marked_generation(sqlite3* db) {
    constexpr std::string_view kRead = "SELECT generation FROM journal_mark WHERE id = 1";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kRead.data(), static_cast<int>(kRead.size()), &stmt, nullptr) !=
        SQLITE_OK)
        return std::nullopt;
    std::optional<std::int64_t> generation;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
        generation = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return generation;
}

Result<void> mark_journal(sqlite3* db, std::int64_t generation) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kMarkJournal.data(), static_cast<int>(kMarkJournal.size()), &stmt,
                           nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    (void)sqlite3_bind_int64(stmt, 1, generation);
    const int stepped = sqlite3_step(stmt);
    std::string error = stepped == SQLITE_DONE ? std::string() : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    if (!error.empty()) return fail(std::move(error));
    if (sqlite3_changes(db) != 1) return fail("the file holds no journal mark");
    return {};
}

std::string file_alone_uri(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).native();
    std::string uri = "file:";
    for (const char c : ec ? path.native() : absolute) {
        if (c == '%' || c == '?' || c == '#')
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            uri += c;
    }
    return uri + "?immutable=1";
}

namespace {

// The one mark the pages of the file at `db_path` hold, read page by page,
// and its page: for a file SQLite cannot read alone, as a checkpoint cut
// short leaves it (some pages written, others not), whose mark's page reads
// all the same. None when its pages hold no mark, or more than one.
std::optional<std::pair<JournalMark, std::uint32_t>> mark_in_pages(
    const std::filesystem::path& db_path) {
    const auto file = DatabaseFileReader::open(db_path);
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    if (!file || !file->read(0, header).value_or(false)) return std::nullopt;
    const std::uint32_t size = named_page_size(header.data());
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
    std::vector<unsigned char> page(size);
    std::optional<std::pair<JournalMark, std::uint32_t>> found;
    // Page 1 holds the list of tables, never the mark.
    for (std::int64_t at = size;; at += size) {
        if (!file->read(at, page).value_or(false)) break;
        const auto number = static_cast<std::uint32_t>(at / size + 1);
        for (const JournalMark& mark : marks_in_page(page)) {
            if (found && *found != std::pair(mark, number)) return std::nullopt;
            found.emplace(mark, number);
        }
    }
    return found;
}

}  // namespace

FileGeneration file_generation(const std::filesystem::path& db_path) {
    using Kind = FileGeneration::Kind;
    const auto from_pages = [&]() -> FileGeneration {
        if (const auto mark = mark_in_pages(db_path))
            return {.kind = Kind::Held, .generation = mark->first.generation, .page = mark->second};
        return {};
    };
    const OutsideTheFile judging;
    // Read only: looking at a file that is not there makes none. Such a
    // file holds no table, as a new one.
    auto conn = Connection::open(file_alone_uri(db_path) + "&mode=ro");
    if (!conn) {
        std::error_code ec;
        if (!std::filesystem::exists(db_path, ec) && !ec) return {.kind = Kind::NoTable};
        return from_pages();
    }
    const auto found = [&]() -> Result<FileGeneration> {
        const auto [tables, root] = TRY(conn->query_one(
            "SELECT count(*), max(rootpage) FILTER (WHERE name = 'journal_mark') FROM "
            "sqlite_schema WHERE type = 'table'",
            [](const Row& row) { return std::pair(row.int64(0), row.optional_int64(1)); }));
        if (tables == 0) return FileGeneration{.kind = Kind::NoTable};
        if (!root) return FileGeneration{.kind = Kind::NoMark};
        const auto generation = TRY(conn->query_optional(
            "SELECT generation FROM journal_mark WHERE id = 1 AND kind = ?1 AND version = ?2",
            {kJournalMarkKind, kJournalMarkVersion},
            [](const Row& row) { return row.checked_int64(0); }));
        if (!generation) return FileGeneration{.kind = Kind::NoMark};
        return FileGeneration{.kind = Kind::Held,
                              .generation = *generation,
                              .page = static_cast<std::uint32_t>(*root)};
    }();
    conn->close();
    return found ? *found : from_pages();
}

}  // namespace kyv::db
