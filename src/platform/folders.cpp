/*
 * Creates folders and judges whether an existing one, or the disk under it, can be used. Both
 * creators call mkdir first and look at what is there afterwards, so a folder made by another
 * process in between does no harm.
 */
#include "platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

constexpr mode_t kPrivateMode = 0700;

std::string folder_error(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("could not use the folder {}: {}", path_text(path), why);
}

}  // namespace

Result<void> create_folders(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    // For "/a/b" the prefixes tried are "/", "/a" and "/a/b".
    for (const std::filesystem::path& part : path) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), kPrivateMode) == 0) continue;
        const int error = errno;
        struct stat st {};
        // stat follows links, so a link to a folder passes. Anything else in the way is reported
        // as ENOTDIR, which says more than "exists".
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(folder_error(prefix, util::os_error_text(error == EEXIST ? ENOTDIR : error)));
    }
    return {};
}

Result<void> ensure_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST)
        return fail(folder_error(path, util::os_error_text(errno)));
    // Examine what is there now through a descriptor that refuses links.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // The errno for a refused link differs between systems, so the link is looked up to name
        // the cause.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(folder_error(path, "it is a link"));
        return fail(folder_error(path, util::os_error_text(error)));
    }
    struct stat st {};
    const int stat_result = ::fstat(fd, &st);
    const int stat_error = errno;
    ::close(fd);
    if (stat_result != 0) return fail(folder_error(path, util::os_error_text(stat_error)));
    if (st.st_uid != ::geteuid()) return fail(folder_error(path, "it belongs to another user"));
    // 0700 passes; 0750 leaves 050 under the mask and is refused.
    if ((st.st_mode & 077) != 0) return fail(folder_error(path, "other users have access to it"));
    return {};
}

bool disk_nearly_full(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0 || st.f_frsize == 0) return false;
    // The limit is rounded up to whole blocks: 256 at 4096 bytes each, so 255 free blocks count as
    // nearly full. Rounded down, a block size above 1 MiB would give 0, and no disk would ever be
    // below it.
    return st.f_bavail < (kNearlyFullBytes + st.f_frsize - 1) / st.f_frsize;
}

}  // namespace kyv::platform
