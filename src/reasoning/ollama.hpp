// The reasoning client: the one road from this system to the local model
// server. It holds no connection and no state between calls; each operation
// checks the endpoint against the loopback rule, dials exactly the address and
// port that rule checked, performs one HTTP exchange and returns a value or an
// error text that begins with "Local reasoning engine unavailable".
//
// The pieces below are public so that the other model clients (streamed
// generation, the model transport, the readiness checks) reuse them rather
// than restate them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "reasoning/generation.hpp"
#include "settings/endpoint.hpp"
#include "settings/runtime.hpp"
#include "util/result.hpp"

namespace kyv::reasoning::ollama {

// The fixed head of every error text of this client.
inline constexpr std::string_view kPrefix = "Local reasoning engine unavailable";
// The status reason (and, after the prefix, the generation error) for an
// endpoint that fails the loopback rule.
inline constexpr std::string_view kMustBeLocal = "the reasoning runtime must be local";

// The whole error text of a generation that its cancel check stopped.
inline constexpr std::string_view kCancelled = "cancelled";

// The time-out of the clients built from stored settings.
inline constexpr std::chrono::milliseconds kDefaultTimeout{300'000};

// The endpoint without its trailing "/"s, as every model client keeps it.
std::string_view strip_trailing_slashes(std::string_view endpoint);

// A reply member that is a non-negative integer, else 0.
std::uint64_t count_member(const nlohmann::json& j, const char* name);

class ReasoningClient final : public ReasoningEngine {
  public:
    // `endpoint` loses every trailing "/"; `model` is kept as given; the
    // time-out bounds the connect, the wait for the reply head and each read
    // of the body.
    ReasoningClient(std::string_view endpoint, std::string model,
                    std::chrono::milliseconds timeout);

    const std::string& endpoint() const { return endpoint_; }
    const std::string& model() const { return model_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    RuntimeStatus status() const override;
    RuntimeStatus status(const CancelCheck& cancelled) const override;
    // Refuses an endpoint that fails the loopback rule like generate does.
    Result<std::vector<LocalModel>> list_models() const override;
    Result<GenerationResult> generate(const GenerateOptions& options) const override;
    // Reads the NDJSON reply line by line (ollama_streaming.cpp).
    Result<GenerationResult> generate_streaming(const GenerateOptions& options,
                                                const ChunkSink& sink,
                                                const CancelCheck& cancelled) const override;

  private:
    // list_models, ended early when `cancelled` (if any) answers true.
    Result<std::vector<LocalModel>> list_models_unless(const CancelCheck& cancelled) const;

    std::string endpoint_;
    std::string model_;
    std::chrono::milliseconds timeout_;
};

ReasoningClient new_client(std::string_view endpoint, std::string model,
                           std::chrono::milliseconds timeout);

// The time-out of the setup's status checks, so that a start or a readiness
// report never waits long on one question.
inline constexpr std::chrono::milliseconds kQuickStatusTimeout{4'000};

// The status of a client for `endpoint` and `model` with the quick time-out.
RuntimeStatus quick_status(std::string_view endpoint, std::string model);

// ---- Builders from the stored runtime settings -------------------------------
// Each reads the settings afresh (`settings::load_runtime`: the defaults when
// the database cannot be opened) and never fails; the time-out is 300 s.

// The stored endpoint; `model` when it is present and not blank (taken
// untrimmed), else the stored reasoning model.
ReasoningClient client_for(const std::filesystem::path& db_path,
                           const std::optional<std::string>& model);
ReasoningClient client_for(const settings::RuntimeSummary& runtime,
                           const std::optional<std::string>& model,
                           std::chrono::milliseconds timeout = kDefaultTimeout);
// The stored endpoint with the stored reasoning, respectively vision, model.
ReasoningClient reasoning_client(const std::filesystem::path& db_path);
ReasoningClient vision_client(const std::filesystem::path& db_path);

// ---- Options ----------------------------------------------------------------

// The mode word, trimmed, matched ignoring ASCII case; when it is absent or
// blank, the fallback word (untrimmed; NORMAL when it matches nothing); NORMAL
// without either. An unknown mode word fails with the cognition-mode text.
Result<CognitionMode> parse_mode(const std::optional<std::string>& word,
                                 const std::optional<std::string>& fallback);

// Options with the builders' rules: max_tokens 512 when absent, 0 becomes 1,
// at most 4096; temperature 0.7; the mode from parse_mode.
Result<GenerateOptions> generate_options(std::string prompt, std::optional<std::string> system,
                                         std::optional<std::uint32_t> max_tokens,
                                         const std::optional<std::string>& mode,
                                         const std::optional<std::string>& fallback);

// ---- Request and reply ------------------------------------------------------

// Whether the server sends its reply whole or as a stream of NDJSON lines.
enum class Delivery : std::uint8_t { Whole, Streamed };

// The body of a generation request, members sorted by name: model, options
// (num_predict, temperature), prompt, stream, system, think.
nlohmann::json generate_body(std::string_view model, const GenerateOptions& options,
                             Delivery delivery);

// The result read from a finished reply (plain) or final stream message.
GenerationResult read_result(const nlohmann::json& reply, std::string text,
                             std::string_view fallback_model);

// The installed models of a /api/tags body, or the not-JSON / no-list error.
Result<std::vector<LocalModel>> parse_model_list(std::string_view body);
// One entry of the list; nothing when it has no string "name".
std::optional<LocalModel> parse_model_entry(const nlohmann::json& entry);

// Whether an installed model name fills a configured one: equal byte for byte,
// or the configured name followed by ":" and a tag.
bool name_fills(std::string_view installed, std::string_view configured);

// Whether some name of `names` fills `configured`.
bool is_installed(const std::vector<std::string>& names, std::string_view configured);

// ---- Replies ----------------------------------------------------------------
// What the operations make of the reply their one exchange got: each
// operation is the loopback rule, send_to_server and one of these.

// list_models: the whole body, read as a model list.
Result<std::vector<LocalModel>> read_model_list(net::Response& reply);
// generate: the whole body, a refusal outside 200..299, else the result.
Result<GenerationResult> read_generation(net::Response& reply, std::string_view model);
// generate_streaming: a refusal outside 200..299, else the NDJSON lines
// through a StreamAssembly until one says done or the body ends; `cancelled`
// is asked before every line, and a failed read it caused is the cancel.
Result<GenerationResult> read_generation_stream(net::Response& reply, const ChunkSink& sink,
                                                const CancelCheck& cancelled,
                                                std::string_view model);

// What a streamed generation has gathered from its lines: the text so far,
// whether the thinking mark went out, and the final message once a line
// said done.
class StreamAssembly {
  public:
    explicit StreamAssembly(const ChunkSink& sink) : sink_(sink) {}

    // Takes one line of the reply: a thinking value (the first non-empty one
    // sends the one thinking mark), a response piece (appended to the text
    // and handed to the sink at once) and "done"; true once the line said
    // done. A line that is not JSON fails.
    Result<bool> take(std::string_view line);
    // The result once the stream has ended: the final message's counters
    // with the text gathered (`client_model` when it names none).
    Result<GenerationResult> finish(std::string_view client_model) &&;

  private:
    const ChunkSink& sink_;
    std::string text_;
    bool thinking_sent_ = false;
    std::optional<nlohmann::json> final_;
};

// ---- Error texts ------------------------------------------------------------

// "Local reasoning engine unavailable: {detail}"
std::string prefixed(std::string_view detail);

// The cause of a failed exchange as a detail sentence shows it: the
// transport's detail (no URL), trimmed of white space and then of ":" and
// blanks, cut to `max_chars` characters; the trimmed detail when nothing
// would be left.
std::string transport_cause(const net::TransportError& error, std::size_t max_chars = 120);

// The model server's own error text the same way, without a parenthesised
// URL it may carry.
std::string clean_server_error(std::string_view text, std::size_t max_chars = 120);

// The error for a generation reply whose status is outside 200..299.
std::string http_error(int status, std::string_view body);
std::string not_json_error();

// ---- The wire ---------------------------------------------------------------

// Sends one request to the model server `server` (an endpoint that passed the
// loopback rule): dials only the addresses and port the rule handed back, the
// request path being the endpoint's own path followed by `api_path`. An
// endpoint without a usable port fails before any request, without a URL.
Result<net::Response, net::TransportError> send_to_server(const settings::LoopbackTarget& server,
                                                          std::string_view method,
                                                          std::string_view api_path,
                                                          std::string body,
                                                          const net::Timeouts& timeouts);

}  // namespace kyv::reasoning::ollama
