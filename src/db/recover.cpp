// The row-by-row copy of a damaged database (see recover.hpp): the working
// copy and its header, the walk over a table that steps past damage, the
// count of what it could not read, and the new file.
#include "db/recover.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/connection.hpp"
#include "db/database_file.hpp"
#include "db/journal_judgement.hpp"
#include "db/journal_mark.hpp"
#include "db/migrations.hpp"
#include "db/recover_pages.hpp"
#include "db/schema.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"

namespace kyv::db::recover {
namespace {

// Made by the migrations of the new file, not copied.
constexpr std::string_view kMigrationRecordTable = "schema_migrations";
// SQLite's AUTOINCREMENT counters.
constexpr std::string_view kCounterTable = "sqlite_sequence";
constexpr std::int64_t kFirstRowid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastRowid = std::numeric_limits<std::int64_t>::max();

// Removes a database file and the side files SQLite may have left with it.
void remove_database_files(const std::filesystem::path& path) {
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink(platform::with_suffix(path, suffix).c_str());
}

std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// ---- the working copy and its header ----

constexpr std::size_t kHeaderBytes = kDatabaseHeaderBytes;
constexpr std::uint32_t kLargestPage = 65536;
constexpr std::uint32_t kThisSqliteVersion = 3040001;

void write_be16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void write_be32(unsigned char* p, std::uint32_t v) {
    write_be16(p, v >> 16);
    write_be16(p + 2, v & 0xFFFF);
}

// Whether the 100 bytes at `h` are a header SQLite reads.
bool header_is_sound(const unsigned char* h) {
    const std::uint32_t page = named_page_size(h);
    const bool page_ok = page >= 512 && page <= kLargestPage && (page & (page - 1)) == 0;
    return std::memcmp(h, kDatabaseMagic.data(), kDatabaseMagic.size()) == 0 && page_ok &&
           h[18] >= 1 && h[18] <= 2 && h[19] >= 1 && h[19] <= 2 && h[21] == 64 && h[22] == 32 &&
           h[23] == 32;
}

// Whether the b-tree page that follows the header on the first page (the
// list of tables) lies within a page of `size` bytes.
bool first_page_fits(std::string_view first, std::uint32_t size) {
    if (first.size() < size) return false;
    const auto* page = reinterpret_cast<const unsigned char*>(first.data());
    const unsigned char* tree = page + kHeaderBytes;
    if (tree[0] != 0x05 && tree[0] != 0x0D) return false;  // interior or leaf of a table
    const std::size_t tree_header = tree[0] == 0x05 ? 12 : 8;
    const std::uint32_t cells = read_be16(tree + 3);
    std::uint32_t content = read_be16(tree + 5);
    if (content == 0) content = kLargestPage;
    const std::size_t pointers_end = kHeaderBytes + tree_header + 2 * std::size_t{cells};
    if (pointers_end > content || content > size) return false;
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t at = read_be16(tree + tree_header + 2 * i);
        if (at < pointers_end || at >= size) return false;
    }
    return true;
}

// A page size in which the first page accounts for every byte of itself, in
// a file of whole pages of that size.
std::optional<std::uint32_t> size_first_page_accounts_for(std::string_view first,
                                                          std::uint64_t file_size) {
    for (const std::uint32_t size : kPageSizes)
        if (file_size % size == 0 && first_page_accounts_for_itself(first, size, 0)) return size;
    return std::nullopt;
}

// A page size in which the first page's structure lies (a file of whole
// pages of that size first).
std::optional<std::uint32_t> size_first_page_fits(std::string_view first, std::uint64_t file_size) {
    for (const bool whole_pages : {true, false})
        for (const std::uint32_t size : kPageSizes)
            if ((!whole_pages || file_size % size == 0) && first_page_fits(first, size))
                return size;
    return std::nullopt;
}

// Whether the file bears out a page size: it is a whole number of such
// pages, and its first page accounts for itself in that size.
bool page_size_borne_out(std::string_view first, std::uint64_t file_size, std::uint32_t size,
                         std::uint32_t reserved) {
    return file_size % size == 0 && first_page_accounts_for_itself(first, size, reserved);
}

// A header for a file of `file_size` bytes in pages of `page_size`; the
// counters start again, the free-page list is forgotten (its pages are
// only unused), the text is UTF-8 as Kyv writes it.
std::array<unsigned char, kHeaderBytes> new_header(std::uint32_t page_size, std::uint64_t file_size,
                                                   bool wal) {
    std::array<unsigned char, kHeaderBytes> h{};
    std::memcpy(h.data(), kDatabaseMagic.data(), kDatabaseMagic.size());
    write_be16(h.data() + 16, page_size == kLargestPage ? 1 : page_size);
    h[18] = h[19] = wal ? 2 : 1;
    h[21] = 64;
    h[22] = 32;
    h[23] = 32;
    write_be32(h.data() + 24, 1);                                                  // change counter
    write_be32(h.data() + 28, static_cast<std::uint32_t>(file_size / page_size));  // pages
    write_be32(h.data() + 40, 1);                                                  // schema cookie
    write_be32(h.data() + 44, 4);                                                  // schema format
    write_be32(h.data() + 56, 1);                                                  // UTF-8
    write_be32(h.data() + 92, 1);                                                  // valid for
    write_be32(h.data() + 96, kThisSqliteVersion);
    return h;
}

struct WorkingCopy {
    bool header_rebuilt = false;
    std::optional<PageSizeMended> page_size_mended;
    std::optional<std::int32_t> version;  // from the header, when it was sound
    bool journal = false;                 // the file's "-wal" is beside it
    std::optional<std::string> journal_left_out;  // why it was not folded in
};

Result<void> copy_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
    if (ec)
        return fail(
            fmt::format("could not copy {} to {}: {}", from.string(), to.string(), ec.message()));
    return {};
}

Result<void> write_at(int fd, const std::filesystem::path& path, std::span<const unsigned char> bytes,
                      off_t at) {
    if (::pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
        return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
    return {};
}

// Copies `source` (and, `with_journal`, its "-wal") to `work` and mends the
// copy's header when it is not a database's, or names a page size the file
// does not bear out while another size fits.
Result<WorkingCopy> make_working_copy(const std::filesystem::path& source,
                                      const std::filesystem::path& work, bool with_journal) {
    // The file is read through SQLite (database_file.hpp), its journal as it is.
    TRY(copy_database_file(source, work, false));
    std::error_code ec;
    const bool wal =
        with_journal && std::filesystem::exists(platform::with_suffix(source, "-wal"), ec);
    if (wal)
        TRY(copy_bytes(platform::with_suffix(source, "-wal"), platform::with_suffix(work, "-wal")));

    const platform::UniqueFd fd(::open(work.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    const auto file_size = std::filesystem::file_size(work, ec);
    if (ec) return fail(fmt::format("{}: {}", work.string(), ec.message()));
    std::string first(std::min<std::uint64_t>(file_size, kLargestPage), '\0');
    if (::pread(fd.get(), first.data(), first.size(), 0) != static_cast<ssize_t>(first.size()))
        return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    if (first.size() < kHeaderBytes) return fail("the file is too short to hold a database");
    const auto* header = reinterpret_cast<const unsigned char*>(first.data());
    const std::uint32_t counted = read_be32(header + 28);
    if (header_is_sound(header)) {
        WorkingCopy copy{.version = static_cast<std::int32_t>(read_be32(header + 60)),
                         .journal = wal};
        const std::uint32_t named = named_page_size(header);
        const std::uint32_t reserved = header[20];
        if (page_size_borne_out(first, file_size, named, reserved)) return copy;
        const auto borne = std::ranges::find_if(kPageSizes, [&](std::uint32_t size) {
            return size != named && page_size_borne_out(first, file_size, size, reserved);
        });
        // A first page that bears out no size leaves it to the others.
        const auto size = borne != kPageSizes.end()
                              ? std::optional(*borne)
                              : TRY(page_size_of_pages(work, reserved, named, counted));
        if (size && *size != named) {
            std::array<unsigned char, 2> bytes{};
            write_be16(bytes.data(), *size == kLargestPage ? 1 : *size);
            TRY(write_at(fd.get(), work, bytes, 16));
            copy.page_size_mended = PageSizeMended{.named = named, .real = *size};
        }
        return copy;
    }

    // The first page's own layout, else the other pages', else where the
    // first page's structure lies.
    auto page_size = size_first_page_accounts_for(first, file_size);
    if (!page_size) page_size = TRY(page_size_of_pages(work, 0, std::nullopt, counted));
    if (!page_size) page_size = size_first_page_fits(first, file_size);
    if (!page_size)
        return fail(
            "its first page is not that of a database, and in no page size do its pages read as "
            "a database's");
    TRY(write_at(fd.get(), work, new_header(*page_size, file_size, wal), 0));
    return WorkingCopy{.header_rebuilt = true, .journal = wal};
}

// ---- the schema of both files ----

// The tables of a schema (in memory: nothing of the file is read), with
// their columns and their indexes that cover every row.
struct TableShape {
    // Not one of Kyv's own tables: SQLite's (sqlite_sequence) or a virtual
    // table's, which the new file makes itself.
    bool internal = false;
    bool without_rowid = false;  // its rows lie in an index's b-tree
    std::vector<std::string> columns;
    std::optional<std::string> rowid_alias;  // an INTEGER PRIMARY KEY column
    std::vector<std::string> indexes;
    std::vector<ColumnRule> rules;  // per column
    std::optional<std::string> sql;
};

// Whether `column` was added to `table` after the table was made: rows
// written before store no value for it.
bool added_late(std::string_view table, std::string_view column) {
    for (const auto& late : {schema::kAgentsLateColumns, schema::kScheduleTaskColumns})
        for (const schema::LateColumn& c : late)
            if (c.table == table && c.column == column) return true;
    return false;
}

// Every table that holds rows: Kyv's, sqlite_sequence and those of virtual
// tables; with whether it is internal, and without rowid.
constexpr std::string_view kListTables =
    "SELECT name, type = 'shadow' OR name LIKE 'sqlite!_%' ESCAPE '!', wr FROM pragma_table_list "
    "WHERE schema = 'main' AND type IN ('table', 'shadow') AND name != 'sqlite_schema' "
    "ORDER BY name";

Result<std::map<std::string, TableShape>> tables_of(Connection& conn) {
    constexpr std::string_view kColumns =
        "SELECT name, upper(type), pk, (SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0), "
        "\"notnull\" FROM pragma_table_info(?1) ORDER BY cid";
    constexpr std::string_view kIndexes =
        "SELECT name FROM pragma_index_list(?1) WHERE partial = 0 ORDER BY name";
    constexpr std::string_view kSql =
        "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1";
    const auto read_name = [](const Row& row) { return row.text(0); };
    const auto read_table = [](const Row& row) {
        return std::tuple(row.text(0), row.int64(1) != 0, row.int64(2) != 0);
    };
    // With writable_schema on, a schema that breaks off is taken as far as it
    // was read; the statement that met the break fails once.
    auto names = conn.query_all(kListTables, read_table);
    if (!names) names = conn.query_all(kListTables, read_table);
    if (!names) return fail(std::move(names).error());
    std::map<std::string, TableShape> tables;
    for (const auto& [name, internal, without_rowid] : *names) {
        TableShape shape{.internal = internal, .without_rowid = without_rowid};
        const auto columns = TRY(conn.query_all(kColumns, {name}, [](const Row& row) {
            return std::tuple(row.text(0), row.text(1), row.int64(2), row.int64(3),
                              row.int64(4) != 0);
        }));
        for (const auto& [column, type, pk, keys, not_null] : columns) {
            const bool rowid = pk == 1 && keys == 1 && type == "INTEGER";
            if (rowid) shape.rowid_alias = column;
            shape.columns.push_back(column);
            shape.rules.push_back({.affinity = affinity_of(type),
                                   // Kyv writes no row without its key.
                                   .may_be_null = !not_null && pk == 0,
                                   .may_be_absent = added_late(name, column),
                                   .rowid = rowid});
        }
        shape.indexes = TRY(conn.query_all(kIndexes, {name}, read_name));
        shape.sql = TRY(conn.query_optional(kSql, {name}, read_name));
        tables.emplace(name, std::move(shape));
    }
    return tables;
}

// Closes a connection on every way out: one kept idle for reuse would
// outlive the files removed after.
struct CloseOnExit {
    Connection& conn;
    ~CloseOnExit() { conn.close(); }
};

// The schema of a file of schema version `version`: the tables this build's
// migrations make up to it (as an older file walked them) and those every
// start makes beside them, and the names of its virtual tables.
struct VersionSchema {
    std::map<std::string, TableShape> tables;
    std::vector<std::string> virtual_tables;
};

Result<VersionSchema> schema_of_version(std::int32_t version) {
    auto scratch = TRY(Connection::open(":memory:"));
    const CloseOnExit closed{scratch};
    std::vector<migrations::Migration> steps;
    for (const migrations::Migration& m : migrations::kMigrations)
        if (static_cast<std::int32_t>(m.id) <= version) steps.push_back(m);
    for (migrations::Migration& m : steps) m.snapshot = false;
    if (auto made = migrations::run(scratch, ":memory:", {.registry = steps}); !made)
        return fail(made.error().display());
    for (const std::string_view batch : schema::kUnversionedBatches) TRY(scratch.exec_batch(batch));
    auto tables = TRY(tables_of(scratch));
    auto virtual_tables = TRY(scratch.query_all(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'virtual'",
        [](const Row& row) { return row.text(0); }));
    return VersionSchema{.tables = std::move(tables), .virtual_tables = std::move(virtual_tables)};
}

// ---- a list of tables made anew ----

// Copies the working copy's journal into it, so that its pages alone hold
// every committed write; fails with SQLite's reason. A checkpoint reads no
// list of tables; the version read first opens the journal (with
// writable_schema on, as the copy reads the file: a file shorter than its
// header says is read as far as it goes).
Result<void> fold_journal(const std::filesystem::path& work) {
    auto conn = TRY(Connection::open(work));
    const CloseOnExit closed{conn};
    TRY(conn.exec_batch("PRAGMA writable_schema=ON"));
    TRY(conn.user_version());
    const int done =
        sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (done != SQLITE_OK) return fail(sqlite3_errmsg(conn.raw()));
    return {};
}

// Whether the database passes SQLite's integrity check.
bool passes_integrity_check(Connection& conn) {
    const auto problems =
        conn.query_all("PRAGMA integrity_check(10)", [](const Row& row) { return row.text(0); });
    return problems && problems->size() == 1 && problems->front() == "ok";
}

// Whether the database file at `path` is sound: its list of tables holds
// together and its integrity check finds nothing.
Result<bool> file_is_sound(const std::filesystem::path& path) {
    if (!TRY(table_list_holds_together(path))) return false;
    auto conn = TRY(Connection::open(path));
    const CloseOnExit closed{conn};
    TRY(conn.exec_batch("PRAGMA writable_schema=ON"));
    return passes_integrity_check(conn);
}

// What the database file at `path` reads as: sound (file_is_sound), and
// the names of its tables as its list of tables says.
Result<FileReading> reading_of(const std::filesystem::path& path) {
    const bool sound = TRY(file_is_sound(path));
    FileReading reading{.whole = sound};
    auto conn = TRY(Connection::open(path));
    const CloseOnExit closed{conn};
    TRY(conn.exec_batch("PRAGMA writable_schema=ON"));
    reading.tables = conn.query_all("SELECT name FROM sqlite_schema WHERE type = 'table'",
                                    [](const Row& row) { return row.text(0); })
                         .value_or(std::vector<std::string>());
    return reading;
}

// Why the journal beside the working copy is not its own, when its pages
// are not of the file's size: a database's journal always has its pages.
Result<std::optional<std::string>> journal_of_other_pages(const std::filesystem::path& work) {
    std::array<unsigned char, kWalHeaderBytes> log{};
    std::array<unsigned char, kHeaderBytes> header{};
    {
        const platform::UniqueFd wal(
            ::open(platform::with_suffix(work, "-wal").c_str(), O_RDONLY | O_CLOEXEC));
        const platform::UniqueFd file(::open(work.c_str(), O_RDONLY | O_CLOEXEC));
        if (!wal || !file)
            return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
        // A log too short for its header, or of no log's magic, is one
        // SQLite itself sets aside.
        if (::pread(wal.get(), log.data(), log.size(), 0) != static_cast<ssize_t>(log.size()) ||
            (read_be32(log.data()) & ~1U) != kWalMagic)
            return std::nullopt;
        if (::pread(file.get(), header.data(), header.size(), 0) !=
            static_cast<ssize_t>(header.size()))
            return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    }
    const std::uint32_t logged = read_be32(log.data() + 8);
    const std::uint32_t page = named_page_size(header.data());
    if (logged == page) return std::nullopt;
    return fmt::format("its pages are of {} bytes, and those of the database file of {}: it is "
                       "another database's",
                       logged, page);
}

// Folds the journal beside the working copy `work` of `source` into it, when
// it belongs to the file: answers why it does not, when it does not. It
// does not when its pages are of another size, when SQLite cannot fold it
// in, or as its marks and the file's soundness with it and alone judge
// it (journal_judgement.hpp's judge_by_reading: `scratch`, a free path, holds a
// copy of the file alone for that check and is removed again).
Result<std::optional<std::string>> fold_own_journal(const std::filesystem::path& source,
                                                    const std::filesystem::path& work,
                                                    const std::filesystem::path& scratch) {
    if (auto other = TRY(journal_of_other_pages(work))) return other;
    JournalStanding standing;
    const auto journal = read_journal(platform::with_suffix(source, "-wal"));
    if (journal && *journal && (*journal)->commits > 0)
        standing = standing_by_marks(source, (*journal)->marks);
    if (auto folded = fold_journal(work); !folded) return std::move(folded).error();
    const auto alone = [&]() -> Result<FileReading> {
        auto reading = [&]() -> Result<FileReading> {
            const auto copy = TRY(make_working_copy(source, scratch, false));
            FileReading read = TRY(reading_of(scratch));
            read.whole = read.whole && !copy.header_rebuilt && !copy.page_size_mended;
            return read;
        }();
        remove_database_files(scratch);
        return reading;
    };
    const auto judged = TRY(judge_by_reading(standing, [&] { return reading_of(work); }, alone));
    if (judged.outcome != JournalJudgement::Outcome::SetAside) return std::nullopt;
    return judged.why;
}

// Page 1 of the working copy made an empty list of tables: the file's header
// stays, but for its free-page list, which is forgotten (its pages are only
// unused; new pages go to the end), its schema cookie, which changes, and
// its count of pages, which is the file's.
Result<void> empty_table_list(const std::filesystem::path& work) {
    const platform::UniqueFd fd(::open(work.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    std::array<unsigned char, kHeaderBytes> header{};
    if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    const std::uint32_t size = named_page_size(header.data());
    const std::uint32_t usable = size - header[20];
    std::string page(size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(page.data());
    std::memcpy(p, header.data(), header.size());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    write_be32(p + 28, static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) / size));
    write_be32(p + 32, 0);  // the first page of the free-page list
    write_be32(p + 36, 0);  // its length
    write_be32(p + 40, read_be32(header.data() + 40) + 1);
    p[kHeaderBytes] = 0x0D;  // a table leaf, no cell, its content area empty
    write_be16(p + kHeaderBytes + 5, usable == kLargestPage ? 0 : usable);
    if (::pwrite(fd.get(), page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()))
        return fail(fmt::format("{}: {}", work.string(), util::os_error_text(errno)));
    return {};
}

bool is_virtual_table(const SchemaEntry& entry) {
    if (!entry.sql) return false;
    std::string head = entry.sql->substr(0, 21);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head == "CREATE VIRTUAL TABLE ";
}

// Writes `entries` into the working copy's (empty) list of tables.
Result<void> write_table_list(const std::filesystem::path& work,
                              const std::vector<SchemaEntry>& entries) {
    auto conn = TRY(Connection::open(work));
    const CloseOnExit closed{conn};
    TRY(conn.exec_batch("PRAGMA writable_schema=ON"));
    return write_atomically(conn, [&]() -> Result<void> {
        for (const SchemaEntry& e : entries)
            TRY(
                conn.execute("INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)",
                             {e.type, e.name, e.table, e.root, e.sql}));
        return {};
    });
}

// The working copy's list of tables made anew from the entries its pages
// still hold (see recover.hpp): its tables (this build's, the file's others,
// and sqlite_sequence) and their indexes; its virtual tables, their own
// tables, views and triggers are left out, as the copy does not read them.
Result<void> rebuild_table_list(const std::filesystem::path& work, const VersionSchema& expected) {
    const std::vector<SchemaEntry> found = TRY(read_schema_entries(work));
    std::vector<std::string> virtual_tables = expected.virtual_tables;
    for (const SchemaEntry& entry : found)
        if (entry.type == "table" && is_virtual_table(entry)) virtual_tables.push_back(entry.name);
    const auto of_virtual_table = [&](const std::string& name) {
        return std::ranges::any_of(virtual_tables, [&](const std::string& v) {
            return name == v ||
                   (name.starts_with(v) && name.size() > v.size() && name[v.size()] == '_');
        });
    };
    std::vector<SchemaEntry> entries;
    std::set<std::string> listed;
    for (const std::string_view type : {"table", "index"})
        for (const SchemaEntry& entry : found) {
            const bool wanted =
                entry.type == type && !of_virtual_table(entry.name) &&
                (type == "table" ? entry.sql.has_value() : listed.contains(entry.table));
            if (wanted && listed.insert(entry.name).second) entries.push_back(entry);
        }
    TRY(empty_table_list(work));
    return write_table_list(work, entries);
}

// ---- one table ----

// A column's value as stored, held while it is written elsewhere.
struct HeldValue {
    Row::Type type = Row::Type::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
    Blob bytes;

    void hold(const Row& row, int col) {
        type = row.type(col);
        if (type == Row::Type::Integer) integer = row.int64(col);
        if (type == Row::Type::Real) real = row.real(col);
        if (type == Row::Type::Text) text = row.text_view(col);
        if (type == Row::Type::Bytes) bytes = row.blob(col);
    }
    // Borrows from this value.
    Value value() const {
        switch (type) {
            case Row::Type::Integer:
                return integer;
            case Row::Type::Real:
                return real;
            case Row::Type::Text:
                return std::string_view(text);
            case Row::Type::Bytes:
                return bytes;
            case Row::Type::Null:
                break;
        }
        return nullptr;
    }
};

// The rows from `from` on, in rowid order (the rowid first among their
// columns), until the end or damage. A walk trusts no tree to hold
// together: one that points back into itself (a child that leads to a page
// met before, or up to a page above it) gives rows it gave already, so a
// row whose rowid is not above the last one's (the first: below `from`)
// ends the walk as damage does. Each step so reads a new row or ends, and
// every walk ends.
class TableReader {
  public:
    explicit TableReader(Statement select) : select_(std::move(select)) {}

    // Starts at `from`; false with the error when the first step fails.
    Result<bool> start(std::int64_t from) {
        TRY(select_.bind({from}));
        floor_ = from;
        back_.reset();
        return step();
    }
    Result<bool> next() { return step(); }
    Row row() const { return select_.row(); }
    // The rowid of the row that ended the walk by leading back, if one did.
    std::optional<std::int64_t> led_back_to() const { return back_; }

    // Whether reading from `from` gets past its first step (a row at or
    // above it, or the end).
    bool readable_from(std::int64_t from) { return start(from).has_value(); }

  private:
    Result<bool> step() {
        if (!TRY(select_.step())) return false;
        const std::int64_t rowid = select_.row().int64(0);
        if (!floor_ || rowid < *floor_) {
            back_ = rowid;
            return fail(kWalkedBack);
        }
        floor_ = rowid == kLastRowid ? std::nullopt : std::optional(rowid + 1);
        return true;
    }

    static constexpr char kWalkedBack[] = "the table's tree leads back into itself";
    Statement select_;
    // The least rowid the next row may have; none after the last rowid.
    std::optional<std::int64_t> floor_;
    std::optional<std::int64_t> back_;
};

// The smallest rowid above `failed` from which the table reads again, or
// none. Doubling steps find a rowid that reads, halving ones the first.
std::optional<std::int64_t> next_readable(TableReader& reader, std::int64_t failed) {
    // Rowids as unsigned distances from `failed`: no step overflows.
    const std::uint64_t room =
        static_cast<std::uint64_t>(kLastRowid) - static_cast<std::uint64_t>(failed);
    const auto rowid_at = [failed](std::uint64_t distance) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(failed) + distance);
    };
    if (room == 0) return std::nullopt;
    std::int64_t bad = failed;
    std::optional<std::int64_t> good;
    for (std::uint64_t step = 1;; step = step > room / 2 ? room : step * 2) {
        const bool last = step >= room;
        const std::int64_t at = last ? kLastRowid : rowid_at(step);
        if (reader.readable_from(at)) {
            good = at;
            break;
        }
        bad = at;
        if (last) return std::nullopt;
    }
    while (static_cast<std::uint64_t>(*good) - static_cast<std::uint64_t>(bad) > 1) {
        const auto mid = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(bad) +
            (static_cast<std::uint64_t>(*good) - static_cast<std::uint64_t>(bad)) / 2);
        if (reader.readable_from(mid))
            good = mid;
        else
            bad = mid;
    }
    return good;
}

// What the walk over a table could not read: the rowid ranges [first, last]
// it stepped over, but the rows it read there and the schema refused (a
// range that a tree leading back ended begins below rows read already).
struct LostRows {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::set<std::int64_t> refused;

    bool holds(std::int64_t rowid) const {
        return !refused.contains(rowid) && std::ranges::any_of(ranges, [rowid](const auto& range) {
                   return rowid >= range.first && rowid <= range.second;
               });
    }
};

// How many rows of `table` lie in `lost` and are not in the new file, by
// its indexes: each holds every row's rowid once. Exact when one index reads
// whole; one that gives a rowid twice leads back into itself (see
// TableReader) and is read no further.
Result<void> count_lost(Connection& src, Connection& dst, std::string_view table,
                        const TableShape& shape, const LostRows& lost, TableOutcome& outcome) {
    auto kept = TRY(dst.prepare_cached(
        fmt::format("SELECT 1 FROM {} WHERE rowid = ?1", sql_name(table))));
    std::set<std::int64_t> missing;
    bool exact = false;
    for (const std::string& index : shape.indexes) {
        auto stmt = src.prepare_cached(
            fmt::format("SELECT rowid FROM {} INDEXED BY {}", sql_name(table), sql_name(index)));
        if (!stmt) continue;
        if (!stmt->bind({})) continue;
        std::set<std::int64_t> seen;
        for (;;) {
            auto more = stmt->step();
            if (!more) break;
            if (!*more) {
                exact = true;
                break;
            }
            const std::int64_t rowid = stmt->row().int64(0);
            if (!seen.insert(rowid).second) break;
            if (!lost.holds(rowid) || missing.contains(rowid)) continue;
            TRY(kept.bind({rowid}));
            if (!TRY(kept.step())) missing.insert(rowid);
        }
        if (exact) break;
    }
    outcome.unreadable += missing.size();
    outcome.at_least = outcome.at_least || !exact;
    return {};
}

// Copies the rows `table` reads through its tree; answers what it could not
// read.
Result<LostRows> copy_table(Connection& src, Connection& dst, const std::string& table,
                              const TableShape& from_shape, const TableShape& to_shape,
                              TableOutcome& outcome) {
    std::vector<std::string> columns;
    for (const std::string& column : to_shape.columns)
        if (std::ranges::find(from_shape.columns, column) != from_shape.columns.end())
            columns.push_back(column);
    // The rowid goes in by itself unless a column of both tables is it.
    const bool rowid_column =
        to_shape.rowid_alias && std::ranges::find(columns, *to_shape.rowid_alias) != columns.end();
    std::vector<std::string> selected{"rowid"};
    std::vector<std::string> inserted;
    if (!rowid_column) inserted.emplace_back("rowid");
    for (const std::string& column : columns) {
        selected.push_back(sql_name(column));
        inserted.push_back(sql_name(column));
    }
    std::vector<std::string> params;
    for (std::size_t i = 0; i < inserted.size(); ++i) params.push_back(fmt::format("?{}", i + 1));

    TableReader reader(
        TRY(src.prepare_cached(fmt::format("SELECT {} FROM {} WHERE rowid >= ?1 ORDER BY rowid",
                                           fmt::join(selected, ", "), sql_name(table)))));
    auto insert = TRY(
        dst.prepare_cached(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", sql_name(table),
                                       fmt::join(inserted, ", "), fmt::join(params, ", "))));

    LostRows lost;
    std::vector<HeldValue> held(selected.size());
    std::vector<Value> values;
    std::int64_t from = kFirstRowid;
    // Where the walk broke off, until it reads a row again: what lies
    // between was stepped over.
    std::optional<std::int64_t> broke_off;
    for (bool done = false; !done;) {
        auto more = reader.start(from);
        while (more && *more) {
            const Row row = reader.row();
            for (std::size_t i = 0; i < held.size(); ++i) held[i].hold(row, static_cast<int>(i));
            values.clear();
            for (std::size_t i = rowid_column ? 1 : 0; i < held.size(); ++i)
                values.push_back(held[i].value());
            TRY(insert.bind_values(values));
            const std::int64_t rowid = held[0].integer;
            if (TRY(insert.run()) == 1) {
                ++outcome.kept;
            } else {
                ++outcome.refused;
                lost.refused.insert(rowid);
            }
            if (broke_off && rowid > *broke_off) lost.ranges.emplace_back(*broke_off, rowid - 1);
            broke_off.reset();
            if (rowid == kLastRowid) {
                more = false;
                break;
            }
            from = rowid + 1;
            more = reader.next();
        }
        if (more) {
            done = true;  // the end of the table
            continue;
        }
        // Damage, or a tree that leads back into itself: go on after it. The
        // rows a tree led back to were not read where it put them, nor, of
        // those above, any it would have given after them; from where it
        // led back the table may read on, from damage only above it.
        const auto back = reader.led_back_to();
        if (back) lost.ranges.emplace_back(*back, from - 1);
        if (!broke_off) broke_off = from;
        const auto resume = next_readable(reader, back ? from - 1 : from);
        if (!resume) break;
        from = *resume;
    }
    if (broke_off) lost.ranges.emplace_back(*broke_off, kLastRowid);
    return lost;
}

// AUTOINCREMENT counters of the file, for the tables of the new one: an id
// once given out is not given again.
void carry_counters(Connection& src, Connection& dst) {
    const auto counters = [&src]() -> Result<std::vector<std::pair<std::string, std::int64_t>>> {
        TableReader reader(TRY(src.prepare_cached(
            "SELECT rowid, name, seq FROM sqlite_sequence WHERE rowid >= ?1 ORDER BY rowid")));
        std::vector<std::pair<std::string, std::int64_t>> read;
        auto more = reader.start(kFirstRowid);
        for (; more && *more; more = reader.next())
            read.emplace_back(reader.row().text(1), reader.row().int64(2));
        if (!more) return fail(std::move(more).error());
        return read;
    }();
    if (!counters) return;  // none, or unreadable: the new ids follow the rows kept
    for (const auto& [name, seq] : *counters) {
        const auto raised = dst.execute(
            "UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2", {name, seq});
        if (raised && *raised == 0)
            (void)dst.execute(
                "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
                "(SELECT 1 FROM sqlite_sequence WHERE name = ?1) AND EXISTS "
                "(SELECT 1 FROM pragma_table_list WHERE schema = 'main' AND name = ?1)",
                {name, seq});
    }
}

// ---- the rows of loose trees ----

// A table whose rows a loose tree may hold (see recover.hpp).
struct Owner {
    std::string name;
    const TableShape* shape = nullptr;     // as the file stores its rows
    TableOutcome* outcome = nullptr;       // of a table of the new file that takes its rows
    const TableShape* to_shape = nullptr;  // that table's
    std::vector<std::size_t> trees;        // the loose trees told to be its
    bool untold = false;                   // a loose tree fits it and others as well
    // Of SQLite's own tables, whose rows' shape fits others too: whether a
    // row holds what one of its rows holds.
    std::function<bool(const StoredRow&)> holds;
};

// What a row of the list of tables holds: a kind of entry, a name, the
// name of its table, its root page, its SQL (NULL for an index made by a
// constraint).
bool holds_table_list_entry(const StoredRow& row) {
    constexpr std::array<std::string_view, 4> kKinds{"table", "index", "view", "trigger"};
    const auto& v = row.values;
    const auto named = [](const StoredValue& value) {
        return value.kind == StoredValue::Kind::Text && !value.bytes.empty();
    };
    return v.size() == 5 && v[0].kind == StoredValue::Kind::Text &&
           std::ranges::find(kKinds, v[0].bytes) != kKinds.end() && named(v[1]) && named(v[2]) &&
           v[3].kind == StoredValue::Kind::Integer &&
           (v[4].kind == StoredValue::Kind::Text || v[4].kind == StoredValue::Kind::Null);
}

// Which of the loose tree's candidate tables `winners` (each of which its
// rows fit as well) are its, when some are SQLite's own: one of those whose
// every row holds what its rows hold, alone; else the others.
Result<std::vector<Owner*>> told_by_content(const std::filesystem::path& work,
                                            const LooseTree& tree, std::vector<Owner*> winners) {
    if (std::ranges::none_of(winners, [](const Owner* o) { return bool(o->holds); }))
        return winners;
    std::vector<std::uint64_t> holding(winners.size());
    std::uint64_t rows = 0;
    TRY(read_loose_rows(work, tree, [&](const StoredRow& row) -> Result<void> {
        ++rows;
        for (std::size_t w = 0; w < winners.size(); ++w)
            if (winners[w]->holds && winners[w]->holds(row)) ++holding[w];
        return {};
    }));
    for (std::size_t w = 0; w < winners.size(); ++w)
        if (winners[w]->holds && rows > 0 && holding[w] == rows) return std::vector{winners[w]};
    std::erase_if(winners, [](const Owner* o) { return bool(o->holds); });
    return winners;
}

// The rows of the list of tables, as stored: not a table to copy, but one
// whose old pages a rebuilt list leaves loose.
TableShape schema_list_shape() {
    const ColumnRule text{.affinity = Affinity::Text, .may_be_null = false};
    return TableShape{
        .internal = true,
        .columns = {"type", "name", "tbl_name", "rootpage", "sql"},
        .rules = {text, text, text, ColumnRule{.affinity = Affinity::Integer, .may_be_null = false},
                  ColumnRule{.affinity = Affinity::Text}}};
}

// A stored value as a parameter; a blob's bytes are held in `blobs`, which
// must have room for it.
Value parameter_of(const StoredValue& value, std::vector<Blob>& blobs) {
    switch (value.kind) {
        case StoredValue::Kind::Integer:
            return value.integer;
        case StoredValue::Kind::Real:
            return value.real;
        case StoredValue::Kind::Text:
            return value.bytes;
        case StoredValue::Kind::Bytes:
            blobs.emplace_back(value.bytes.begin(), value.bytes.end());
            return Value(blobs.back());
        case StoredValue::Kind::Null:
            break;
    }
    return nullptr;
}

// Copies each row of `tree` that is not in the new file yet (read through
// the table's tree) and fits `owner`'s columns into its table.
Result<std::uint64_t> copy_loose_tree(const std::filesystem::path& work, Connection& dst,
                                      const LooseTree& tree, const Owner& owner) {
    const TableShape& from = *owner.shape;
    const TableShape& to = *owner.to_shape;
    TableOutcome& outcome = *owner.outcome;
    const auto counted = [&outcome] {
        return outcome.kept + outcome.refused + outcome.unfit + outcome.unreadable;
    };
    const std::uint64_t before = counted();
    // The file's columns the new table has, by their place in a row; a
    // rowid column goes in as the rowid.
    std::vector<std::pair<std::size_t, std::string>> columns;
    for (std::size_t i = 0; i < from.columns.size(); ++i) {
        const std::string& column = from.columns[i];
        if (from.rules[i].rowid || to.rowid_alias == column) continue;
        if (std::ranges::find(to.columns, column) != to.columns.end())
            columns.emplace_back(i, column);
    }
    auto present = TRY(
        dst.prepare_cached(fmt::format("SELECT 1 FROM {} WHERE rowid = ?1", sql_name(owner.name))));
    std::vector<std::string> names;
    std::vector<std::string> params;
    std::vector<Value> values;
    std::vector<Blob> blobs;
    const auto take = [&](const StoredRow& row) -> Result<void> {
        TRY(present.bind({row.rowid}));
        if (TRY(present.step())) return {};  // read through the tree
        if (!row_fits(row.shape, from.rules)) {
            ++outcome.unfit;
            return {};
        }
        names = {"rowid"};
        values = {Value(row.rowid)};
        blobs.clear();
        blobs.reserve(row.values.size());
        // A column added after the row was written takes its default.
        for (const auto& [i, column] : columns) {
            if (i >= row.values.size()) break;
            names.push_back(sql_name(column));
            values.push_back(parameter_of(row.values[i], blobs));
        }
        params.clear();
        for (std::size_t i = 0; i < names.size(); ++i) params.push_back(fmt::format("?{}", i + 1));
        auto insert = TRY(dst.prepare_cached(
            fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", sql_name(owner.name),
                        fmt::join(names, ", "), fmt::join(params, ", "))));
        TRY(insert.bind_values(values));
        if (TRY(insert.run()) == 1)
            ++outcome.kept;
        else
            ++outcome.refused;
        return {};
    };
    outcome.unreadable += TRY(read_loose_rows(work, tree, take));
    return counted() - before;
}

// The tables the loose trees' rows may be of: those the list names whose
// tree does not hold together, those of the file's version whose entry was
// lost (`expected`, when the list was made anew), and the list itself.
std::vector<Owner> loose_tree_owners(const PageSurvey& survey,
                                     const std::map<std::string, std::int64_t>& roots,
                                     const std::map<std::string, TableShape>& from_tables,
                                     const std::optional<VersionSchema>& expected,
                                     const TableShape& list_shape) {
    std::vector<Owner> owners{
        {.name = "sqlite_schema", .shape = &list_shape, .holds = holds_table_list_entry}};
    for (const auto& [name, shape] : from_tables) {
        const auto root = roots.find(name);
        if (shape.without_rowid || root == roots.end() || survey.whole.at(root->second)) continue;
        owners.push_back({.name = name, .shape = &shape});
    }
    if (expected)
        for (const auto& [name, shape] : expected->tables)
            if (!shape.without_rowid && !from_tables.contains(name))
                owners.push_back({.name = name, .shape = &shape});
    return owners;
}

// Tells each loose tree's rows by their shape (see recover.hpp) and copies
// those of a tree that fits one table alone into it. `tables` are the new
// file's tables that take rows, by name.
Result<void> copy_loose_rows(const std::filesystem::path& work, Connection& src, Connection& dst,
                             const std::map<std::string, TableShape>& from_tables,
                             const std::map<std::string, TableShape>& to_tables,
                             const std::optional<VersionSchema>& expected,
                             const std::map<std::string, TableOutcome*>& tables,
                             Outcome& outcome) {
    const auto listed = TRY(src.query_all(
        "SELECT name, rootpage FROM sqlite_schema WHERE type = 'table' AND rootpage > 0",
        [](const Row& row) { return std::pair(row.text(0), row.int64(1)); }));
    const std::map<std::string, std::int64_t> roots(listed.begin(), listed.end());
    std::set<std::int64_t> root_pages{1};
    for (const auto& [name, root] : roots) root_pages.insert(root);
    const PageSurvey survey = TRY(survey_pages(work, root_pages));

    const TableShape list_shape = schema_list_shape();
    std::vector<Owner> owners = loose_tree_owners(survey, roots, from_tables, expected, list_shape);
    // A counter of sqlite_sequence: the name of a table of either schema, a number.
    std::set<std::string, std::less<>> table_names;
    for (const auto* schema : {&from_tables, &to_tables, expected ? &expected->tables : nullptr})
        if (schema)
            for (const auto& [name, shape] : *schema) table_names.insert(name);
    const auto holds_counter = [&table_names](const StoredRow& row) {
        const auto& v = row.values;
        return v.size() == 2 && v[0].kind == StoredValue::Kind::Text &&
               table_names.contains(v[0].bytes) && v[1].kind == StoredValue::Kind::Integer;
    };
    for (Owner& owner : owners) {
        if (owner.name == kCounterTable) owner.holds = holds_counter;
        if (const auto table = tables.find(owner.name); table != tables.end()) {
            owner.outcome = table->second;
            owner.to_shape = &to_tables.at(owner.name);
        }
    }

    std::size_t empty_trees = 0;
    std::vector<std::size_t> fitting(owners.size());
    for (std::size_t t = 0; t < survey.loose.size(); ++t) {
        const LooseTree& tree = survey.loose[t];
        if (tree.rows.empty()) {
            if (tree.whole) ++empty_trees;
            continue;
        }
        for (std::size_t o = 0; o < owners.size(); ++o)
            fitting[o] = static_cast<std::size_t>(std::ranges::count_if(
                tree.rows, [&](const RowShape& row) { return row_fits(row, owners[o].shape->rules); }));
        const std::size_t best = std::ranges::max(fitting);
        if (best == 0) continue;  // no table's that may lack rows
        std::vector<Owner*> winners;
        for (std::size_t o = 0; o < owners.size(); ++o)
            if (fitting[o] == best) winners.push_back(&owners[o]);
        if (winners.size() > 1) winners = TRY(told_by_content(work, tree, std::move(winners)));
        if (winners.empty()) continue;
        if (winners.size() == 1) {
            winners[0]->trees.push_back(t);
            continue;
        }
        std::vector<std::string> names;
        for (Owner* winner : winners) {
            winner->untold = true;
            names.push_back(winner->name);
        }
        // Rows of no table the new file takes are no loss of its.
        if (std::ranges::none_of(winners, [](const Owner* o) { return o->outcome != nullptr; }))
            continue;
        auto same = std::ranges::find(outcome.untold, names, &UntoldRows::tables);
        if (same == outcome.untold.end())
            same = outcome.untold.insert(outcome.untold.end(), UntoldRows{.tables = names});
        same->rows += tree.rows.size();
        same->pages += tree.leaves.size();
    }

    std::size_t not_found = 0;
    for (Owner& owner : owners) {
        // A whole tree first, the one of most rows: what another tree holds
        // too is then read from it.
        std::ranges::stable_sort(owner.trees, std::ranges::greater{}, [&](std::size_t t) {
            return std::pair(survey.loose[t].whole, survey.loose[t].rows.size());
        });
        // The rows the trees after the first held that it did not.
        std::uint64_t beyond_first = 0;
        for (std::size_t i = 0; i < owner.trees.size() && owner.outcome; ++i) {
            const std::uint64_t found =
                TRY(copy_loose_tree(work, dst, survey.loose[owner.trees[i]], owner));
            if (i > 0) beyond_first += found;
        }
        const bool lost_entry = owner.name != "sqlite_schema" && !from_tables.contains(owner.name);
        if (lost_entry && owner.trees.empty() && !owner.untold) ++not_found;
        if (!owner.outcome || owner.outcome->presence != Presence::NotFound) continue;
        TableOutcome& table = *owner.outcome;
        if (!owner.trees.empty()) {
            table.presence = Presence::ByShape;
            // What it lost is known only when one whole tree held its rows:
            // other trees held only what it held too (the old copies a free
            // page keeps, once the free-page list is lost with the header).
            if (beyond_first > 0 || !survey.loose[owner.trees.front()].whole)
                table.at_least = true;
        } else if (owner.untold) {
            table.presence = Presence::Untold;
        }
    }
    // Each table not found may be one whose root page is an empty tree.
    if (not_found <= empty_trees)
        for (const auto& [name, table] : tables)
            if (table->presence == Presence::NotFound) table->presence = Presence::PossiblyEmpty;
    return {};
}

// The schema version of the damaged file: its header's, or when the header
// was made anew, the last migration it recorded.
std::int32_t found_version(Connection& src, const WorkingCopy& copy) {
    if (copy.version) return *copy.version;
    const auto last = src.query_one("SELECT max(id) FROM schema_migrations",
                                    [](const Row& row) { return row.int64(0); });
    return last ? static_cast<std::int32_t>(*last) : 0;
}

// A new, empty file at `path` that only this user may read: SQLite gives the
// side files it makes the same mode.
Result<void> create_private_file(const std::filesystem::path& path) {
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(fmt::format("{}: {}", path.string(), util::os_error_text(errno)));
    return {};
}

std::string newer_build_text(std::int32_t version) {
    return fmt::format(
        "it was written by a newer build of Kyv (schema version {}; this build knows up to {}), "
        "whose tables this build would lose: recover it with that build",
        version, migrations::kLatestVersion);
}

Result<Outcome> copy_into(const std::filesystem::path& work, const WorkingCopy& copy,
                          const std::filesystem::path& target) {
    if (copy.version && *copy.version > migrations::kLatestVersion)
        return fail(newer_build_text(*copy.version));
    Outcome outcome{.header_rebuilt = copy.header_rebuilt,
                    .page_size_mended = copy.page_size_mended,
                    .journal_left_out = copy.journal_left_out};
    // A list of tables that does not hold together is made anew, against the
    // schema of the file's version (this build's when the header does not
    // tell).
    const bool whole_list = TRY(table_list_holds_together(work));
    std::optional<VersionSchema> expected;
    if (!whole_list) {
        const std::int32_t version = copy.version.value_or(0);
        expected = TRY(schema_of_version(version >= 1 ? version : migrations::kLatestVersion));
        TRY(rebuild_table_list(work, *expected));
        outcome.list_rebuilt = true;
    }

    auto src = TRY(Connection::open(work));
    const CloseOnExit src_closed{src};
    TRY(src.exec_batch("PRAGMA writable_schema=ON"));
    auto from_tables = tables_of(src);
    if (!from_tables)
        return fail(
            fmt::format("not even its list of tables can be read ({})", from_tables.error()));
    outcome.found_version = found_version(src, copy);
    if (outcome.found_version > migrations::kLatestVersion)
        return fail(newer_build_text(outcome.found_version));
    const bool as_found =
        !copy.header_rebuilt && !copy.page_size_mended && !copy.journal_left_out;
    if (whole_list && as_found && passes_integrity_check(src)) {
        outcome.sound = true;
        return outcome;
    }

    TRY(create_private_file(target));
    auto dst = TRY(Connection::open(target));
    const CloseOnExit dst_closed{dst};
    if (auto made = migrations::bring_up_to_date(dst, target); !made)
        return fail(made.error().display());
    // The new file is a state of its own: its mark is new, not copied.
    (void)TRY(ensure_journal_mark(dst));
    const auto to_tables = TRY(tables_of(dst));
    for (const auto& [name, shape] : *from_tables)
        if (!shape.internal && !to_tables.contains(name)) outcome.left_out.push_back(name);

    const auto copy_all = [&]() -> Result<void> {
        std::map<std::string, LostRows> lost;
        for (const auto& [name, shape] : to_tables) {
            // The new file's record of its migrations is its own, and so
            // are its journal mark, SQLite's tables and the word index's.
            if (shape.internal || name == kMigrationRecordTable || name == kJournalMarkTableName)
                continue;
            // Filled by the new file's triggers as the rows go in.
            if (std::ranges::find(schema::kTriggerFilledTables, name) !=
                schema::kTriggerFilledTables.end())
                continue;
            TableOutcome table{.name = name};
            const auto found = from_tables->find(name);
            if (found != from_tables->end()) {
                lost[name] = TRY(copy_table(src, dst, name, found->second, shape, table));
            } else {
                // Of a list read whole, or of a version without it, the
                // file has no such table; else its entry was lost.
                const bool entry_lost = expected && expected->tables.contains(name);
                table.presence = entry_lost ? Presence::NotFound : Presence::Absent;
            }
            outcome.tables.push_back(std::move(table));
        }
        std::map<std::string, TableOutcome*> tables;
        for (TableOutcome& table : outcome.tables) tables.emplace(table.name, &table);
        TRY(copy_loose_rows(work, src, dst, *from_tables, to_tables, expected, tables, outcome));
        for (const auto& [name, rows] : lost)
            if (!rows.ranges.empty())
                TRY(count_lost(src, dst, name, from_tables->at(name), rows, *tables.at(name)));
        carry_counters(src, dst);
        return {};
    };
    TRY(write_atomically(dst, copy_all));
    const auto problems = TRY(
        dst.query_all("PRAGMA integrity_check(10)", [](const Row& row) { return row.text(0); }));
    if (problems.size() != 1 || problems.front() != "ok")
        return fail(
            fmt::format("the new database failed its check: {}", fmt::join(problems, "; ")));
    // Everything into the file itself, with no journal left beside it.
    TRY(dst.exec_batch("PRAGMA journal_mode=DELETE"));
    return outcome;
}

}  // namespace

std::string kept_copy_name(std::string_view db_file, std::int64_t now_ms) {
    std::string time = util::format_timestamp(now_ms);  // "YYYY-MM-DD hh:mm:ssZ"
    std::ranges::replace(time, ' ', 'T');
    std::ranges::replace(time, ':', '-');
    return fmt::format("{}{}{}", db_file, kKeptCopyMark, time);
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& db_path) {
    const std::string prefix = db_path.filename().string() + std::string(kKeptCopyMark);
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
            !name.ends_with(kLacksNoteSuffix))
            found.push_back(it->path());
    }
    std::ranges::sort(found);  // the time in the name sorts as text
    return found;
}

std::uint64_t Outcome::kept() const {
    std::uint64_t sum = 0;
    for (const auto& table : tables) sum += table.kept;
    return sum;
}

std::uint64_t Outcome::unreadable() const {
    std::uint64_t sum = 0;
    for (const auto& table : tables) sum += table.unreadable;
    return sum;
}

bool Outcome::unreadable_at_least() const {
    return std::ranges::any_of(tables, [](const TableOutcome& table) { return table.at_least; });
}

std::vector<std::string> Outcome::tables_of(Presence presence) const {
    std::vector<std::string> names;
    for (const auto& table : tables)
        if (table.presence == presence) names.push_back(table.name);
    return names;
}

std::vector<std::string> Outcome::not_found() const {
    return tables_of(Presence::NotFound);
}

Lacks Outcome::lacks() const {
    Lacks lacks{.not_found = not_found(),
                .unreadable = unreadable(),
                .unreadable_unknown = unreadable_at_least(),
                .journal = journal_left_out.has_value()};
    for (const auto& table : tables) lacks.left_out += table.refused + table.unfit;
    for (const auto& rows : untold) lacks.untold += rows.rows;
    return lacks;
}

Result<Outcome> copy_readable_rows(const std::filesystem::path& source,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& work) {
    auto outcome = [&]() -> Result<Outcome> {
        auto copy = TRY(make_working_copy(source, work, true));
        if (copy.journal) {
            auto left_out = TRY(fold_own_journal(source, work, target));
            if (left_out) {
                remove_database_files(work);
                copy = TRY(make_working_copy(source, work, false));
                copy.journal_left_out = std::move(left_out);
            }
        }
        return copy_into(work, copy, target);
    }();
    remove_database_files(work);
    if (!outcome) remove_database_files(target);
    return outcome;
}

}  // namespace kyv::db::recover
