// The vocabulary of model management: the roles a model plays, the built-in
// catalogue of models worth downloading with its caveat, the rule that decides
// whether a text may be used as a model name, and how an installed model is
// marked against the configured defaults. Nothing here talks to the server or
// stores anything.
//
// Matching a model name against a configured one uses the tag rule
// (`reasoning::ollama::name_fills`): equal, or the configured name followed by
// ":" and a tag, so a bare family name is filled by every tag of it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reasoning/generation.hpp"
#include "settings/model_server.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::models::catalogue {

enum class ModelRole { Reasoning, Vision };
inline constexpr std::array kModelRoles{ModelRole::Reasoning, ModelRole::Vision};

// "REASONING", "VISION".
std::string_view to_string(ModelRole role);
// The same, as a text argument's fixed words.
const command::ArgShape& role_words();

struct CatalogueEntry {
    std::string name;
    ModelRole role = ModelRole::Reasoning;
    std::string purpose;
    bool is_builtin_default = false;
};
// name, role, purpose, isBuiltinDefault.
void to_json(nlohmann::ordered_json& out, const CatalogueEntry& entry);

// The six suggested models, in order; "isBuiltinDefault" marks the built-in
// default reasoning and vision models, whatever the operator configured.
std::vector<CatalogueEntry> suggested();

// Shown beside the suggestions.
inline constexpr std::string_view kCatalogueCaveat =
    "These are names Ollama's library used when this build was made, with no sizes or capabilities "
    "attached \u2014 Kyv cannot verify either until a model is on this machine. If a name has "
    "changed, "
    "the download fails with the runtime's own words rather than this list pretending otherwise. "
    "Any "
    "other name can be typed in.";

// The longest model name, in UTF-8 bytes.
inline constexpr std::size_t kMaxNameBytes = 128;

// How a command words a refused name.
enum class NameRefusal {
    Short,        // "`x` is not a model name."
    WithPattern,  // ... "Ollama names look like `family:tag`."
    WithExample,  // ... "Ollama names look like `family:tag`, for example `qwen3:14b`."
};

// The refusal text for the trimmed candidate `name`.
std::string refusal_text(NameRefusal form, std::string_view name);

// The model-name rule: the candidate trimmed of Unicode white space, 1 to 128
// bytes, not starting with "-", only ASCII letters, digits and "-./:_".
// Gives the trimmed name, or the refusal worded as `form` says.
Result<std::string> valid_name(std::string_view candidate, NameRefusal form);

// One model on the server as the overview reports it.
struct InstalledModel {
    std::string name;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> parameter_size;
    std::optional<std::string> quantization;
    bool is_reasoning_default = false;
    bool is_vision_default = false;
    bool loaded = false;
};
// name, sizeBytes, parameterSize, quantization, isReasoningDefault,
// isVisionDefault, loaded.
void to_json(nlohmann::ordered_json& out, const InstalledModel& model);

// The listed model marked against the configured defaults (tag rule) and the
// loaded names (exact match).
InstalledModel installed_entry(const reasoning::LocalModel& model,
                               const settings::RuntimeSettings& settings,
                               const std::vector<std::string>& loaded);

}  // namespace kyv::models::catalogue
