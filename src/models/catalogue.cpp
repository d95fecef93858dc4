// The built-in catalogue, the model-name rule and the installed-model marks.
#include "models/catalogue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "command/arg_shape.hpp"
#include "reasoning/ollama.hpp"
#include "text/text.hpp"

namespace kyv::models::catalogue {

// Supplies the fixed list of suggested models, decides whether a text can serve as a model name,
// and turns models listed by the server into entries marked as default or loaded. The role words
// come from one function, used for JSON output and for the argument shape alike, so both spell a
// role the same way. Callers go on with the trimmed name that the name check returns, not with
// their raw input. The functions keep no state between calls except the argument shape, which is
// built once.
std::string_view to_string(ModelRole role) {
    return role == ModelRole::Vision ? "VISION" : "REASONING";
}

// Built on the first call, which C++ makes thread-safe for a local static; the reference stays
// good until the program exits.
const command::ArgShape& role_words() {
    static const command::ArgShape shape =
        command::word_shape("ModelRole", kModelRoles, [](ModelRole r) { return to_string(r); });
    return shape;
}

void to_json(nlohmann::ordered_json& out, const CatalogueEntry& entry) {
    out = nlohmann::ordered_json::object();
    out["name"] = entry.name;
    out["role"] = to_string(entry.role);
    out["purpose"] = entry.purpose;
    out["isBuiltinDefault"] = entry.is_builtin_default;
}

std::vector<CatalogueEntry> suggested() {
    struct Row {
        std::string_view name;
        ModelRole role;
        std::string_view purpose;
    };
    // The order matters to the texts: "The same family, smaller", "Smaller again" and "Larger than
    // the one above" each lean on an earlier row, so a moved or inserted row can make them false.
    static constexpr Row kRows[] = {
        {"qwen3:14b", ModelRole::Reasoning,
         "What Kyv is set up to think with. The largest one here, and the one that wants the most "
         "room on "
         "the graphics card."},
        {"qwen3:8b", ModelRole::Reasoning,
         "The same family, smaller. The one to try if the 14B will not fit or is slow on this "
         "machine."},
        {"qwen3:4b", ModelRole::Reasoning,
         "Smaller again. Fits almost anywhere, including a laptop with no separate graphics card."},
        {"llama3.1:8b", ModelRole::Reasoning,
         "A different family entirely. Worth having when you want a second opinion that is not "
         "just a "
         "smaller version of the first."},
        {"qwen2.5vl:7b", ModelRole::Vision,
         "What Kyv is set up to look at the screen with. Without a vision model, sight does not "
         "work at "
         "all; everything else does."},
        {"llama3.2-vision:11b", ModelRole::Vision,
         "A second way to give Kyv eyes, from another family. Larger than the one above."},
    };
    const settings::RuntimeSummary defaults = settings::runtime_defaults();
    std::vector<CatalogueEntry> entries;
    for (const Row& row : kRows) {
        // Exact equality, not the tag rule used for installed models: a built-in default of plain
        // `qwen3` would mark none of the `qwen3:` rows.
        const bool builtin =
            row.name == defaults.reasoning_model || row.name == defaults.vision_model;
        entries.push_back({std::string(row.name), row.role, std::string(row.purpose), builtin});
    }
    return entries;
}

std::string refusal_text(NameRefusal form, std::string_view name) {
    switch (form) {
        case NameRefusal::Short:
            return fmt::format("`{}` is not a model name.", name);
        case NameRefusal::WithPattern:
            return fmt::format("`{}` is not a model name. Ollama names look like `family:tag`.",
                               name);
        case NameRefusal::WithExample:
            return fmt::format(
                "`{}` is not a model name. Ollama names look like `family:tag`, for example "
                "`qwen3:14b`.",
                name);
    }
    // Reached only by a value outside the three enumerators, since each case returns; it falls
    // back to the short wording.
    return fmt::format("`{}` is not a model name.", name);
}

namespace {

// Plain ASCII ranges do not depend on the locale, as std::isalnum does. Each byte of a non-ASCII
// UTF-8 character lies outside them, so such a character is refused.
bool allowed_in_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
}

}  // namespace

Result<std::string> valid_name(std::string_view candidate, NameRefusal form) {
    const std::string_view name = text::trim(candidate);
    // The empty test must come first, because front() on an empty view is undefined. Length is
    // measured after trimming, so spaces around a 128-byte name do no harm. A hyphen is barred
    // only at the start: `llama3.2-vision:11b` passes, `-vision` does not, and neither does `qwen3
    // 8b` with its inner space.
    const bool ok = !name.empty() && name.size() <= kMaxNameBytes && name.front() != '-' &&
                    std::ranges::all_of(name, allowed_in_name);
    if (!ok) return fail(refusal_text(form, name));
    return std::string(name);
}

void to_json(nlohmann::ordered_json& out, const InstalledModel& model) {
    out = nlohmann::ordered_json::object();
    out["name"] = model.name;
    out["sizeBytes"] = model.size_bytes;
    // An absent value is written as null, so the key is there for every model. The explicit
    // ordered_json gives both branches of the conditional a common type.
    out["parameterSize"] =
        model.parameter_size ? nlohmann::ordered_json(*model.parameter_size) : nullptr;
    out["quantization"] =
        model.quantization ? nlohmann::ordered_json(*model.quantization) : nullptr;
    out["isReasoningDefault"] = model.is_reasoning_default;
    out["isVisionDefault"] = model.is_vision_default;
    out["loaded"] = model.loaded;
}

InstalledModel installed_entry(const reasoning::LocalModel& model,
                               const settings::RuntimeSettings& settings,
                               const std::vector<std::string>& loaded) {
    InstalledModel entry;
    entry.name = model.name;
    entry.size_bytes = model.size_bytes;
    entry.parameter_size = model.parameter_size;
    entry.quantization = model.quantization;
    // Several models can carry one mark: with `qwen3` configured, `qwen3:8b` and `qwen3:14b` both
    // get it. One model can also carry both marks when the two settings fit it.
    entry.is_reasoning_default =
        reasoning::ollama::name_fills(model.name, settings.reasoning_model);
    entry.is_vision_default = reasoning::ollama::name_fills(model.name, settings.vision_model);
    entry.loaded = std::ranges::find(loaded, model.name) != loaded.end();
    return entry;
}

}  // namespace kyv::models::catalogue
