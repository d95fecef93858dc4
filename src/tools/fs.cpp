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

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "tools/tool_error.hpp"
#include "util/product.hpp"

namespace kyv::tools {
namespace {

using platform::UniqueFd;

constexpr std::string_view kInvalidSource = "INVALID_STATE: invalid source path";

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

// Renames the entry `name` of the open folder `from_dir` to `to` without ever
// replacing the target. File systems without RENAME_NOREPLACE get a check
// first (a target made in between is the file system's race, as with any
// other writer).
int rename_no_replace(int from_dir, const std::string& name, const std::string& to) {
    if (::renameat2(from_dir, name.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::renameat(from_dir, name.c_str(), AT_FDCWD, to.c_str()) == 0) return 0;
    return errno;
}

std::string missing_text(std::string_view path) {
    return fmt::format("NOT_FOUND: cannot delete '{}': path does not exist", path);
}

constexpr std::string_view kHoldsAProtectedFolder =
    "it is the root, home or data folder, or holds one";
constexpr std::string_view kHoldsTheKeyFolder = "it is the folder of Kyv's keys, or holds it";
constexpr std::string_view kInsideTheDataFolder = "it lies inside Kyv's data folder";
constexpr std::string_view kInsideTheKeyFolder = "it lies inside the folder of Kyv's keys";

// "PERMISSION_DENIED: cannot {verb} '{path}': {why}".
std::string guarded_text(std::string_view verb, std::string_view path, std::string_view why) {
    return fmt::format("PERMISSION_DENIED: cannot {} '{}': {}", verb, path, why);
}

// The path with links resolved, or the path itself when it cannot be.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), ::free);
    return real ? std::string(real.get()) : path;
}

// A folder as given (made absolute) and resolved, without a final "/".
std::vector<std::string> forms_of(const std::optional<std::filesystem::path>& folder) {
    std::vector<std::string> out;
    if (!folder) return out;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*folder, ec);
    out.push_back((ec ? *folder : absolute).lexically_normal().string());
    out.push_back(resolved(folder->string()));
    for (auto& p : out) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
    }
    return out;
}

// Whether `path` is `folder` or lies inside it (both absolute, resolved).
bool within(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.starts_with('/');
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// What the tools never move or delete: "/", the home folder, Kyv's data
// folder and the folder of its keys, and every folder that holds one of
// them; and whatever lies inside the data folder or the key folder, except
// inside the image artifacts' folder when it lies in the key folder (the
// operator's own images).
struct GuardedFolders {
    std::vector<std::string> holding;  // "/", home and data folder
    std::vector<std::string> data;
    std::vector<std::string> keys;
    std::vector<std::string> artifacts;  // only when it lies in the key folder

    explicit GuardedFolders(const platform::EnvReader& env) {
        holding = forms_of(platform::absolute_folder_var(env, "HOME"));
        holding.push_back("/");
        const auto data_dir = platform::app_data_dir(util::BUNDLE_IDENTIFIER, env);
        data = forms_of(data_dir ? std::optional(*data_dir) : std::nullopt);
        holding.insert(holding.end(), data.begin(), data.end());
        const auto key_dir = platform::key_folder(env);
        keys = forms_of(key_dir ? std::optional(*key_dir) : std::nullopt);
        for (auto& form : forms_of(platform::artifacts_folder(env))) {
            for (const auto& key : keys) {
                if (form != key && within(form, key)) artifacts.push_back(form);
            }
        }
    }

    // Why the entry at `location` (its folder resolved, its own name not
    // followed) may not go; none when it may.
    std::optional<std::string_view> refusal(std::string_view location) const {
        auto any = [](const std::vector<std::string>& forms, auto&& test) {
            return std::any_of(forms.begin(), forms.end(), test);
        };
        if (any(holding, [&](const std::string& f) { return within(f, location); }))
            return kHoldsAProtectedFolder;
        if (any(keys, [&](const std::string& f) { return within(f, location); }))
            return kHoldsTheKeyFolder;
        if (any(data, [&](const std::string& f) { return within(location, f); }))
            return kInsideTheDataFolder;
        if (any(keys, [&](const std::string& f) { return within(location, f); }) &&
            !any(artifacts, [&](const std::string& f) { return within(location, f); }))
            return kInsideTheKeyFolder;
        return std::nullopt;
    }
};

// The absolute path of an open folder, as the kernel knows it.
std::optional<std::string> path_of(int dir_fd) {
    char buf[PATH_MAX];
    const std::string link = fmt::format("/proc/self/fd/{}", dir_fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// An entry to move or delete: its folder, opened (links on the way
// followed), and its own name in it, which is not followed.
struct Entry {
    UniqueFd folder;
    std::string name;
    std::string location;  // the folder's real path joined with the name
};

// Opens the folder of the entry `name` in `parent`. Fails with the errno of
// the open, or 0 when the folder's real path cannot be told (it cannot be
// judged, so it is not touched).
Result<Entry, int> open_entry(const std::string& parent, std::string name) {
    UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(errno);
    const auto real = path_of(folder.get());
    if (!real) return std::unexpected(0);
    std::string location = join_raw(*real, name);
    return Entry{std::move(folder), std::move(name), std::move(location)};
}

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// One folder on the way down a tree being removed: its name in its parent,
// its identity, and its listing while it is among the deepest open ones.
struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    DirStream dir{nullptr, ::closedir};
};

// How many folders of the way down keep their listing open.
constexpr std::size_t kOpenLevels = 16;

// A level for the open folder `fd` (which it takes over); 0 or the errno.
int open_level(int fd, std::string name, Level& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    out = Level{std::move(name), st.st_dev, st.st_ino, DirStream(dir, ::closedir)};
    return 0;
}

// Removes everything inside the open folder `dir_fd` (which it takes over),
// depth first, with at most kOpenLevels + 2 descriptors open at any depth.
// A folder whose listing was closed is opened again through ".." of its
// child when the walk comes back to it, checked to be the folder it left (a
// tree moved away meanwhile ends the walk with ENOENT), and listed from its
// start: what was removed is gone. 0 or the errno of the first failure.
int remove_contents(int dir_fd) {
    std::vector<Level> levels(1);
    if (const int err = open_level(dir_fd, {}, levels.front()); err != 0) return err;
    for (;;) {
        const int fd = ::dirfd(levels.back().dir.get());
        errno = 0;
        const dirent* e = ::readdir(levels.back().dir.get());
        if (e == nullptr) {
            if (errno != 0) return errno;
            if (levels.size() == 1) return 0;
            // This folder is empty now: back up, and remove it from there.
            Level& parent = levels[levels.size() - 2];
            if (!parent.dir) {
                const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) return errno;
                Level again;
                if (const int err = open_level(up, std::move(parent.name), again); err != 0)
                    return err;
                if (again.dev != parent.dev || again.ino != parent.ino) return ENOENT;
                parent = std::move(again);
            }
            const std::string name = std::move(levels.back().name);
            levels.pop_back();
            if (::unlinkat(::dirfd(levels.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0)
                return errno;
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            const int sub =
                ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                Level down;
                if (const int err = open_level(sub, std::string(name), down); err != 0) return err;
                levels.push_back(std::move(down));
                if (levels.size() > kOpenLevels)
                    levels[levels.size() - 1 - kOpenLevels].dir.reset();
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
    if (!platform::check_path_text(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> fs_list_dir(std::string path,
                                             std::optional<std::string> extension_filter) {
    TRY(check_tool_path(path));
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
    return move_files(paths, dest_dir, platform::process_env);
}

Result<std::vector<std::string>> move_files(const std::vector<std::string>& paths,
                                            const std::string& dest_dir,
                                            const platform::EnvReader& env) {
    // Every path is checked before the folder is made.
    TRY(check_tool_path(dest_dir));
    for (const auto& source : paths) TRY(check_tool_path(source));
    if (auto made = create_all(dest_dir); !made) return fail(made.error());
    const GuardedFolders guarded(env);
    std::vector<std::string> moved;
    for (const auto& source : paths) {
        const auto name = final_name(source);
        if (!name) return fail(std::string(kInvalidSource));
        // The source up to its final name: "dir/." and "dir/" move "dir".
        auto entry = open_entry(parent_of(source, *name), std::string(*name));
        if (!entry && entry.error() == 0)
            return fail(guarded_text("move", source, kHoldsAProtectedFolder));
        if (!entry) return fail(io_error_text(entry.error()));
        if (const auto why = guarded.refusal(entry->location))
            return fail(guarded_text("move", source, *why));
        if (const int err =
                rename_no_replace(entry->folder.get(), entry->name, join_raw(dest_dir, *name));
            err != 0)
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
    // A path the system would read only in part does not exist as given.
    if (!platform::check_path_text(path) || ::stat(path.c_str(), &st) != 0)
        return fail(missing_text(path));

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
        if (real == "/" || slash == std::string::npos)
            return fail(guarded_text("delete", path, kHoldsAProtectedFolder));
        parent = slash == 0 ? "/" : real.substr(0, slash);
        name = real.substr(slash + 1);
    }

    // Judge the folder actually opened, whatever links led to it.
    auto entry = open_entry(parent, std::move(name));
    if (!entry && entry.error() == 0)
        return fail(guarded_text("delete", path, kHoldsAProtectedFolder));
    if (!entry) return fail(io_error_text(entry.error()));
    if (const auto why = GuardedFolders(env).refusal(entry->location))
        return fail(guarded_text("delete", path, *why));
    const int parent_fd = entry->folder.get();
    name = std::move(entry->name);

    struct stat own {};
    if (::fstatat(parent_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(io_error_text(errno));
    if (S_ISDIR(own.st_mode)) {
        const int dir =
            ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return fail(io_error_text(errno));
        if (const int err = remove_contents(dir); err != 0) return fail(io_error_text(err));
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
            return fail(io_error_text(errno));
        return {};
    }
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return fail(io_error_text(errno));
    return {};
}

Result<void> fs_create_folder(std::string path) {
    TRY(check_tool_path(path));
    return create_all(path);
}

}  // namespace kyv::tools
