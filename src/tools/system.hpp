// What the process tools and the application launcher know about programs:
// how a process name matches a query, and how a friendly name ("visual
// studio code") becomes an executable path. The finder's tables are data: a
// friendly name to an executable file name, and for some executables their
// usual install folders under the roots ProgramFiles, ProgramFiles(x86) and
// LOCALAPPDATA, read from the environment at each call (a root that is unset,
// empty, not UTF-8 or not absolute is skipped). There is no application
// registry on this system, so that lookup finds nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace kyv::tools::system {

// The launcher's environment roots; "" when unusable.
struct Roots {
    std::string program_files;
    std::string program_files_x86;
    std::string local_app_data;
};
Roots read_roots(const platform::EnvReader& env);

// Whether a process name matches the query: both Unicode lower-cased, the
// name equals the query or the query followed by ".exe", ".com" or ".bat".
bool process_name_matches(std::string_view process_name, std::string_view query);

// The executable of a friendly name (already trimmed and lower-cased).
std::optional<std::string_view> known_executable(std::string_view name);

// The registered path of an executable; none, as this system keeps no
// application registry.
std::optional<std::string> app_paths_lookup(std::string_view executable);

// The first usual install path of `executable` (matched with its case) that
// exists; for slack.exe and Discord.exe the newest "app-*" folder (by byte
// order of the names) under LOCALAPPDATA.
std::optional<std::string> known_folder_search(const Roots& roots, std::string_view executable);

// The full path of the application a text names, or none.
std::optional<std::string> find_application(std::string_view app_path_or_name,
                                            const platform::EnvReader& env);

}  // namespace kyv::tools::system
