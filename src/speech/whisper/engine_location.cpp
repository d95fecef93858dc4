/*
 * Finds the whisper executable and its model by probing the file system, and renders the outcome
 * for display. The caller's folder or the environment yields a list of folders, find_engine walks
 * it with the model name, and the resulting variant goes either to a transcription or through
 * status_of to JSON. No state is kept between calls.
 */
#include "speech/whisper/engine_location.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace kyv::speech::whisper {
namespace {

// A variable counts as set only when its value is valid UTF-8.
std::optional<std::string> engine_env_var(const platform::EnvReader& env, const char* name) {
    auto value = env(name);
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// An error while asking counts as not a file.
bool is_engine_file(const std::filesystem::path& path) {
    // The error_code overload keeps a folder that cannot be read from throwing. Symbolic links are
    // followed, so a link to a regular file counts.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string joined_folders(const std::vector<std::filesystem::path>& folders) {
    std::string out;
    for (const auto& folder : folders) {
        if (!out.empty()) out += ", ";
        out += folder.string();
    }
    return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SpeechStatus& status) {
    if (const auto* ready = std::get_if<SpeechStatus::Ready>(&status.value)) {
        out = {{"status", "READY"}, {"model", ready->model}, {"sampleRate", ready->sample_rate}};
    } else if (const auto* missing = std::get_if<SpeechStatus::MissingModel>(&status.value)) {
        out = {{"status", "MODEL_MISSING"},
               {"searchedIn", missing->searched_in},
               {"expectedModel", missing->expected_model}};
    } else {
        // The two other alternatives are ruled out above, so std::get finds NotAvailable here.
        out = {{"status", "UNAVAILABLE"},
               {"reason", std::get<SpeechStatus::NotAvailable>(status.value).reason}};
    }
}

std::vector<std::filesystem::path> search_dirs(const std::optional<std::filesystem::path>& folder,
                                               const platform::EnvReader& env) {
    // The caller's folder is taken as given, with no test for being absolute, and the environment
    // is not asked for one.
    if (folder) return {*folder};
    // A value that fails one of these tests does not end the search: control falls through to the
    // home folders.
    if (auto dir = engine_env_var(env, "KYV_WHISPER_DIR");
        dir && !text::is_blank(*dir) && std::filesystem::path(*dir).is_absolute())
        return {std::filesystem::path(*dir)};
    auto home = engine_env_var(env, "USERPROFILE");
    // HOME is asked only when USERPROFILE is unset or not UTF-8. A USERPROFILE of white space
    // still counts as set, and home_dirs then answers no folders.
    if (!home) home = engine_env_var(env, "HOME");
    return home_dirs(home);
}

std::vector<std::filesystem::path> home_dirs(const std::optional<std::string>& home) {
    if (!home || text::is_blank(*home)) return {};
    const std::filesystem::path base(*home);
    if (!base.is_absolute()) return {};
    auto release = base / ".kyv-tools" / "whisper" / "Release";
    // Taken before `release` is moved from. A home of "/home/user" gives
    // "/home/user/.kyv-tools/whisper/Release", then "/home/user/.kyv-tools/whisper".
    auto parent = release.parent_path();
    return {std::move(release), std::move(parent)};
}

std::string model_name(const platform::EnvReader& env) {
    if (auto model = engine_env_var(env, "KYV_WHISPER_MODEL"); model && !text::is_blank(*model))
        return *model;
    return std::string(kDefaultModel);
}

EngineLocation find_engine(const std::vector<std::filesystem::path>& folders,
                           std::string_view model) {
    // Remembers the first folder with only the deprecated build. It serves the error text alone:
    // the walk goes on, and a later folder with the current executable still wins.
    std::optional<std::filesystem::path> deprecated_in;
    for (const auto& folder : folders) {
        auto executable = folder / kExecutableName;
        if (!is_engine_file(executable)) {
            if (!deprecated_in && is_engine_file(folder / kDeprecatedExecutableName))
                deprecated_in = folder;
            continue;
        }
        const std::filesystem::path model_path(model);
        // With the folder "/opt/w", the model "models/a.bin" becomes "/opt/w/models/a.bin", while
        // "/data/a.bin" stays as it is.
        auto model_file = model_path.is_absolute() ? model_path : folder / model_path;
        if (is_engine_file(model_file))
            return Found{.executable = std::move(executable), .model = std::move(model_file)};
        return ModelMissing{.folder = folder, .model = std::string(model)};
    }
    // The most specific reason comes first. It implies a non-empty folder list, so it cannot hide
    // the case below.
    if (deprecated_in)
        return Unavailable{fmt::format(
            "{} in {} is the deprecated build \u2014 it prints a warning and produces no "
            "transcript. {} is the one to use, and it is not there",
            kDeprecatedExecutableName, deprecated_in->string(), kExecutableName)};
    if (folders.empty())
        return Unavailable{
            fmt::format("no directory to search for {}; set KYV_WHISPER_DIR", kExecutableName)};
    return Unavailable{
        fmt::format("{} was not found in {}", kExecutableName, joined_folders(folders))};
}

EngineLocation locate(const std::optional<std::filesystem::path>& folder,
                      const platform::EnvReader& env) {
    return find_engine(search_dirs(folder, env), model_name(env));
}

SpeechStatus status_of(const EngineLocation& location, std::uint32_t sample_rate) {
    if (const auto* found = std::get_if<Found>(&location))
        return {
            // Only the label is shown for a ready engine, not the full path of the model.
            SpeechStatus::Ready{.model = model_label(found->model), .sample_rate = sample_rate}};
    if (const auto* missing = std::get_if<ModelMissing>(&location))
        return {SpeechStatus::MissingModel{.searched_in = missing->folder.string(),
                                           .expected_model = missing->model}};
    return {SpeechStatus::NotAvailable{std::get<Unavailable>(location).reason}};
}

std::string model_label(const std::filesystem::path& model) {
    const auto name = model.filename();
    // A path that ends in a slash has an empty file name, hence the fallback to the whole path.
    // File names may hold any bytes, so they are made valid UTF-8 before they reach JSON.
    return text::from_utf8_lossy(name.empty() ? model.string() : name.string());
}

}  // namespace kyv::speech::whisper
