// The per-user application data folder on Linux: $XDG_DATA_HOME when it is
// set, non-empty and absolute, else $HOME/.local/share, joined with the bundle
// identifier. The environment is read through a reader so tests need not
// change the process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::shell {

// Gives the value of an environment variable, or none when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
std::optional<std::string> process_env(const char* name);

// The variable `name` as a folder: none when it is unset, empty or not an
// absolute path (a relative value would depend on the working folder).
std::optional<std::filesystem::path> absolute_folder_var(const EnvReader& env, const char* name);

// The shared temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder(const EnvReader& env = process_env);

// Fails when neither variable gives an absolute folder.
Result<std::filesystem::path> app_data_dir(std::string_view identifier,
                                           const EnvReader& env = process_env);

}  // namespace kyv::shell
