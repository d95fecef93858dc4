/*
 * Builds the application data path from the first environment variable that holds an absolute
 * folder, and fails when neither does.
 */
#include "shell/paths.hpp"

#include <cstdlib>

namespace kyv::shell {
namespace {
constexpr std::string_view kNoHome =
    "could not find the home folder: neither XDG_DATA_HOME nor HOME is an absolute path";

bool usable(const std::optional<std::string>& v) {
    return v && !v->empty() && std::filesystem::path(*v).is_absolute();
}
}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later change of the environment may invalidate getenv's pointer.
    return std::string(v);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvReader& env) {
    // With XDG_DATA_HOME=data and HOME=/home/u, the relative value is passed over and "app" gives
    // /home/u/.local/share/app.
    if (auto xdg = env("XDG_DATA_HOME"); usable(xdg)) return std::filesystem::path(*xdg) / identifier;
    if (auto home = env("HOME"); usable(home))
        return std::filesystem::path(*home) / ".local" / "share" / identifier;
    return fail(std::string(kNoHome));
}

}  // namespace kyv::shell
