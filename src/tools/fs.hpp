// The file-system tools: test whether a path exists, list a folder, move
// files into a folder, delete a file or a folder tree, create a folder. Paths
// are used as the caller passes them (relative ones against the working
// folder); paths handed back are the given path joined with an entry's name
// ("/" inserted unless the path already ends in one; a name that is not UTF-8
// gets U+FFFD in place of its bad bytes). Every failure is a tool error text
// (tools/tool_error.hpp).
//
// What these tools never do, whatever they are asked:
//  - a move never replaces an existing target (renameat2 RENAME_NOREPLACE);
//  - a deletion never follows a link: a link is removed as a link, and the
//    tree walk opens each folder with O_NOFOLLOW relative to its parent, so a
//    folder swapped for a link during the walk is not entered; it keeps a
//    bounded number of folders open at any depth;
//  - a move or a deletion touches neither "/", the home folder, Kyv's data
//    folder, the folder of its keys, nor any folder that holds one of them,
//    nor anything inside the data folder or the key folder (the image
//    artifacts' folder inside the key folder excepted): "PERMISSION_DENIED:
//    cannot {move|delete} '{path}': {why}". The entry is judged where it
//    really is: its folder resolved through links and "..", its own name
//    not followed (a link elsewhere that leads into the data folder goes as
//    a link);
//  - a path holding a NUL character is never cut short (check_tool_path).
// Each tool stops at its first failure; nothing done before it is undone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::tools {

// Whether the path's metadata can be read, links followed: a broken link, a
// refused access or an invalid name all give false.
bool fs_exists(std::string path);

// Full paths of the folder's entries in the order the system lists them. With
// a filter, only entries whose extension (after the last ".", not a leading
// one) equals the filter with ASCII letters folded; the filter is taken as
// is (".txt" matches nothing, "" matches names ending in ".").
Result<std::vector<std::string>> fs_list_dir(std::string path,
                                             std::optional<std::string> extension_filter);

// Creates `dest_dir` with its parents, then renames each source into it under
// its final name, in order; answers the new paths. A source without a final
// name ("", "/", "x/..") fails with "INVALID_STATE: invalid source path"; an
// existing target with "INVALID_STATE: File exists (os error 17)".
Result<std::vector<std::string>> fs_move_files(std::vector<std::string> paths,
                                               std::string dest_dir);

// fs_move_files with the guarded folders read through `env`.
Result<std::vector<std::string>> move_files(const std::vector<std::string>& paths,
                                            const std::string& dest_dir,
                                            const platform::EnvReader& env);

// Deletes a file, a link, or a folder with everything in it. A path whose
// metadata cannot be read fails with
// "NOT_FOUND: cannot delete '<path>': path does not exist".
Result<void> fs_delete_path(std::string path);

// fs_delete_path with the guarded folders read through `env`.
Result<void> delete_path(const std::string& path, const platform::EnvReader& env);

// Creates the folder and every missing parent, outermost first; an existing
// folder, and the empty path, are success.
Result<void> fs_create_folder(std::string path);

}  // namespace kyv::tools
