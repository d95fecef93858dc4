// Facts of SQLite's file formats that Kyv reads for itself: the database
// file's header and the journal ("-wal") header, both big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <iterator>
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

// A b-tree page's type, its first byte (after the file's header on page 1).
inline constexpr unsigned char kTableLeafPage = 0x0D;

// The varint at `at` (which moves past it), or none when it runs past `end`.
inline std::optional<std::uint64_t> page_varint(const unsigned char*& at,
                                                const unsigned char* end) {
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

// The bytes a value of a record's serial type `type` takes; none for the
// two reserved.
inline std::optional<std::uint64_t> value_bytes(std::uint64_t type) {
    constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < std::size(kFixed)) return kFixed[type];
    if (type < 12) return std::nullopt;
    return (type - 12) / 2;
}

inline bool is_text(std::uint64_t type) {
    return type >= 13 && type % 2 == 1;
}
inline bool is_integer(std::uint64_t type) {
    return (type >= 1 && type <= 6) || type == 8 || type == 9;
}

}  // namespace kyv::db
