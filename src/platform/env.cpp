/*
 * Answers environment lookups: the path lookups work on the handed-in reader, and process_env
 * alone touches the real environment.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace kyv::platform {

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a terminating NUL, which a string_view need not have, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> absolute_path_var(const EnvReader& env,
                                                       std::string_view name) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path temp_folder(const EnvReader& env) {
    return absolute_path_var(env, "TMPDIR").value_or("/tmp");
}

}  // namespace kyv::platform
