// The vision client: the only way this system has an image read by a model.
// It speaks to the local model server through the reasoning client's road (the
// loopback rule, then exactly the address and port the rule checked, one
// exchange per call on a fresh connection) but keeps texts and rules of its
// own:
//   - every failure text begins with "Local vision engine unavailable: ";
//   - a model is installed only when a listed name equals the configured one
//     byte for byte ("llava" is not filled by "llava:latest");
//   - a model list that is not JSON, or has no "models" array, is an empty
//     list, not an error; the list's HTTP status is not looked at;
//   - the time-out bounds the whole exchange (connect to the end of the body).
//
// `VisionModel` is the interface a look reads a capture through, so that a
// look can be tried against a stand-in; `Client` is the real one.
// Thread safety: nothing is shared between calls; any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reasoning/generation.hpp"
#include "reasoning/ollama.hpp"
#include "settings/runtime.hpp"
#include "util/result.hpp"

namespace kyv::vision::ollama {

// The fixed head of every failure text of describe_image.
inline constexpr std::string_view kPrefix = "Local vision engine unavailable";
// The status reason (and, after the prefix, the failure) for an endpoint that
// fails the loopback rule.
inline constexpr std::string_view kMustBeLocal = "the vision runtime must be local";
// The time-out of every vision client the callers build.
inline constexpr std::chrono::milliseconds kTimeout{300'000};

// What describe_image is asked.
struct VisionRequest {
    std::filesystem::path image_path;  // the PNG capture file
    std::string prompt;
    std::uint32_t num_predict = 0;  // the most tokens the model may generate
};

// What the model made of the image. `text` is the reply as received.
struct ImageDescription {
    std::string text;
    std::string model;
    double load_seconds = 0;
    double eval_seconds = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t eval_tokens = 0;
};

// Reads images; the real one is Client, tests may stand in their own.
class VisionModel {
  public:
    virtual ~VisionModel() = default;
    // READY or MODEL_MISSING with the listed names, or UNAVAILABLE; never fails.
    virtual reasoning::RuntimeStatus list_models() const = 0;
    virtual Result<ImageDescription> describe_image(const VisionRequest& request) const = 0;
};

// The installed names of a /api/tags body, in the server's order: the string
// "name" of each element of its "models" array. Anything else is empty.
std::vector<std::string> model_names(std::string_view body);

// The server's models for `client`'s model name (its time-out bounds the
// whole exchange).
reasoning::RuntimeStatus list_models(const reasoning::ollama::ReasoningClient& client);

// Sends the capture at `request.image_path`, Base64 in the body, with the
// prompt and the fixed sampling options (temperature 0.1, a context of 8192).
// Nothing is read or sent for an endpoint that fails the loopback rule, and
// nothing is sent for a capture that cannot be read or is empty.
Result<ImageDescription> describe_image(const reasoning::ollama::ReasoningClient& client,
                                        const VisionRequest& request);

// What the two operations make of the reply their one exchange got: the
// model list's body, whatever its status, judged for `model`; the
// description's status and body (`model` when the reply names none).
reasoning::RuntimeStatus read_model_status(net::Response& reply, std::string_view model);
Result<ImageDescription> read_description(net::Response& reply, std::string_view model);

// The request body describe_image sends (members sorted by name).
std::string describe_body(std::string_view model, std::string_view image_base64,
                          const VisionRequest& request);

// The real vision model: the two operations above on one client record.
class Client final : public VisionModel {
  public:
    explicit Client(reasoning::ollama::ReasoningClient client) : client_(std::move(client)) {}

    const reasoning::ollama::ReasoningClient& record() const { return client_; }

    reasoning::RuntimeStatus list_models() const override;
    Result<ImageDescription> describe_image(const VisionRequest& request) const override;

  private:
    reasoning::ollama::ReasoningClient client_;
};

// The client the vision callers build: the stored endpoint, `model` when it is
// present and not blank (taken as written), else the stored vision model, and
// the 300 s time-out.
Client client_for(const settings::RuntimeSummary& runtime, const std::optional<std::string>& model);
// The same from the settings stored at `db_path` (their defaults when the
// database cannot be read).
Client client_for(const std::filesystem::path& db_path, const std::optional<std::string>& model);

}  // namespace kyv::vision::ollama
