// The start-up diagnosis's reader of the database's write-ahead log
// (wal_holds_commits), which reads a binary file left on disk: the input is
// a byte of flags, then the log's bytes, written to a file and read back.
// With flag 1 the log is first made to chain as SQLite writes it (the
// header's checksum, and each whole frame's salts and checksum, computed
// anew), so that the frames' own fields are what is fuzzed. With flag 2 the
// bytes after the flags describe the log instead of being it (described_log):
// a byte picks the page size and byte order, two bytes each frame's page
// number, commit and damage, and the pages are filled from the description,
// so that a few bytes make a log of any page size with whole frames, which
// libFuzzer, growing its inputs a few bytes at a time, would reach late.
//
// Its verdict is held to SQLite's own reading of the same log: put beside a
// copy of a database of the log's page size, SQLite replays frames from it
// exactly when the reader says it holds a commit (the frames SQLite takes
// are those its index of the log, the "-shm", counts once it has read the
// log). A log SQLite refuses outright (of another version of the format) is
// one the reader must call empty. Besides, a log that holds a commit still
// holds one with more bytes after it, and a log cut back to its header holds
// none.
//
// Inputs of up to 140000 bytes: frames of the largest page, 64 KiB.
// libFuzzer: -max_len=140000
#include <sqlite3.h>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "boot/journal.hpp"
#include "fuzz_input.hpp"
#include "fuzz_session.hpp"

namespace {

using namespace kyv;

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

// The log a description (flag 2) stands for: SQLite's header for pages of
// 512 << (shape & 7) bytes, in big-endian checksums when shape bit 3 is set,
// then a frame for each two bytes that follow (at most kMostFrames): the
// first byte's low bits are its page number (0: a frame never written), the
// second's its database size (0: it ends no transaction); each page is the
// description's bytes over and over. Chained when `chain` says; after that,
// a first byte's high bit damages its frame's page, a second byte's gives
// the frame salts of an earlier log, and shape bit 4 tears the last frame.
constexpr std::size_t kMostFrames = 6;

std::string described_log(std::string_view description, bool chain) {
    const auto byte = [&](std::size_t at) {
        return at < description.size() ? static_cast<std::uint8_t>(description[at]) : 0;
    };
    const std::uint8_t shape = byte(0);
    const std::uint32_t page = 512U << (shape & 7);
    std::string log(32, '\0');
    put_big_endian(log, 0, 0x377f0682U | ((shape >> 3) & 1));
    put_big_endian(log, 4, 3007000);
    put_big_endian(log, 8, page);
    put_big_endian(log, 16, 0x5a17'0001U + shape);
    put_big_endian(log, 20, 0x5a17'0002U);
    const std::size_t frames = std::min(kMostFrames, description.size() / 2);
    for (std::size_t i = 0; i < frames; ++i) {
        std::string frame(24, '\0');
        put_big_endian(frame, 0, byte(1 + 2 * i) & 0x7F);
        put_big_endian(frame, 4, byte(2 + 2 * i) & 0x7F);
        frame.replace(8, 8, log, 16, 8);
        for (std::size_t at = 0; at < page; ++at)
            frame += description[(i + at) % description.size()];
        log += frame;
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

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool holds_commits(const std::string& log) {
    const auto path = fuzz::private_folder() / "db.sqlite-wal";
    write_bytes(path, log);
    return boot::journal::wal_holds_commits(path);
}

// The page size a log's header names, when it is one SQLite allows; else
// Kyv's own, for a database to put the log beside.
std::uint32_t log_page_size(const std::string& log) {
    const std::uint32_t size = log.size() >= 12 ? wal_word(log, 8, true) : 0;
    const bool allowed = size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
    return allowed ? size : 4096;
}

// A database in WAL mode with pages of `page_size` and one table, made once
// per size; its bytes.
const std::string& database_of_page_size(std::uint32_t page_size) {
    static std::string made[17];
    std::string& bytes = made[std::countr_zero(page_size)];
    if (!bytes.empty()) return bytes;
    const auto path = fuzz::private_folder() / fmt::format("base-{}.sqlite", page_size);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    const std::string make = fmt::format(
        "PRAGMA page_size = {}; PRAGMA journal_mode = WAL; CREATE TABLE t (x); "
        "INSERT INTO t VALUES ('base'); PRAGMA wal_checkpoint(TRUNCATE);",
        page_size);
    if (sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_close(db) != SQLITE_OK) std::abort();
    bytes = read_bytes(path);
    if (bytes.size() < 100) std::abort();
    return bytes;
}

// The frames SQLite's reading of `log` beside a copy of a database of its
// page size takes in (its index of the log counts them, in the "-shm", once
// a read has begun); none when SQLite refuses to read the log at all.
std::optional<std::uint32_t> frames_sqlite_takes(const std::string& log) {
    const auto folder = fuzz::private_folder();
    const auto db_path = folder / "copy.sqlite";
    const auto shm = folder / "copy.sqlite-shm";
    std::filesystem::remove(shm);
    write_bytes(db_path, database_of_page_size(log_page_size(log)));
    write_bytes(folder / "copy.sqlite-wal", log);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        std::abort();
    // The read may fail on what the frames hold; the log has been read first.
    const int read =
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    const std::string index = read_bytes(shm);
    // Nothing of the log goes into the copy when it closes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    if ((read & 0xFF) == SQLITE_CANTOPEN) return std::nullopt;
    // The index's header: its "is set up" byte at 12, the frames at 16 (in
    // this machine's byte order).
    if (index.size() < 48 || index[12] == 0) std::abort();
    std::uint32_t frames = 0;
    std::memcpy(&frames, index.data() + 16, sizeof frames);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    std::string log((flags & 2) != 0 ? described_log(input.substr(1), (flags & 1) != 0)
                                     : std::string(input.substr(1)));
    if ((flags & 3) == 1) chain_log(log);
    const bool holds = holds_commits(log);
    const auto taken = frames_sqlite_takes(log);
    if (taken ? holds != (*taken > 0) : holds) std::abort();
    if (!holds) return 0;
    if (!holds_commits(log + std::string(log.rbegin(), log.rend()))) std::abort();
    if (log.size() >= 32 && holds_commits(log.substr(0, 32))) std::abort();
    return 0;
}
