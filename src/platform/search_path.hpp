// Looking for an executable file by name in a list of folders, and reading the
// folders of a PATH value. Only absolute PATH entries count: an empty or
// relative entry would make the result depend on the current folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The absolute directories of a PATH value (entries separated by ":"), in
// order; empty and relative entries are dropped.
std::vector<std::filesystem::path> path_directories(std::string_view path_value);

// The first `folder / file_name` that is an existing regular file (links
// followed; a folder of that name does not count), in folder order.
std::optional<std::filesystem::path> find_file_in(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view file_name);

}  // namespace kyv::platform
