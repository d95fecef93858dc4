// The reader of a journal ("-wal") left on disk (db::read_journal, which the
// start judges a journal by, and the start-up diagnosis's wal_holds_commits
// on it), which reads a binary file anything may have written, torn or cut:
// the input is a byte of flags, then the journal's bytes, written to a file
// and read back. With flag 1 the journal is first made to chain as SQLite
// writes it (the header's checksum, and each whole frame's salts and
// checksum, computed anew), so that the frames' own fields are what is
// fuzzed. With flag 2 the bytes after the flags describe the journal instead
// of being it (described_log): a byte picks the page size and byte order,
// two bytes each frame's page number, what it carries (a page of Kyv's mark
// of the file's generation, or bytes of the description), its commit and
// damage, so that a few bytes make a journal of any page size with whole
// frames, marks among them, which libFuzzer, growing its inputs a few bytes
// at a time, would reach late or never.
//
// Its oracle is SQLite's own reading of the same journal, put beside a
// database of its page size: as a read begins SQLite indexes the journal (in
// the "-shm"), and its index names the frames it takes (up to the last that
// ends a transaction), the page each carries, the page size and the salts.
// The reader must read:
//  - as many frames, with the page size and salts of SQLite's index, when
//    SQLite takes any; no frame, transaction or mark when it takes none, and
//    no journal at all when SQLite refuses it outright (another version of
//    the format);
//  - as many transactions as the frames SQLite takes that end one (a frame
//    that carries the database's size after its commit; SQLite's index
//    holds the last one's);
//  - as marks, each with the page it lies on, those SQLite reads from the
//    page each of those frames carries as journal_mark's page
//    (page_marks.hpp), the page as SQLite's index names it, each once, in
//    the order of the frames, the file's first page (the list of tables)
//    holding none;
// and wal_holds_commits must say whether it holds a transaction, and
// read_journal_id read the header as read_journal does.
//
// The databases, one per page size, and the pages of marks are made once,
// before the first input (LLVMFuzzerInitialize).
//
// Inputs of up to 140000 bytes: frames of the largest page, 64 KiB.
// libFuzzer: -max_len=140000
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boot/journal.hpp"
#include "db/file_format.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "db/schema.hpp"
#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "page_marks.hpp"

namespace {

using namespace kyv;
using fuzz::abort_with;

std::uint32_t wal_word(const std::string& s, std::size_t at, bool big_endian) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(s[at + (big_endian ? i : 3 - i)]);
        v = (v << 8) | byte;
    }
    return v;
}

void put_big_endian(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
}

// The log chained as SQLite writes it: checksums over the header and each
// whole frame, frames carrying the header's salts.
void chain_log(std::string& log) {
    if (log.size() < 32) return;
    const bool big_endian = (static_cast<std::uint8_t>(log[3]) & 1) != 0;
    std::uint32_t s1 = 0, s2 = 0;
    const auto add = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            s1 += wal_word(log, at + i, big_endian) + s2;
            s2 += wal_word(log, at + i + 4, big_endian) + s1;
        }
    };
    add(0, 24);
    put_big_endian(log, 24, s1);
    put_big_endian(log, 28, s2);
    const std::uint32_t page = wal_word(log, 8, true);
    if (page < 512 || page > 65536) return;
    for (std::size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
        log.replace(at + 8, 8, log, 16, 8);
        add(at, 8);
        add(at + 24, page);
        put_big_endian(log, at + 16, s1);
        put_big_endian(log, at + 20, s2);
    }
}

constexpr std::uint32_t kSmallestPage = 512;
constexpr int kPageSizes = 8;  // 512 to 65536

int size_index(std::uint32_t page_size) {
    return std::countr_zero(page_size) - std::countr_zero(kSmallestPage);
}

// What is made once per page size: a database in WAL mode holding Kyv's
// journal_mark table, its bytes; and the table's page as Kyv's writer leaves
// it after each of kMarkGenerations (each following the one before).
constexpr std::array<std::int64_t, 4> kMarkGenerations = {1, -2, 0x7FFF'FFFF'FFFF'FFFF,
                                                          0x0123'4567'89AB'CDEF};
struct PageSizeSetUp {
    std::string database;
    std::array<std::string, kMarkGenerations.size()> mark_pages;
};
std::array<PageSizeSetUp, kPageSizes> g_set_up;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void exec_or_abort(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        abort_with(fmt::format("set-up: {}: {}", sql, sqlite3_errmsg(db)));
}

PageSizeSetUp make_set_up(std::uint32_t page_size) {
    const auto path = fuzz::private_folder() / fmt::format("base-{}.sqlite", page_size);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort_with("set-up: no database");
    constexpr std::int64_t kFirstGeneration = 0x5A17;
    exec_or_abort(db, fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = WAL;", page_size));
    exec_or_abort(db, std::string(db::schema::kJournalMarkTable));
    exec_or_abort(db, fmt::format("INSERT INTO journal_mark (id, kind, version, generation, "
                                  "follows) VALUES (1, '{}', {}, {}, {});"
                                  "PRAGMA wal_checkpoint(TRUNCATE);",
                                  db::kJournalMarkKind, db::kJournalMarkVersion, kFirstGeneration,
                                  db::kNoGeneration));
    PageSizeSetUp made{.database = read_bytes(path)};
    sqlite3_stmt* stmt = nullptr;
    std::int64_t root = 0;
    if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'journal_mark'", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        root = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    std::int64_t follows = kFirstGeneration;
    for (std::size_t i = 0; i < kMarkGenerations.size(); ++i) {
        if (!db::mark_journal(db, kMarkGenerations[i])) abort_with("set-up: no mark written");
        exec_or_abort(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        const std::string file = read_bytes(path);
        const auto from = static_cast<std::size_t>(root - 1) * page_size;
        if (root < 2 || file.size() < from + page_size) abort_with("set-up: no page of marks");
        std::string page = file.substr(from, page_size);
        // The page holds the mark as SQLite reads it, and that alone.
        const auto read = fuzz::sqlite_marks(
            std::span(reinterpret_cast<const unsigned char*>(page.data()), page.size()));
        if (read.size() != 1 ||
            read.front().mark !=
                db::JournalMark{.generation = kMarkGenerations[i], .follows = follows})
            abort_with("set-up: the page of marks does not read as written");
        follows = kMarkGenerations[i];
        made.mark_pages[i] = std::move(page);
    }
    sqlite3_close(db);
    if (made.database.size() < db::kDatabaseHeaderBytes) abort_with("set-up: no database made");
    return made;
}

// The log a description (flag 2) stands for: SQLite's header for pages of
// 512 << (shape & 7) bytes, in big-endian checksums when shape bit 3 is set,
// then a frame for each two bytes that follow (at most kMostFrames). Of the
// first byte, the low six bits are the frame's page number (0: a frame never
// written), and bit 6 says it carries a page of marks (the one of
// kMarkGenerations that the second byte's bits 5 and 6 pick); any other
// page is the description's bytes over and over. The second byte's low five
// bits are the database's size (0: it ends no transaction). Chained when
// `chain` says; after that, a first byte's high bit damages its frame's
// page, a second byte's gives the frame salts of an earlier log, and shape
// bit 4 tears the last frame.
constexpr std::size_t kMostFrames = 6;

std::string described_log(std::string_view description, bool chain) {
    const auto byte = [&](std::size_t at) {
        return at < description.size() ? static_cast<std::uint8_t>(description[at]) : 0;
    };
    const std::uint8_t shape = byte(0);
    const std::uint32_t page = kSmallestPage << (shape & 7);
    const PageSizeSetUp& set_up = g_set_up[static_cast<std::size_t>(size_index(page))];
    std::string log(32, '\0');
    put_big_endian(log, 0, db::kWalMagic | ((shape >> 3) & 1));
    put_big_endian(log, 4, 3007000);
    put_big_endian(log, 8, page);
    put_big_endian(log, 16, 0x5a17'0001U + shape);
    put_big_endian(log, 20, 0x5a17'0002U);
    const std::size_t frames = std::min(kMostFrames, description.size() / 2);
    log.reserve(32 + frames * (24 + page));
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t carries = byte(1 + 2 * i);
        const std::uint8_t commits = byte(2 + 2 * i);
        const std::size_t at = log.size();
        log.resize(at + 24 + page);
        put_big_endian(log, at, carries & 0x3F);
        put_big_endian(log, at + 4, commits & 0x1F);
        log.replace(at + 8, 8, log, 16, 8);
        if ((carries & 0x40) != 0) {
            log.replace(at + 24, page, set_up.mark_pages[(commits >> 5) & 3]);
        } else {
            for (std::size_t from = 0; from < page; ++from)
                log[at + 24 + from] = description[(i + from) % description.size()];
        }
    }
    if (chain) chain_log(log);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = 32 + i * (24 + page);
        if ((byte(1 + 2 * i) & 0x80) != 0) log[at + 24] = static_cast<char>(~log[at + 24]);
        if ((byte(2 + 2 * i) & 0x80) != 0) put_big_endian(log, at + 8, 0x5a17'0000U);
    }
    if ((shape & 0x10) != 0 && frames > 0) log.resize(log.size() - page / 2);
    return log;
}

// The page size a log's header names, when it is one SQLite allows; else
// Kyv's own, for a database to put the log beside.
std::uint32_t log_page_size(const std::string& log) {
    const std::uint32_t size = log.size() >= 12 ? wal_word(log, 8, true) : 0;
    const bool allowed = size >= 512 && size <= 65536 && std::has_single_bit(size);
    return allowed ? size : 4096;
}

// What SQLite's index of a log says once a read has begun on it.
struct SqliteIndex {
    std::uint32_t frames = 0;  // taken: up to the last that ends a transaction
    std::uint32_t page_size = 0;
    std::uint32_t last_commit_size = 0;  // the database's pages after it
    db::JournalId id;
    std::vector<std::uint32_t> pages;  // of each frame taken
};

// The index's layout (in this machine's byte order): its header (its "is set
// up" byte at 12, the page size at 14 with 65536 kept as 1, the frames at
// 16, the database's size at 20, the salts at 32, as the log holds them),
// then from kIndexPagesAt the page of each frame, kFirstRegionPages of them
// in the first region of kRegionBytes, kRegionPages in each one after.
constexpr std::size_t kIndexHeaderBytes = 48;
constexpr std::size_t kIndexPagesAt = 136;
constexpr std::size_t kRegionBytes = 32768;
constexpr std::size_t kRegionPages = 4096;
constexpr std::size_t kFirstRegionPages = kRegionPages - kIndexPagesAt / 4;

template <class T>
T index_value(const std::string& index, std::size_t at) {
    if (index.size() < at + sizeof(T)) abort_with("SQLite's index is shorter than its frames");
    T value{};
    std::memcpy(&value, index.data() + at, sizeof value);
    return value;
}

std::size_t frame_page_at(std::uint32_t frame) {
    const std::size_t i = frame - 1;
    if (i < kFirstRegionPages) return kIndexPagesAt + 4 * i;
    const std::size_t later = i - kFirstRegionPages;
    return kRegionBytes * (1 + later / kRegionPages) + 4 * (later % kRegionPages);
}

// SQLite's index of the log that lies beside the database at `db_path` (a
// copy of one of the log's page size), as a read begins on it; none when
// SQLite refuses to read the log at all.
std::optional<SqliteIndex> sqlite_index(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        abort_with("the copy of the database cannot be opened");
    // The read may fail on what the frames hold; the log has been indexed first.
    const int read =
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    const std::string index = read_bytes(db_path.native() + "-shm");
    // Nothing of the log goes into the copy when it closes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    if ((read & 0xFF) == SQLITE_CANTOPEN) return std::nullopt;
    if (index.size() < kIndexHeaderBytes || index[12] == 0) abort_with("SQLite made no index");
    SqliteIndex found;
    found.frames = index_value<std::uint32_t>(index, 16);
    const auto size = index_value<std::uint16_t>(index, 14);
    found.page_size = (size & 0xFE00U) + ((size & 1U) << 16);
    found.last_commit_size = index_value<std::uint32_t>(index, 20);
    const auto salts = reinterpret_cast<const unsigned char*>(index.data() + 32);
    found.id = {
        .page = found.page_size, .salt1 = db::read_be32(salts), .salt2 = db::read_be32(salts + 4)};
    for (std::uint32_t frame = 1; frame <= found.frames; ++frame)
        found.pages.push_back(index_value<std::uint32_t>(index, frame_page_at(frame)));
    return found;
}

// What the reader must read of `log`, by SQLite's index of it.
db::JournalContents expected_contents(const std::string& log, const SqliteIndex& index) {
    db::JournalContents expected{.id = index.id, .frames = index.frames};
    const std::size_t page = index.page_size;
    for (std::uint32_t frame = 1; frame <= index.frames; ++frame) {
        const std::size_t at =
            db::kWalHeaderBytes + (frame - 1) * (db::kWalFrameHeaderBytes + page);
        if (log.size() < at + db::kWalFrameHeaderBytes + page)
            abort_with(
                fmt::format("SQLite took frame {}, which the log does not hold whole", frame));
        const auto* bytes = reinterpret_cast<const unsigned char*>(log.data() + at);
        const std::uint32_t size_after = db::read_be32(bytes + 4);
        if (size_after != 0) ++expected.commits;
        if (frame == index.frames && size_after != index.last_commit_size)
            abort_with("SQLite's last frame taken is not the commit its index names");
        const std::uint32_t number = index.pages[frame - 1];
        if (number == 1) continue;  // the list of tables
        // A page that does not hold the kind's text holds no mark: SQLite
        // reads a row's text from its page (the database it reads pages in
        // has no page of overflow). So a frame of other bytes, which SQLite
        // may read cell by cell, costs no reading.
        const std::span page_bytes(bytes + db::kWalFrameHeaderBytes, page);
        if (std::ranges::search(page_bytes, db::kJournalMarkKind).empty()) continue;
        for (const auto& row : fuzz::sqlite_marks(page_bytes)) {
            const db::MarkInJournal mark{.mark = *row.mark, .page = number};
            if (expected.marks.size() < db::kMostMarksKept &&
                std::ranges::find(expected.marks, mark) == expected.marks.end())
                expected.marks.push_back(mark);
        }
    }
    return expected;
}

std::string shown(const db::JournalContents& contents) {
    std::string marks;
    for (const auto& [mark, page] : contents.marks)
        marks += fmt::format("{}({}, {}) on page {}", marks.empty() ? "" : ", ", mark.generation,
                             mark.follows, page);
    return fmt::format("page size {}, salts {:#x} {:#x}, {} frames, {} transactions, marks: {}",
                       contents.id.page, contents.id.salt1, contents.id.salt2, contents.frames,
                       contents.commits, marks.empty() ? "none" : marks);
}

void require_same(const std::optional<db::JournalContents>& read,
                  const db::JournalContents& expected) {
    const bool same = read && read->id == expected.id && read->frames == expected.frames &&
                      read->commits == expected.commits && read->marks == expected.marks;
    if (!same)
        abort_with(fmt::format("the journal reads as {}; SQLite reads {}",
                               read ? shown(*read) : std::string("none"), shown(expected)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (std::uint32_t page = kSmallestPage; page <= 65536; page *= 2)
        g_set_up[static_cast<std::size_t>(size_index(page))] = make_set_up(page);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    std::string log((flags & 2) != 0 ? described_log(input.substr(1), (flags & 1) != 0)
                                     : std::string(input.substr(1)));
    if ((flags & 3) == 1) chain_log(log);

    const auto folder = fuzz::private_folder();
    const auto db_path = folder / "copy.sqlite";
    const auto wal_path = folder / "copy.sqlite-wal";
    std::filesystem::remove(folder / "copy.sqlite-shm");
    write_bytes(db_path,
                g_set_up[static_cast<std::size_t>(size_index(log_page_size(log)))].database);
    write_bytes(wal_path, log);

    const auto read = db::read_journal(wal_path);
    if (!read) abort_with("the journal cannot be read: " + read.error());
    const bool holds = boot::journal::wal_holds_commits(wal_path);
    const auto id = db::read_journal_id(wal_path);
    if (id != (*read ? std::optional((*read)->id) : std::nullopt))
        abort_with("the journal's header reads otherwise alone");
    if (holds != (*read && (*read)->commits > 0))
        abort_with("wal_holds_commits differs from the transactions read");

    const auto index = sqlite_index(db_path);
    if (!index) {
        if (*read) abort_with("SQLite refuses a journal that reads as " + shown(**read));
        return 0;
    }
    if (index->frames == 0) {
        if (*read && ((*read)->frames != 0 || (*read)->commits != 0 || !(*read)->marks.empty()))
            abort_with("SQLite takes no frame of a journal that reads as " + shown(**read));
        return 0;
    }
    require_same(*read, expected_contents(log, *index));
    return 0;
}
