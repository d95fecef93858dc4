/*
 * Turns the reasoning vocabulary into the words and JSON that callers read, and mode words back
 * into values. One table serves printing, parsing and the argument shape, so the three agree on
 * spelling. The RuntimeStatus factories fill the fields that belong to their kind, and the status
 * writer relies on that when it picks members by kind.
 */
#include "reasoning/generation.hpp"

#include <array>

#include "command/arg_shape.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace kyv::reasoning {
namespace {

// A new mode needs a row here and a larger array size; without a row it would print as NORMAL and
// could not be parsed.
constexpr std::array<std::pair<CognitionMode, std::string_view>, 4> kModeWords = {{
    {CognitionMode::Quick, "QUICK"},
    {CognitionMode::Normal, "NORMAL"},
    {CognitionMode::Deep, "DEEP"},
    {CognitionMode::Auto, "AUTO"},
}};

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

const command::ArgShape& cognition_mode_words() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; initialising a local static is thread-safe.
    static const command::ArgShape shape =
        command::word_shape("CognitionMode", kModeWords, [](const auto& e) { return e.second; });
    return shape;
}

void to_json(nlohmann::ordered_json& j, const GenerationResult& r) {
    // Drops whatever j held before. An ordered_json keeps insertion order, so the order of these
    // assignments is the order of the output.
    j = nlohmann::ordered_json::object();
    j["text"] = r.text;
    j["model"] = r.model;
    j["promptTokens"] = r.prompt_tokens;
    j["completionTokens"] = r.completion_tokens;
    j["loadSeconds"] = r.load_seconds;
    j["generationSeconds"] = r.generation_seconds;
    j["tokensPerSecond"] = r.tokens_per_second;
}

void to_json(nlohmann::ordered_json& j, const LocalModel& m) {
    j = nlohmann::ordered_json::object();
    j["name"] = m.name;
    j["sizeBytes"] = m.size_bytes;
    j["parameterSize"] = json::or_null(m.parameter_size);
    j["quantization"] = json::or_null(m.quantization);
}

RuntimeStatus RuntimeStatus::ready(std::string model, std::vector<std::string> available) {
    return {.kind = Kind::Ready, .model = std::move(model), .available = std::move(available)};
}

RuntimeStatus RuntimeStatus::model_missing(std::string model, std::vector<std::string> available) {
    return {
        .kind = Kind::ModelMissing, .model = std::move(model), .available = std::move(available)};
}

RuntimeStatus RuntimeStatus::unavailable(std::string reason) {
    return {.kind = Kind::Unavailable, .reason = std::move(reason), .cause = Cause::Engine};
}

RuntimeStatus RuntimeStatus::not_local(std::string reason) {
    return {.kind = Kind::Unavailable, .reason = std::move(reason), .cause = Cause::NotLocal};
}

void to_json(nlohmann::ordered_json& j, const RuntimeStatus& s) {
    j = nlohmann::ordered_json::object();
    // The early return keeps model and available out of the object, and cause is not written for
    // either kind of refusal.
    if (s.kind == RuntimeStatus::Kind::Unavailable) {
        j["status"] = "UNAVAILABLE";
        j["reason"] = s.reason;
        return;
    }
    j["status"] = s.kind == RuntimeStatus::Kind::Ready ? "READY" : "MODEL_MISSING";
    j["model"] = s.model;
    j["available"] = s.available;
}

}  // namespace kyv::reasoning
