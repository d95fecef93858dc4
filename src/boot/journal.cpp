#include "boot/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "platform/folders.hpp"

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

// Copies the bytes of `from` into a new file `to`, which must not exist yet
// (a link in its place is refused, not followed). False on any failure.
bool copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || !write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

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
    if (copy_into_new_file(db_path, copy))
        outcome = check_copy(copy) ? LoneCopyOutcome::Healthy : LoneCopyOutcome::NotHealthy;
    remove_copy(copy);
    return outcome;
}

bool diagnose_open_failure(const std::filesystem::path& db_path, const platform::EnvReader& env) {
    const auto folder = platform::temp_folder(env) / DIAGNOSIS_FOLDER_NAME;
    return probe_lone_copy(db_path, folder) == LoneCopyOutcome::Healthy;
}

}  // namespace kyv::boot::journal
