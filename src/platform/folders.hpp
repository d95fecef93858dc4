// Creating the folders Kyv keeps its files in. Folders it creates are 0700:
// they hold the log, the database and secrets of one user.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace kyv::platform {

// Creates `path` with every missing parent, each new folder with mode 0700.
// A folder that exists already (or a link to one) counts as success.
Result<void> create_folders(const std::filesystem::path& path);

// Makes `path`, whose parent is a shared folder such as /tmp, a folder only
// this user can use: created 0700 when missing; when it exists it must be a
// real folder (not a link), owned by this user, with no group or other
// permission bits. Anything else is refused, so that another user cannot
// plant the folder we then write into.
Result<void> ensure_private_folder(const std::filesystem::path& path);

// Free space below which a disk counts as full: less than a database page
// cache's worth of room is no room to run in.
inline constexpr std::uint64_t kNearlyFullBytes = 1024 * 1024;

// Whether the file system that holds `path` has less than kNearlyFullBytes
// free for this user; false when it cannot be asked.
bool disk_nearly_full(const std::filesystem::path& path);

}  // namespace kyv::platform
