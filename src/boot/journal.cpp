#include "boot/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/database_file.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "util/os_error.hpp"

namespace kyv::boot::journal {
namespace {

// `path` with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.native() + std::string(suffix));
}

bool info_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Removes the copy and the side files SQLite may have made beside it; a
// missing file is fine and other failures are ignored.
void remove_copy(const std::filesystem::path& copy) {
    for (std::string_view suffix : {"", "-wal", "-shm"})
        ::unlink(with_suffix(copy, suffix).c_str());
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the database file `from` into a new file `to`, which must not exist
// yet (a link in its place is refused, not followed). False on any failure.
// The file is read through SQLite (db::read_database_file): this process's
// connections may hold locks on it, which a descriptor of our own would drop
// when closed.
bool copy_database_into_new_file(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    bool ok = db::read_database_file(from, [out](std::string_view chunk) {
                  return write_all(out, chunk.data(), chunk.size());
              }).has_value();
    if (::close(out) != 0) ok = false;
    return ok;
}

// Reads up to `size` bytes; fewer only at the end of the file. -1 on an error.
ssize_t read_full(int fd, unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::uint32_t big_endian_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint32_t little_endian_u32(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// The write-ahead log's running checksum over `size` bytes (a multiple of
// 8), read as 32-bit words in the byte order the log's magic names.
struct WalChecksum {
    bool big_endian = true;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;

    void add(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const auto word = big_endian ? big_endian_u32 : little_endian_u32;
            s1 += word(data + i) + s2;
            s2 += word(data + i + 4) + s1;
        }
    }
    bool matches(const unsigned char* stored) const {
        return s1 == big_endian_u32(stored) && s2 == big_endian_u32(stored + 4);
    }
};

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit names the checksum byte order
constexpr std::uint32_t kWalVersion = 3007000;
constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;

std::string os_reason(const std::filesystem::path& path, int error) {
    return fmt::format("{}: {}", platform::path_text(path), util::os_error_text(error));
}

}  // namespace

std::optional<std::string> unusable_file(const std::filesystem::path& db_path) {
    const std::filesystem::path folder =
        db_path.has_parent_path() ? db_path.parent_path() : std::filesystem::path(".");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return os_reason(folder, errno);
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
        const auto path = with_suffix(db_path, suffix);
        // Asked of the file's type and modes, never by opening it: closing a
        // descriptor of a file drops every lock this process holds on it, and
        // its connections may hold some.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // a missing file is one SQLite creates
            return os_reason(path, errno);
        }
        if (S_ISDIR(st.st_mode)) return os_reason(path, EISDIR);
        if (S_ISSOCK(st.st_mode)) return os_reason(path, ENXIO);
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
            return os_reason(path, errno);
    }
    return std::nullopt;
}

bool wal_holds_commits(const std::filesystem::path& wal_path) {
    const int fd = ::open(wal_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    const auto answer = [fd](bool holds) {
        ::close(fd);
        return holds;
    };
    std::array<unsigned char, kWalHeaderBytes> header{};
    const ssize_t got = read_full(fd, header.data(), header.size());
    if (got < 0) return answer(true);
    if (static_cast<std::size_t>(got) < header.size()) return answer(false);
    const std::uint32_t magic = big_endian_u32(header.data());
    const std::uint32_t page_size = big_endian_u32(header.data() + 8);
    if ((magic & ~1U) != kWalMagic || big_endian_u32(header.data() + 4) != kWalVersion ||
        page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
        return answer(false);
    WalChecksum sum{.big_endian = (magic & 1U) != 0};
    sum.add(header.data(), 24);
    if (!sum.matches(header.data() + 24)) return answer(false);

    std::vector<unsigned char> frame(kFrameHeaderBytes + page_size);
    for (;;) {
        const ssize_t n = read_full(fd, frame.data(), frame.size());
        if (n < 0) return answer(true);
        if (static_cast<std::size_t>(n) < frame.size()) return answer(false);
        // A frame from before the log was reset (other salts), a torn one or
        // one that was never written ends what SQLite would replay.
        if (big_endian_u32(frame.data()) == 0 ||
            std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0)
            return answer(false);
        sum.add(frame.data(), 8);
        sum.add(frame.data() + kFrameHeaderBytes, page_size);
        if (!sum.matches(frame.data() + 16)) return answer(false);
        if (big_endian_u32(frame.data() + 4) != 0) return answer(true);  // a commit frame
    }
}

bool side_files_exist(const std::filesystem::path& db_path) {
    return info_readable(with_suffix(db_path, "-wal")) ||
           info_readable(with_suffix(db_path, "-shm"));
}

bool check_copy(const std::filesystem::path& path) {
    auto conn = db::Connection::open(path);
    if (!conn) return false;
    const auto verdict = [&]() -> Result<std::string> {
        TRY(conn->query_one("SELECT COUNT(*) FROM sqlite_master",
                            [](const db::Row& row) { return row.checked_int64(0); }));
        return conn->query_one("PRAGMA integrity_check",
                               [](const db::Row& row) { return row.checked_text(0); });
    }();
    // The copy is removed next: its connection must not stay idle on it.
    conn->close();
    return verdict && *verdict == "ok";
}

LoneCopyOutcome probe_lone_copy(const std::filesystem::path& db_path,
                                const std::filesystem::path& folder) {
    if (!side_files_exist(db_path)) return LoneCopyOutcome::NotHealthy;
    if (folder.has_parent_path() && !platform::create_folders(folder.parent_path()))
        return LoneCopyOutcome::Inconclusive;
    if (!platform::ensure_private_folder(folder)) return LoneCopyOutcome::Inconclusive;

    const std::filesystem::path copy = folder / fmt::format("db-alone-{}.sqlite", ::getpid());
    // A copy left by an earlier process with the same id is replaced, and so
    // are its side files, which SQLite would otherwise read with the copy.
    remove_copy(copy);
    LoneCopyOutcome outcome = LoneCopyOutcome::Inconclusive;
    if (copy_database_into_new_file(db_path, copy))
        outcome = check_copy(copy) ? LoneCopyOutcome::Healthy : LoneCopyOutcome::NotHealthy;
    remove_copy(copy);
    return outcome;
}

bool diagnose_open_failure(const std::filesystem::path& db_path, const platform::EnvReader& env) {
    if (wal_holds_commits(with_suffix(db_path, "-wal"))) return false;
    const auto folder = platform::temp_folder(env) / kDiagnosisFolderName;
    return probe_lone_copy(db_path, folder) == LoneCopyOutcome::Healthy;
}

}  // namespace kyv::boot::journal
