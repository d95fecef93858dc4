// The start-up diagnosis's reader of the database's write-ahead log
// (wal_holds_commits), which reads a binary file left on disk: the input is
// a byte of flags, then the log's bytes, written to a file and read back.
// With flag 1 the log is first made to chain as SQLite writes it (the
// header's checksum, and each whole frame's salts and checksum, computed
// anew), so that the frames' own fields are what is fuzzed. A log that holds
// a commit still holds one with more bytes after it, and a log cut back to
// its header holds none.
//
// Inputs of up to 140000 bytes: frames of the largest page, 64 KiB.
// libFuzzer: -max_len=140000
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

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

bool holds_commits(const std::string& log) {
    const auto path = fuzz::private_folder() / "db.sqlite-wal";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(log.data(), static_cast<std::streamsize>(log.size()));
    return boot::journal::wal_holds_commits(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    std::string log(input.substr(1));
    if ((fuzz::first_byte(input) & 1) != 0) chain_log(log);
    if (!holds_commits(log)) return 0;
    if (!holds_commits(log + std::string(log.rbegin(), log.rend()))) std::abort();
    if (log.size() >= 32 && holds_commits(log.substr(0, 32))) std::abort();
    return 0;
}
