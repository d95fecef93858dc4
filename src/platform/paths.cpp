/*
 * Builds per-user folder paths from variables read through the given EnvReader, and finds a
 * service's key in a variable or a file. absolute_folder_var is the filter the folder lookups
 * share: a value it refuses counts as unset, so the next choice in line is tried. artifacts_folder
 * and service_key fall back on key_folder and turn its failure into an empty result, dropping the
 * error text. Nothing is cached, so a changed variable shows at the next call.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "text/text.hpp"

namespace kyv::platform {
namespace {
constexpr std::string_view kNoHome =
    "could not find the home folder: neither XDG_DATA_HOME nor HOME is an absolute path";
constexpr std::string_view kNoKeyFolder =
    "could not find the key folder: none of APPDATA, XDG_CONFIG_HOME and HOME is an absolute path";
constexpr std::string_view kKeyFolderName = "kyv-agent";
}  // namespace

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
    return {};
}

std::string path_text(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    // Appended to the native bytes, because operator/ would put a separator in between and name a
    // child of `path`, not a file beside it.
    return std::filesystem::path(path.native() + std::string(suffix));
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once: a later change to the environment may overwrite what getenv points to.
    return std::string(v);
}

std::optional<std::filesystem::path> absolute_folder_var(const EnvReader& env, const char* name) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path temp_folder(const EnvReader& env) {
    return absolute_folder_var(env, "TMPDIR").value_or("/tmp");
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvReader& env) {
    // The identifier has to be a relative name: operator/ drops its left side when the right side
    // is absolute.
    if (auto xdg = absolute_folder_var(env, "XDG_DATA_HOME")) return *xdg / identifier;
    if (auto home = absolute_folder_var(env, "HOME"))
        return *home / ".local" / "share" / identifier;
    return fail(std::string(kNoHome));
}

Result<std::filesystem::path> key_folder(const EnvReader& env) {
    if (auto appdata = absolute_folder_var(env, "APPDATA")) return *appdata / kKeyFolderName;
    if (auto config = absolute_folder_var(env, "XDG_CONFIG_HOME")) return *config / kKeyFolderName;
    if (auto home = absolute_folder_var(env, "HOME")) return *home / ".config" / kKeyFolderName;
    return fail(std::string(kNoKeyFolder));
}

std::optional<std::filesystem::path> artifacts_folder(const EnvReader& env) {
    // Taken without the absolute_folder_var filter, so a relative or even an empty value wins over
    // the key folder as long as it is set.
    if (auto value = env("KYV_ARTIFACTS_DIR")) return std::filesystem::path(std::move(*value));
    if (auto keys = key_folder(env)) return *keys / "artifacts";
    return std::nullopt;
}

std::optional<std::string> service_key(const EnvReader& env, const char* var,
                                       const std::filesystem::path& file) {
    const auto usable = [](const std::string& value) {
        return text::is_valid_utf8(value) && !text::is_blank(value);
    };
    // A variable that is set but blank or not UTF-8 does not end the search: the file is still
    // tried.
    if (const auto value = env(var); value && usable(*value))
        return std::string(text::trim(*value));
    const auto folder = key_folder(env);
    if (!folder) return std::nullopt;
    std::ifstream in(*folder / file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !usable(content)) return std::nullopt;
    return std::string(text::trim(content));
}

}  // namespace kyv::platform
