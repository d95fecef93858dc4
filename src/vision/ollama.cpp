// The vision client's two exchanges with the local model server: the model
// list (GET /api/tags) and one image description (POST /api/generate, one
// Base64 image, not streamed).
#include "vision/ollama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "settings/endpoint.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"

namespace kyv::vision::ollama {
namespace {

using nlohmann::json;
using reasoning::RuntimeStatus;
using reasoning::ollama::ReasoningClient;

// The sampling options of every image request.
constexpr double kTemperature = 0.1;
// The window has to hold the prompt, the image and the generated tokens together, so a look's 700
// report tokens come out of these 8192.
constexpr std::uint32_t kContextTokens = 8192;

std::string prefixed(std::string_view detail) {
    return fmt::format("{}: {}", kPrefix, detail);
}

// One exchange with the server the rule accepted; the failure is the
// prefixed cause.
Result<net::Response> send(const settings::LoopbackTarget& server, const ReasoningClient& client,
                           std::string_view method, std::string_view api_path, std::string body) {
    // Connects to the target that passed the loopback check instead of reading client.endpoint()
    // again, so callers must run the check first. The HTTP status is left to the callers, which
    // treat it differently.
    auto reply = reasoning::ollama::send_to_server(server, method, api_path, std::move(body),
                                                   net::Timeouts::within(client.timeout()));
    // The error already carries the prefix when it leaves here; callers pass it on as it is, since
    // a second call to prefixed would double the head.
    if (!reply) return fail(prefixed(reasoning::ollama::transport_cause(reply.error())));
    return std::move(*reply);
}

// The member when it is a JSON string, else empty.
std::string string_or_empty(const json& j, const char* name) {
    // A missing member, a member of another type and a reply that is no object all give the same
    // empty string: {"response":5} reads as "".
    if (!j.is_object()) return {};
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

std::vector<std::string> model_names(std::string_view body) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // falls out at the next test.
    const json parsed = json::parse(body, nullptr, false);
    std::vector<std::string> names;
    if (!parsed.is_object()) return names;
    const auto list = parsed.find("models");
    if (list == parsed.end() || !list->is_array()) return names;
    // Unusable entries are skipped without losing the rest:
    // {"models":[{"name":"llava:latest"},{"size":1},7]} gives just "llava:latest".
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
    return names;
}

RuntimeStatus list_models(const ReasoningClient& client) {
    const auto server = settings::check_loopback_endpoint(client.endpoint());
    // The reason goes into the status without the prefix, unlike the same failure in
    // describe_image.
    if (!server) return RuntimeStatus::not_local(std::string(kMustBeLocal));
    auto reply = send(*server, client, "GET", "/api/tags", {});
    if (!reply) return RuntimeStatus::unavailable(reply.error());
    return read_model_status(*reply, client.model());
}

RuntimeStatus read_model_status(net::Response& reply, std::string_view model) {
    auto body = reply.read_body();
    // The body's error is bare, so it is prefixed here, whereas the error from send in list_models
    // is not.
    if (!body) return RuntimeStatus::unavailable(prefixed(body.error()));
    std::vector<std::string> names = model_names(*body);
    // Decided before the names are moved into the status below. An empty list, such as the one an
    // HTML error page yields, ends as MODEL_MISSING with no names.
    const bool installed = std::find(names.begin(), names.end(), model) != names.end();
    return installed ? RuntimeStatus::ready(std::string(model), std::move(names))
                     : RuntimeStatus::model_missing(std::string(model), std::move(names));
}

std::string describe_body(std::string_view model, std::string_view image_base64,
                          const VisionRequest& request) {
    json body = json::object();
    body["model"] = model;
    body["prompt"] = request.prompt;
    body["images"] = json::array({image_base64});
    // Without streaming the server answers with one JSON object, which is what read_description
    // parses; a streamed reply would be a series of objects and fail there as not JSON.
    body["stream"] = false;
    body["options"] = {{"num_predict", request.num_predict},
                       {"temperature", kTemperature},
                       {"num_ctx", kContextTokens}};
    // The prompt is ours and the image is Base64, so this never meets bad
    // UTF-8; replacing keeps it from throwing if it ever did.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ImageDescription> describe_image(const ReasoningClient& client,
                                        const VisionRequest& request) {
    const auto server = settings::check_loopback_endpoint(client.endpoint());
    // Tested before the capture is opened, so image data is neither loaded nor encoded for an
    // endpoint that is not local.
    if (!server) return fail(prefixed(kMustBeLocal));

    auto image = platform::read_file(request.image_path);
    if (!image) return fail(prefixed(fmt::format("cannot read the capture: {}", image.error())));
    if (image->empty()) return fail(prefixed("the capture is empty"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data());
    // Base64 writes 4 characters for each 3 bytes, so a capture of 3,000,000 bytes becomes
    // 4,000,000 characters, which describe_body then copies into the request.
    std::string encoded = util::base64(std::span(bytes, image->size()));
    std::string body = describe_body(client.model(), encoded, request);
    // The body now has its own copy, so the raw and encoded images are let go before a wait that
    // may last minutes. `bytes` points into the cleared buffer and must not be used after this.
    image->clear();
    image->shrink_to_fit();
    encoded.clear();
    encoded.shrink_to_fit();

    auto reply = TRY(send(*server, client, "POST", "/api/generate", std::move(body)));
    return read_description(reply, client.model());
}

// The tests run from the outside in: status, body, JSON, then words. For a status such as 404 the
// body is not read, so the failure names only the number.
Result<ImageDescription> read_description(net::Response& reply, std::string_view model) {
    if (reply.status() < 200 || reply.status() > 299)
        return fail(prefixed(fmt::format("the runtime returned HTTP {}", reply.status())));
    auto text = reply.read_body();
    if (!text) return fail(prefixed(text.error()));
    const json parsed = json::parse(*text, nullptr, false);
    // Only text that does not parse stops here. Valid JSON of the wrong shape, such as [], goes on
    // and fails below for having no words.
    if (parsed.is_discarded()) return fail(prefixed("the runtime did not answer with JSON"));

    ImageDescription d;
    d.text = string_or_empty(parsed, "response");
    if (text::is_blank(d.text)) return fail(prefixed("the runtime returned no words"));
    // The server's own name for the model wins over the requested one, so the stored observation
    // records what the reply says was used.
    const auto named = parsed.is_object() ? parsed.find("model") : parsed.end();
    d.model = named != parsed.end() && named->is_string() ? named->get<std::string>()
                                                          : std::string(model);
    // Counters: a non-negative integer's low 32 bits, anything else 0.
    using reasoning::ollama::count_member;
    d.prompt_tokens = static_cast<std::uint32_t>(count_member(parsed, "prompt_eval_count"));
    d.eval_tokens = static_cast<std::uint32_t>(count_member(parsed, "eval_count"));
    // Durations arrive in nanoseconds: 2500000000 becomes 2.5 seconds, and a missing counter
    // becomes 0.
    d.load_seconds = static_cast<double>(count_member(parsed, "load_duration")) / 1e9;
    d.eval_seconds = static_cast<double>(count_member(parsed, "eval_duration")) / 1e9;
    return d;
}

RuntimeStatus Client::list_models() const {
    // The qualified name is needed: inside the class a plain list_models would find this member,
    // not the free function.
    return ollama::list_models(client_);
}

Result<ImageDescription> Client::describe_image(const VisionRequest& request) const {
    return ollama::describe_image(client_, request);
}

Client client_for(const settings::RuntimeSummary& runtime,
                  const std::optional<std::string>& model) {
    // A blank name counts as no name, so "  " falls back to the stored vision model instead of
    // asking the server for a model called "  ".
    const bool usable = model && !text::is_blank(*model);
    return Client(reasoning::ollama::new_client(runtime.endpoint,
                                                usable ? *model : runtime.vision_model, kTimeout));
}

Client client_for(const std::filesystem::path& db_path, const std::optional<std::string>& model) {
    // Settings are loaded each time a client is built, and the client keeps what it was given; a
    // changed endpoint or model reaches only clients built afterwards.
    return client_for(settings::load_runtime(db_path), model);
}

}  // namespace kyv::vision::ollama
