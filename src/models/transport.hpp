// The model server transport: how model management (the job registry and the
// model commands) talks to the local model server. It lists the installed and
// the loaded models, downloads a model while reporting its progress, removes
// a model and runs a short test generation.
//
// Every operation but `endpoint` first applies the loopback rule and opens no
// connection when it fails. Errors are full sentences for the operator. A
// transport is immutable and is shared (as a std::shared_ptr<ModelTransport>)
// between a command and the job threads it starts; each operation builds its
// own HTTP client and blocks its thread for one exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reasoning/generation.hpp"
#include "util/result.hpp"

namespace kyv::net {
class Response;
}

namespace kyv::models::transport {

inline constexpr std::string_view kMustBeLocal =
    "The model runtime must be on this machine. Kyv will not fetch a model from, or send a prompt "
    "to, an "
    "address that is not loopback.";
// The head of the texts for a request that got no reply.
inline constexpr std::string_view kNoAnswer = "The model runtime did not answer";
inline constexpr std::string_view kPullUnfinished =
    "The download stopped before the runtime said it had finished.";

// The time-out of the transports the model commands build.
inline constexpr std::chrono::milliseconds kDefaultTimeout{15'000};
// A pull dials within 10 s and then waits at most 30 s for the head and for
// each read of its progress stream; the download as a whole has no limit.
inline constexpr std::chrono::milliseconds kPullConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kPullWaitTimeout{30'000};
// The test generation's own time-out, whatever the transport's.
inline constexpr std::chrono::milliseconds kTestTimeout{300'000};

// One event of a download's progress stream.
struct PullProgress {
    enum class Kind { Progress, Error, Done };
    Kind kind = Kind::Progress;
    std::string status;  // Progress: the trimmed status
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::string error;  // Error: the trimmed "error" text

    static PullProgress progress(std::string status, std::uint64_t completed, std::uint64_t total);
    static PullProgress failed(std::string error);
    static PullProgress done();
    bool operator==(const PullProgress&) const = default;
};

// Takes every progress event and the done event (never an error) on the
// pulling thread; returning true stops the download.
using PullSink = std::function<bool(const PullProgress&)>;

enum class PullOutcome {
    Finished,  // the runtime said success and the sink did not ask to stop
    Stopped,   // the sink asked to stop (even on the success line)
};

class ModelTransport {
  public:
    virtual ~ModelTransport() = default;
    virtual const std::string& endpoint() const = 0;
    virtual Result<std::vector<reasoning::LocalModel>> list_installed() const = 0;
    virtual Result<std::vector<std::string>> list_loaded() const = 0;
    virtual Result<PullOutcome> pull(std::string_view model, const PullSink& sink) const = 0;
    virtual Result<void> remove(std::string_view model) const = 0;
    virtual Result<reasoning::GenerationResult> test_generate(std::string_view model,
                                                              std::string_view prompt,
                                                              std::uint32_t max_tokens) const = 0;
};

// The transport to the model server's HTTP API.
class OllamaTransport final : public ModelTransport {
  public:
    // `endpoint` loses every trailing "/"; `timeout` bounds the list and
    // remove requests (connect, head, each read).
    OllamaTransport(std::string_view endpoint, std::chrono::milliseconds timeout);

    const std::string& endpoint() const override { return endpoint_; }
    // GET /api/tags, read whatever the status: the reasoning client's list.
    Result<std::vector<reasoning::LocalModel>> list_installed() const override;
    // GET /api/ps, read whatever the status.
    Result<std::vector<std::string>> list_loaded() const override;
    // POST /api/pull, then one sink call per progress line until success.
    Result<PullOutcome> pull(std::string_view model, const PullSink& sink) const override;
    // DELETE /api/delete; any 2xx status is success.
    Result<void> remove(std::string_view model) const override;
    // One plain generation with the budget as given (no clamping), mode
    // NORMAL, no system text, through a reasoning client of 300 s.
    Result<reasoning::GenerationResult> test_generate(std::string_view model,
                                                      std::string_view prompt,
                                                      std::uint32_t max_tokens) const override;

  private:
    std::string endpoint_;
    std::chrono::milliseconds timeout_;
};

std::shared_ptr<ModelTransport> new_transport(std::string_view endpoint,
                                              std::chrono::milliseconds timeout = kDefaultTimeout);

// ---- Replies ----------------------------------------------------------------
// What the operations make of the reply their one exchange got.

// list_installed, list_loaded: the whole body, whatever the status.
Result<std::string> read_list_body(net::Response& reply);
// pull: a refusal outside 200..299, else one sink call per progress line
// until success.
Result<PullOutcome> read_pull(net::Response& reply, const PullSink& sink);
// remove of `model`: any 2xx status is success, else the refusal.
Result<void> read_removal(net::Response& reply, std::string_view model);

// ---- Pieces of the operations -----------------------------------------------

// A refusal body's first line: up to the first line feed (a carriage return
// before it dropped), trimmed, at most 200 characters; bytes that are not
// UTF-8 become U+FFFD.
std::string first_line(std::string_view body);

// One line of the progress stream: nothing for a line to skip (blank, not
// JSON, no status), else a progress, done or error event.
std::optional<PullProgress> parse_pull_line(std::string_view line);

// The names of a /api/ps body; fails only on a body that is not JSON.
Result<std::vector<std::string>> parse_loaded_list(std::string_view body);
// Each element's "name", or its "model" when it has no "name", when that
// member is a string; other elements are skipped.
std::vector<std::string> loaded_names(const nlohmann::json& models);

}  // namespace kyv::models::transport
