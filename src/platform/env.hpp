// The process environment, read through an injectable reader: code that
// decides from environment variables takes an `EnvReader`, so tests hand it a
// table instead of changing the real environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// The value of the variable `name`, or nothing when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The reader of this process's own environment.
std::optional<std::string> process_env(std::string_view name);

// The variable `name` as a folder: nothing when it is unset, empty or not an
// absolute path (a relative value would depend on the working folder).
std::optional<std::filesystem::path> absolute_path_var(const EnvReader& env, std::string_view name);

// The shared temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder(const EnvReader& env);

}  // namespace kyv::platform
