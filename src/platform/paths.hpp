// Per-user folders on Linux, each from environment variables that are set,
// non-empty and absolute:
//  - the application data folder: $XDG_DATA_HOME, else $HOME/.local/share,
//    joined with the bundle identifier;
//  - the key folder "kyv-agent", which holds the operator's key and provider
//    files: under $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config.
// The environment is read through a reader so tests need not change the
// process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::platform {

// What every check of a path given from outside says of one that holds a NUL
// character: the system would read it only up to that character, so it would
// name another file.
inline constexpr std::string_view kNulInPath = "path contains a NUL character";

// Fails with kNulInPath when `path` holds a NUL character.
Result<void> check_path_text(std::string_view path);

// `path` as text for a message that may be stored or sent: a path is bytes
// (from the environment, a folder listing), so those that are not UTF-8
// read as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `path` with `suffix` after its file name, byte for byte: the name of a
// file beside it that is named after it ("kyv.db" and "-wal": "kyv.db-wal").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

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

// The key folder; fails when none of the three variables gives a folder.
Result<std::filesystem::path> key_folder(const EnvReader& env = process_env);

// Where the image artifacts are kept (created by their owner, not here):
// KYV_ARTIFACTS_DIR as it is set, else "artifacts" in the key folder; none
// when neither names one.
std::optional<std::filesystem::path> artifacts_folder(const EnvReader& env = process_env);

// An outside service's key: the variable `var` trimmed, when it is set, valid
// UTF-8 and not blank; else the file `file` under the key folder, read whole
// and trimmed, when it is readable, valid UTF-8 and not blank; else none.
std::optional<std::string> service_key(const EnvReader& env, const char* var,
                                       const std::filesystem::path& file);

}  // namespace kyv::platform
