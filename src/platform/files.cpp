/*
 * Reads, writes, removes and locks files with plain system calls, so that links can be refused and
 * errno kept for the error text. Both readers go through read_all and both writers through
 * write_all. An atomic write fills a temp file named by temp_name_for and renames it into place;
 * remove_stale_temporaries later recognises such names with is_temp_name and deletes through
 * remove_own_file. Errno is copied before a clean-up call such as close can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/id.hpp"
#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

// The temp file write_file_atomically writes `file` through.
std::string temp_name_for(std::string_view file) {
    // The id gives each write a temp file of its own: "a.db" goes through ".a.db.", the 32 digits,
    // then ".tmp". is_temp_name has to change together with this pattern.
    return fmt::format(".{}.{}.tmp", file, util::new_id());
}

// Whether `name` is one temp_name_for made: ".", a name, ".", 32 lower-case
// hex digits, ".tmp"; or a side file SQLite made for a database of such a
// name.
bool is_temp_name(std::string_view name) {
    // A side file is judged by its database's name: the "-wal" of ".a.db.{id}.tmp" is cut off and
    // the rest checked.
    for (const std::string_view side : {"-wal", "-shm", "-journal"})
        if (name.ends_with(side)) name.remove_suffix(side.size());
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kIdDigits = 32;
    if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    // The shortest name accepted has 35 characters left here: a dot, one character, a dot and 32
    // digits. The check also keeps the subtractions below from going under zero.
    if (name.size() < 1 + 1 + 1 + kIdDigits) return false;
    const std::string_view id = name.substr(name.size() - kIdDigits);
    const bool hex = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    return hex && name[name.size() - kIdDigits - 1] == '.';
}

std::string write_error(const std::filesystem::path& path, std::string_view step, int error) {
    return fmt::format("could not write {} ({}): {}", path_text(path), step,
                       util::os_error_text(error));
}

// The content, or the errno of the failure.
std::expected<std::string, int> read_all(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a short write only the rest is offered again: 60 of 100 bytes written leaves the
        // last 40.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto content = read_all(path);
    if (!content) return fail(util::os_error_text(content.error()));
    return std::move(*content);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    auto content = read_all(path);
    if (content) return std::optional<std::string>(std::move(*content));
    // Only ENOENT counts as missing. A path that runs through a regular file gives ENOTDIR and
    // stays an error.
    if (content.error() == ENOENT) return std::optional<std::string>();
    return fail(util::os_error_text(content.error()));
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode, Durability durability) {
    // The temp file must stand in the target's own folder, because rename does not work across
    // file systems. A bare file name has no parent, so "." stands in.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const std::filesystem::path temp = folder / temp_name_for(path.filename().string());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(write_error(path, "create", errno));
    // Takes errno first, since close and unlink may overwrite it, then drops the temp file. Usable
    // only while fd is open.
    auto abandon = [&](std::string_view step) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(write_error(path, step, error));
    };
    // The umask may have narrowed `mode` at creation; a wider mode is never asked for here.
    if (::fchmod(fd, mode) != 0) return abandon("chmod");
    if (!write_all(fd, content)) return abandon("write");
    // The content is flushed before the rename; otherwise a power cut could leave the new name on
    // a file whose content never reached the disk.
    if (durability != Durability::ForThisRunOnly && ::fsync(fd) != 0) return abandon("fsync");
    // The descriptor must not be closed again after a failed close, so this branch cleans up
    // without abandon.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(write_error(path, "close", error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(write_error(path, "rename", error));
    }
    // The rename itself is on disk once the folder is.
    if (durability == Durability::Durable) (void)flush_folder(folder);
    return {};
}

std::vector<std::string> remove_stale_temporaries(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    // The error_code forms end the loop on a folder that cannot be read, where a range-for could
    // throw.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_temp_name(name) && remove_own_file(folder, it->path())) removed.push_back(name);
    }
    return removed;
}

Result<void> flush_folder(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(write_error(folder, "open", errno));
    const bool flushed = ::fsync(dir) == 0;
    const int error = errno;
    ::close(dir);
    if (!flushed) return fail(write_error(folder, "fsync", error));
    return {};
}

Result<void> remove_own_file(const std::filesystem::path& folder,
                             const std::filesystem::path& file) {
    // Normalising "/tmp/kyv/" keeps the final slash, which leaves an empty file name; taking the
    // parent gives "/tmp/kyv", the form a file's parent_path has.
    auto without_trailing_separator = [](std::filesystem::path p) {
        p = p.lexically_normal();
        return p.has_filename() ? p : p.parent_path();
    };
    const std::filesystem::path own = without_trailing_separator(folder);
    // Dots are resolved in the text before the comparison: "/tmp/kyv/../x" becomes "/tmp/x", whose
    // parent is not "/tmp/kyv", so it is refused.
    const std::filesystem::path target = file.lexically_normal();
    const std::filesystem::path name = target.filename();
    if (own.empty() || name.empty() || name == "." || name == ".." || target.parent_path() != own)
        return fail(fmt::format("{} is not in {}", path_text(file), path_text(folder)));

    // The file is checked and removed relative to this descriptor, so both steps act in the same
    // folder even if its path is renamed or replaced meanwhile.
    const UniqueFd dir(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(fmt::format("{}: {}", path_text(own), util::os_error_text(errno)));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid())
        return fail(fmt::format("{} is not a folder of this user", path_text(own)));
    // Looks at the entry itself: a link is seen as a link and fails the regular-file test below.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(fmt::format("{}: {}", path_text(file), util::os_error_text(errno)));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(fmt::format("{} is not a regular file of this user", path_text(file)));
    // Should the name be swapped for a link after the check, unlinkat removes
    // the link itself, never what it points to.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
        return fail(fmt::format("{}: {}", path_text(file), util::os_error_text(errno)));
    return {};
}

Result<void> write_file_no_follow(const std::filesystem::path& path, std::string_view content,
                                  IfExists if_exists, mode_t mode) {
    const bool exclusive = if_exists == IfExists::Fail;
    // O_NONBLOCK: opening a FIFO planted at the path must not wait for a reader.
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return fail(write_error(path, "create", errno));
    auto abandon = [&](std::string_view step, int error) {
        ::close(fd);
        // Only an exclusive create proves that the file is this call's own; in Replace mode it may
        // have been there before, so it is left.
        if (exclusive) ::unlink(path.c_str());
        return fail(write_error(path, step, error));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return abandon("stat", errno);
    if (!S_ISREG(info.st_mode)) return abandon("create", EINVAL);
    // Emptied only now, not with O_TRUNC at open, so that the type check comes first. A file
    // created exclusively is empty already.
    if (!exclusive && ::ftruncate(fd, 0) != 0) return abandon("truncate", errno);
    if (!write_all(fd, content)) return abandon("write", errno);
    if (::close(fd) != 0) {
        const int error = errno;
        if (exclusive) ::unlink(path.c_str());
        return fail(write_error(path, "close", error));
    }
    return {};
}

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(
            fmt::format("could not open {}: {}", path_text(path), util::os_error_text(errno)));
    // From here the object owns the descriptor, and the returns below that give no lock close it.
    FileLock lock(fd);
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return std::optional<FileLock>(std::move(lock));
    // Another holder is an ordinary answer, not an error: the caller gets an empty optional.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(fmt::format("could not lock {}: {}", path_text(path), util::os_error_text(errno)));
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is given up before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // There is no separate unlock: the kernel drops a flock when the last descriptor of that open
    // file is closed.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kyv::platform
