// Where the whisper engine is looked for, what counts as found, and how the
// outcome is shown (speech_status) or refused (a transcription).
//
// The folders, in order: the one a caller names; else $KYV_WHISPER_DIR alone;
// else, from the home folder ($USERPROFILE, else $HOME),
// "{home}/.kyv-tools/whisper/Release" then "{home}/.kyv-tools/whisper". A
// variable counts only when set and valid UTF-8; a folder from the
// environment counts only when absolute (a relative one would depend on the
// working folder), else it is ignored like a blank one. In each folder the
// executable is "whisper-cli"; an older "main" there is recognised (to say
// why it is not used) but never run. The model is $KYV_WHISPER_MODEL (as
// given) or "ggml-base.en.bin", below the executable's folder unless absolute.
// The first folder that holds the executable decides: Found when the model is
// there too, else ModelMissing; later folders are not looked at.
//
// Nothing is cached: every call looks again. Nothing here fails: missing or
// unreadable files and folders are outcomes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/paths.hpp"

namespace kyv::speech::whisper {

inline constexpr std::string_view kExecutableName = "whisper-cli";
inline constexpr std::string_view kDeprecatedExecutableName = "main";
inline constexpr std::string_view kDefaultModel = "ggml-base.en.bin";

struct Found {
    std::filesystem::path executable;
    std::filesystem::path model;
};
struct ModelMissing {
    std::filesystem::path folder;  // where the executable is
    std::string model;             // the model text looked for
};
struct Unavailable {
    std::string reason;
};
using EngineLocation = std::variant<Found, ModelMissing, Unavailable>;

// What speech_status shows: {"status":"READY","model","sampleRate"},
// {"status":"MODEL_MISSING","searchedIn","expectedModel"} or
// {"status":"UNAVAILABLE","reason"}.
struct SpeechStatus {
    struct Ready {
        std::string model;  // the model label
        std::uint32_t sample_rate = 0;
    };
    struct MissingModel {
        std::string searched_in;  // the one folder that holds the executable
        std::string expected_model;
    };
    struct NotAvailable {
        std::string reason;
    };
    std::variant<Ready, MissingModel, NotAvailable> value;
};
void to_json(nlohmann::ordered_json& out, const SpeechStatus& status);

// The folders to search, in order (see above).
std::vector<std::filesystem::path> search_dirs(const std::optional<std::filesystem::path>& folder,
                                               const platform::EnvReader& env);

// No folder for none, a blank or a relative home; else the two folders below it.
std::vector<std::filesystem::path> home_dirs(const std::optional<std::string>& home);

// $KYV_WHISPER_MODEL as given when it holds more than white space, else kDefaultModel.
std::string model_name(const platform::EnvReader& env);

EngineLocation find_engine(const std::vector<std::filesystem::path>& folders,
                           std::string_view model);

// search_dirs, model_name, then find_engine.
EngineLocation locate(const std::optional<std::filesystem::path>& folder,
                      const platform::EnvReader& env = platform::process_env);

SpeechStatus status_of(const EngineLocation& location, std::uint32_t sample_rate);

// The model's file name (invalid UTF-8 pieces as U+FFFD), or the whole path
// when it has none.
std::string model_label(const std::filesystem::path& model);

}  // namespace kyv::speech::whisper
