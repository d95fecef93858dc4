// Plain system calls rather than std::filesystem: the tools need the errno of
// each failure for its code, rename without replacing, and a tree walk that
// never follows a link (openat with O_NOFOLLOW from the parent's descriptor).
#include "tools/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "tools/tool_error.hpp"
#include "util/product.hpp"

namespace kyv::tools {
namespace {

using platform::UniqueFd;

constexpr std::string_view kInvalidSource = "INVALID_STATE: invalid source path";
constexpr std::string_view kNulInPath = "TOOL_FAILURE: path contains a NUL character";

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// `base` joined with an entry's name, as handed back to the caller.
std::string join_shown(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += text::from_utf8_lossy(name);
    return out;
}

// `base` joined with `name`, byte for byte, as used with the system.
std::string join_raw(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// The path's final name: its last component once trailing "/" and "."
// components are left out; none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> final_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") last = part;
        i = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

// The path without its final name (see final_name), "." when nothing is left
// of a relative path.
std::string parent_of(std::string_view path, std::string_view name) {
    // `name` is a view into `path`: what comes before it is the parent.
    std::string_view parent = path.substr(0, static_cast<std::size_t>(name.data() - path.data()));
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return ".";
    return std::string(parent);
}

// The extension of an entry's name: after the last ".", unless that dot is
// the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool extension_matches(std::string_view name, std::string_view filter) {
    const auto ext = extension_of(name);
    return ext && text::is_valid_utf8(*ext) && ext->size() == filter.size() &&
           text::ascii_iequals(*ext, filter);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> create_all(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first != ENOENT) {
        if (is_folder(path)) return {};
        return fail(io_error_text(first));
    }
    // A parent is missing: create it, then try again.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string_view::npos
                                   ? ""
                                   : std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
    if (parent == path) return fail(io_error_text(first));
    if (auto made = create_all(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int again = errno;
    if (is_folder(path)) return {};
    return fail(io_error_text(again));
}

// Renames without ever replacing the target. File systems without
// RENAME_NOREPLACE get a check first (a target made in between is the
// file system's race, as with any other writer).
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

std::string missing_text(std::string_view path) {
    return fmt::format("NOT_FOUND: cannot delete '{}': path does not exist", path);
}

std::string protected_text(std::string_view path) {
    return fmt::format(
        "PERMISSION_DENIED: cannot delete '{}': it is the root, home or data folder, or holds one",
        path);
}

// The path with links resolved, or the path itself when it cannot be.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), ::free);
    return real ? std::string(real.get()) : path;
}

// Folders that must survive any deletion, each as given and resolved.
std::vector<std::string> protected_folders(const platform::EnvReader& env) {
    std::vector<std::string> out{"/"};
    auto add = [&](const std::optional<std::filesystem::path>& folder) {
        if (!folder) return;
        out.push_back(folder->lexically_normal().string());
        out.push_back(resolved(folder->string()));
    };
    add(platform::absolute_folder_var(env, "HOME"));
    const auto data = platform::app_data_dir(util::BUNDLE_IDENTIFIER, env);
    add(data ? std::optional(*data) : std::nullopt);
    for (auto& p : out) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
    }
    return out;
}

// Whether `location` (absolute, resolved) is one of `folders` or holds one.
bool holds_any(std::string_view location, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        if (folder == location) return true;
        if (location == "/" || (folder.starts_with(location) && folder.size() > location.size() &&
                                folder[location.size()] == '/'))
            return true;
    }
    return false;
}

// The absolute path of an open folder, as the kernel knows it.
std::optional<std::string> path_of(int dir_fd) {
    char buf[PATH_MAX];
    const std::string link = fmt::format("/proc/self/fd/{}", dir_fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Removes everything inside the open folder `dir_fd` (which it takes over);
// 0 or the errno of the first failure.
int remove_contents(int dir_fd) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
    if (!dir) {
        const int err = errno;
        ::close(dir_fd);
        return err;
    }
    const int fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) return errno;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            const int sub =
                ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                if (const int err = remove_contents(sub); err != 0) return err;
                if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return errno;
                continue;
            }
            // Not a folder (any more): a link or a file, removed as itself.
            if (errno != ENOTDIR && errno != ELOOP) return errno;
        }
        if (::unlinkat(fd, e->d_name, 0) != 0) return errno;
    }
}

}  // namespace

bool fs_exists(std::string path) {
    if (has_nul(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> fs_list_dir(std::string path,
                                             std::optional<std::string> extension_filter) {
    if (has_nul(path)) return fail(std::string(kNulInPath));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return fail(io_error_text(errno));
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return fail(io_error_text(errno));
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (extension_filter && !extension_matches(name, *extension_filter)) continue;
        out.push_back(join_shown(path, name));
    }
}

Result<std::vector<std::string>> fs_move_files(std::vector<std::string> paths,
                                               std::string dest_dir) {
    if (has_nul(dest_dir)) return fail(std::string(kNulInPath));
    if (auto made = create_all(dest_dir); !made) return fail(made.error());
    std::vector<std::string> moved;
    for (const auto& source : paths) {
        if (has_nul(source)) return fail(std::string(kNulInPath));
        const auto name = final_name(source);
        if (!name) return fail(std::string(kInvalidSource));
        // The source up to its final name: "dir/." and "dir/" move "dir".
        const std::string from(
            source.data(), static_cast<std::size_t>(name->data() - source.data()) + name->size());
        if (const int err = rename_no_replace(from, join_raw(dest_dir, *name)); err != 0)
            return fail(io_error_text(err));
        moved.push_back(join_shown(dest_dir, *name));
    }
    return moved;
}

Result<void> fs_delete_path(std::string path) {
    return delete_path(path, platform::process_env);
}

Result<void> delete_path(const std::string& path, const platform::EnvReader& env) {
    struct stat st {};
    if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return fail(missing_text(path));

    // The entry to remove, as (its folder, its name): the path's own final
    // name, or for ".", ".." and the like the folder they lead to.
    std::string parent;
    std::string name;
    if (const auto last = final_name(path)) {
        parent = parent_of(path, *last);
        name = std::string(*last);
    } else {
        const std::string real = resolved(path);
        const std::size_t slash = real.rfind('/');
        if (real == "/" || slash == std::string::npos) return fail(protected_text(path));
        parent = slash == 0 ? "/" : real.substr(0, slash);
        name = real.substr(slash + 1);
    }

    const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return fail(io_error_text(errno));
    // Judge the folder actually opened, whatever links led to it.
    const auto parent_real = path_of(parent_fd.get());
    if (!parent_real) return fail(protected_text(path));
    const std::string location = join_raw(*parent_real, name);
    if (holds_any(location, protected_folders(env))) return fail(protected_text(path));

    struct stat own {};
    if (::fstatat(parent_fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(io_error_text(errno));
    if (S_ISDIR(own.st_mode)) {
        const int dir = ::openat(parent_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return fail(io_error_text(errno));
        if (const int err = remove_contents(dir); err != 0) return fail(io_error_text(err));
        if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
            return fail(io_error_text(errno));
        return {};
    }
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) return fail(io_error_text(errno));
    return {};
}

Result<void> fs_create_folder(std::string path) {
    if (has_nul(path)) return fail(std::string(kNulInPath));
    return create_all(path);
}

}  // namespace kyv::tools
