// Facts of SQLite's file formats that Kyv reads for itself: the database
// file's header and the journal ("-wal") header, both big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kyv::db {

// A database file's header: its first 100 bytes, led by the magic text.
inline constexpr std::size_t kDatabaseHeaderBytes = 100;
inline constexpr std::string_view kDatabaseMagic{"SQLite format 3\0", 16};

// The file format's big-endian integers.
inline std::uint32_t read_be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}
inline std::uint32_t read_be32(const unsigned char* p) {
    return (read_be16(p) << 16) | read_be16(p + 2);
}

// The page size a database header names at bytes 16–17 (1 stands for
// 65536); not checked.
inline std::uint32_t named_page_size(const unsigned char* header) {
    const std::uint32_t named = read_be16(header + 16);
    return named == 1 ? 65536 : named;
}

// A journal's header: its magic (the low bit names the checksum byte order),
// then at 8 its page size, at 16 and 20 its salts; each frame's header
// follows it.
inline constexpr std::uint32_t kWalMagic = 0x377f0682;
inline constexpr std::size_t kWalHeaderBytes = 32;
inline constexpr std::size_t kWalFrameHeaderBytes = 24;

}  // namespace kyv::db
