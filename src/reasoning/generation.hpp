// The vocabulary of every model call: what a generation asks for, what it
// gives back, the installed models, the runtime's readiness, and the
// `ReasoningEngine` interface through which callers hold a client of the local
// model server. JSON writers give each record's members in declared order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::reasoning {

// How much thinking the model is asked for.
enum class CognitionMode { Quick, Normal, Deep, Auto };

// "QUICK", "NORMAL", "DEEP", "AUTO".
std::string_view to_string(CognitionMode mode);
// The mode whose word equals `word` ignoring ASCII case; nothing otherwise.
std::optional<CognitionMode> parse_cognition_mode(std::string_view word);
// The four words, as a text argument's fixed words.
const command::ArgShape& cognition_mode_words();

// One generation request; the model is the client's.
struct GenerateOptions {
    std::string prompt;
    std::optional<std::string> system;  // sent when present, even empty
    std::uint32_t max_tokens = 512;     // already clamped by its builder
    float temperature = 0.7F;
    CognitionMode mode = CognitionMode::Normal;
};

struct GenerationResult {
    std::string text;  // exactly as the server gave it
    std::string model;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    double load_seconds = 0;
    double generation_seconds = 0;
    double tokens_per_second = 0;
};

// text, model, promptTokens, completionTokens, loadSeconds, generationSeconds,
// tokensPerSecond.
void to_json(nlohmann::ordered_json& j, const GenerationResult& result);

// One installed model as the server lists it.
struct LocalModel {
    std::string name;
    std::optional<std::string> parameter_size;
    std::optional<std::string> quantization;
    std::uint64_t size_bytes = 0;
};

// name, sizeBytes, parameterSize, quantization (absent ones as null).
void to_json(nlohmann::ordered_json& j, const LocalModel& model);

// Whether the configured model is ready on the server.
struct RuntimeStatus {
    enum class Kind { Ready, ModelMissing, Unavailable };
    // Why it is unavailable: the server could not be asked (the reason is the
    // client's error text, which names the engine), or the endpoint failed the
    // loopback rule (the reason is the rule's bare text).
    enum class Cause { Engine, NotLocal };
    Kind kind = Kind::Unavailable;
    std::string model;  // Ready, ModelMissing
    std::vector<std::string>
        available;                // Ready, ModelMissing: installed names in the server's order
    std::string reason;           // Unavailable
    Cause cause = Cause::Engine;  // Unavailable

    static RuntimeStatus ready(std::string model, std::vector<std::string> available);
    static RuntimeStatus model_missing(std::string model, std::vector<std::string> available);
    static RuntimeStatus unavailable(std::string reason);
    static RuntimeStatus not_local(std::string reason);
};

// {"status":"READY"|"MODEL_MISSING","model":...,"available":[...]} or
// {"status":"UNAVAILABLE","reason":...}.
void to_json(nlohmann::ordered_json& j, const RuntimeStatus& status);

// What a streamed generation hands its sink: the mark that the model has
// begun to think (at most once per generation), or the next piece of the
// reply text exactly as the server sent it.
struct StreamChunk {
    enum class Kind { Thinking, Response };
    Kind kind = Kind::Response;
    std::string text;  // Response only

    static StreamChunk thinking() { return {Kind::Thinking, {}}; }
    static StreamChunk response(std::string piece) { return {Kind::Response, std::move(piece)}; }
    bool operator==(const StreamChunk&) const = default;
};

// Receives every chunk of a streamed generation, in the server's order, on
// the thread that called generate_streaming.
using ChunkSink = std::function<void(StreamChunk)>;
// Asked before the request and before every line; true stops the generation.
// Called on the generating thread, so a flag set elsewhere must be atomic.
using CancelCheck = std::function<bool()>;

// A client of the local model server as callers hold it. Implementations are
// immutable and safe to use from several threads at once; every operation
// blocks its thread for one exchange with the server.
class ReasoningEngine {
  public:
    virtual ~ReasoningEngine() = default;
    // Never fails: problems are an UNAVAILABLE status with its reason.
    virtual RuntimeStatus status() const = 0;
    // The same, for a caller that may stop waiting: `cancelled` is asked
    // while the answer is awaited, and true ends the wait at once (the
    // status is then UNAVAILABLE, and the caller knows why).
    virtual RuntimeStatus status(const CancelCheck& cancelled) const = 0;
    virtual Result<std::vector<LocalModel>> list_models() const = 0;
    virtual Result<GenerationResult> generate(const GenerateOptions& options) const = 0;
    // The same generation, streamed: every piece reaches `sink` as it arrives,
    // and `cancelled` can stop it between lines (the error is then
    // "cancelled").
    virtual Result<GenerationResult> generate_streaming(const GenerateOptions& options,
                                                        const ChunkSink& sink,
                                                        const CancelCheck& cancelled) const = 0;
};

}  // namespace kyv::reasoning
