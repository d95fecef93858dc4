#include "reasoning/generation.hpp"

#include <array>

#include "text/text.hpp"

namespace kyv::reasoning {
namespace {

constexpr std::array<std::pair<CognitionMode, std::string_view>, 4> kModeWords = {{
    {CognitionMode::Quick, "QUICK"},
    {CognitionMode::Normal, "NORMAL"},
    {CognitionMode::Deep, "DEEP"},
    {CognitionMode::Auto, "AUTO"},
}};

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(CognitionMode mode) {
    for (const auto& [m, word] : kModeWords) {
        if (m == mode) return word;
    }
    return "NORMAL";
}

std::optional<CognitionMode> parse_cognition_mode(std::string_view word) {
    for (const auto& [m, w] : kModeWords) {
        if (text::ascii_iequals(word, w)) return m;
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const GenerationResult& r) {
    nlohmann::ordered_json j;
    j["text"] = r.text;
    j["model"] = r.model;
    j["promptTokens"] = r.prompt_tokens;
    j["completionTokens"] = r.completion_tokens;
    j["loadSeconds"] = r.load_seconds;
    j["generationSeconds"] = r.generation_seconds;
    j["tokensPerSecond"] = r.tokens_per_second;
    return j;
}

nlohmann::ordered_json to_json(const LocalModel& m) {
    nlohmann::ordered_json j;
    j["name"] = m.name;
    j["sizeBytes"] = m.size_bytes;
    j["parameterSize"] = optional_text(m.parameter_size);
    j["quantization"] = optional_text(m.quantization);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<LocalModel>& models) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : models) list.push_back(to_json(m));
    return list;
}

RuntimeStatus RuntimeStatus::ready(std::string model, std::vector<std::string> available) {
    return {Kind::Ready, std::move(model), std::move(available), {}};
}

RuntimeStatus RuntimeStatus::model_missing(std::string model, std::vector<std::string> available) {
    return {Kind::ModelMissing, std::move(model), std::move(available), {}};
}

RuntimeStatus RuntimeStatus::unavailable(std::string reason) {
    return {Kind::Unavailable, {}, {}, std::move(reason)};
}

nlohmann::ordered_json to_json(const RuntimeStatus& s) {
    nlohmann::ordered_json j;
    if (s.kind == RuntimeStatus::Kind::Unavailable) {
        j["status"] = "UNAVAILABLE";
        j["reason"] = s.reason;
        return j;
    }
    j["status"] = s.kind == RuntimeStatus::Kind::Ready ? "READY" : "MODEL_MISSING";
    j["model"] = s.model;
    j["available"] = s.available;
    return j;
}

void to_json(nlohmann::ordered_json& j, const GenerationResult& result) {
    j = to_json(result);
}
void to_json(nlohmann::ordered_json& j, const LocalModel& model) {
    j = to_json(model);
}
void to_json(nlohmann::ordered_json& j, const RuntimeStatus& status) {
    j = to_json(status);
}

}  // namespace kyv::reasoning
