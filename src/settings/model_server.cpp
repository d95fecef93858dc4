/*
 * Fetches the endpoint, the two model names and the cognition mode from the settings table,
 * filling each gap with a built-in value and noting that it did. read_runtime works on a
 * connection the caller holds; load_runtime opens its own and passes the result through
 * summary_of, which drops the per-value flags. The to_json overloads are what nlohmann finds by
 * argument-dependent lookup when either struct is assigned to JSON.
 */
#include "settings/model_server.hpp"

#include <optional>
#include <utility>

#include "settings/store.hpp"

namespace kyv::settings {
namespace {

// The stored value of `key`, or `fallback`; the result says which.
bool read_or_default(db::Connection& conn, std::string_view key, std::string& value,
                     std::string fallback) {
    std::optional<std::string> stored = get(conn, key);
    value = stored ? std::move(*stored) : std::move(fallback);
    // Moving out of `*stored` takes the string but leaves the optional engaged, so has_value still
    // answers correctly here.
    return !stored.has_value();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RuntimeSettings& s) {
    // ordered_json keeps insertion order, so the order of the assignments below is the member
    // order of the reply.
    out = nlohmann::ordered_json::object();
    out["endpoint"] = s.endpoint;
    out["reasoningModel"] = s.reasoning_model;
    out["visionModel"] = s.vision_model;
    out["isDefault"] = s.is_default;
    out["endpointIsDefault"] = s.endpoint_is_default;
    out["reasoningModelIsDefault"] = s.reasoning_model_is_default;
    out["visionModelIsDefault"] = s.vision_model_is_default;
    out["cognitionMode"] = s.cognition_mode;
    out["cognitionModeIsDefault"] = s.cognition_mode_is_default;
}

void to_json(nlohmann::ordered_json& out, const RuntimeSummary& s) {
    out = nlohmann::ordered_json::object();
    out["endpoint"] = s.endpoint;
    out["reasoningModel"] = s.reasoning_model;
    out["visionModel"] = s.vision_model;
    out["cognitionMode"] = s.cognition_mode;
    out["isDefault"] = s.is_default;
}

RuntimeSummary runtime_defaults() {
    return {.endpoint = "http://127.0.0.1:11434",
            .reasoning_model = "qwen3:14b",
            .vision_model = "qwen2.5vl:7b",
            .cognition_mode = "NORMAL",
            .is_default = true};
}

RuntimeSettings read_runtime(db::Connection& conn) {
    RuntimeSummary defaults = runtime_defaults();
    RuntimeSettings s;
    s.endpoint_is_default =
        read_or_default(conn, kEndpointKey, s.endpoint, std::move(defaults.endpoint));
    s.reasoning_model_is_default = read_or_default(conn, kReasoningModelKey, s.reasoning_model,
                                                   std::move(defaults.reasoning_model));
    s.vision_model_is_default =
        read_or_default(conn, kVisionModelKey, s.vision_model, std::move(defaults.vision_model));
    s.cognition_mode_is_default = read_or_default(conn, kCognitionModeKey, s.cognition_mode,
                                                  std::move(defaults.cognition_mode));
    // Presence counts, not equality: storing "NORMAL" as the cognition mode makes this false
    // although the value equals the default.
    s.is_default = s.endpoint_is_default && s.reasoning_model_is_default &&
                   s.vision_model_is_default && s.cognition_mode_is_default;
    return s;
}

RuntimeSummary summary_of(RuntimeSettings s) {
    // Initialised by position: the four strings share a type, so swapping two would compile and
    // mislabel them.
    return {std::move(s.endpoint), std::move(s.reasoning_model), std::move(s.vision_model),
            std::move(s.cognition_mode), s.is_default};
}

RuntimeSummary load_runtime(const std::filesystem::path& db_path) {
    auto conn = db::Connection::open(db_path);
    // is_default is true here as well, so a caller cannot tell a database that failed to open from
    // one with nothing stored.
    if (!conn) return runtime_defaults();
    return summary_of(read_runtime(*conn));
}

}  // namespace kyv::settings
