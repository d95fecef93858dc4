#include "boot/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/database_file.hpp"
#include "db/journal_file.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "util/os_error.hpp"

namespace kyv::boot::journal {
namespace {

bool info_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Removes the copy and the side files SQLite may have made beside it; a
// missing file is fine and other failures are ignored.
void remove_copy(const std::filesystem::path& copy) {
    for (std::string_view suffix : {"", "-wal", "-shm"})
        ::unlink(platform::with_suffix(copy, suffix).c_str());
}

// Copies the database file `from` into a new file `to`, which must not exist
// yet (a link in its place is refused, not followed). False on any failure.
bool copy_database_into_new_file(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    return db::copy_database_file(from, to, false).has_value();
}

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
        const auto path = platform::with_suffix(db_path, suffix);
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
    const auto journal = db::read_journal(wal_path);
    if (!journal) return true;
    return *journal && (*journal)->commits > 0;
}

bool side_files_exist(const std::filesystem::path& db_path) {
    return info_readable(platform::with_suffix(db_path, "-wal")) ||
           info_readable(platform::with_suffix(db_path, "-shm"));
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
    if (wal_holds_commits(platform::with_suffix(db_path, "-wal"))) return false;
    const auto folder = platform::temp_folder(env) / kDiagnosisFolderName;
    return probe_lone_copy(db_path, folder) == LoneCopyOutcome::Healthy;
}

}  // namespace kyv::boot::journal
