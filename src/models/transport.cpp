// The model server transport over the reasoning client's dialer: the loopback
// rule, one request to exactly the checked address, then a whole-body read
// (lists, refusals) or the pull's progress stream read line by line.
#include "models/transport.hpp"

#include <fmt/format.h>

#include "reasoning/ollama.hpp"
#include "settings/endpoint.hpp"
#include "text/text.hpp"

namespace kyv::models::transport {
namespace {

using nlohmann::json;
namespace ollama = reasoning::ollama;

// {"model":m,"name":m} (and "stream":true for a pull), members sorted.
std::string model_body(std::string_view model, ollama::Delivery delivery) {
    json body = json::object();
    body["model"] = model;
    body["name"] = model;
    // "stream" is left out, not set to false, for a whole reply: a removal of m sends
    // {"model":"m","name":"m"}. dump() throws on a string that is not valid UTF-8, so the model
    // name must be valid UTF-8.
    if (delivery == ollama::Delivery::Streamed) body["stream"] = true;
    return body.dump();
}

// The loopback rule, then one request; a request without a reply gives the
// transport's no-answer text.
Result<net::Response> exchange(std::string_view endpoint, std::string_view method,
                               std::string_view api_path, std::string body,
                               const net::Timeouts& timeouts) {
    // The request below goes to the value this check returned, so the address checked and the
    // address dialled cannot differ.
    const auto server = settings::check_loopback_endpoint(endpoint);
    if (!server) return fail(std::string(kMustBeLocal));
    // Tested before anything is sent, so a bad port gets its own sentence and is not reported as a
    // runtime that did not answer.
    if (const auto port = server->port(); !port) {
        return fail(fmt::format("The HTTP client could not be built: {}", port.error()));
    }
    auto reply = ollama::send_to_server(*server, method, api_path, std::move(body), timeouts);
    if (!reply) {
        return fail(fmt::format("{}: {}", kNoAnswer, ollama::transport_cause(reply.error(), 160)));
    }
    return std::move(*reply);
}

// The whole body of a list reply, whatever its status.
Result<std::string> list_body(std::string_view endpoint, std::string_view api_path,
                              std::chrono::milliseconds timeout) {
    auto reply = TRY(exchange(endpoint, "GET", api_path, {}, net::Timeouts::all(timeout)));
    return read_list_body(reply);
}

// The first line of a refusal's trimmed body; empty when there is none or it
// cannot be read.
std::string refusal_text(net::Response& reply) {
    // A failed read is deliberately folded into the empty text: the callers then fall back to a
    // sentence with the status alone, and the refusal itself is still reported.
    const auto body = reply.read_body();
    // Trimming before the cut keeps leading blank lines from hiding the message: "\nmodel not
    // found\nmore" gives "model not found", not an empty line.
    return body ? first_line(text::trim(*body)) : std::string{};
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

PullProgress PullProgress::progress(std::string status, std::uint64_t completed,
                                    std::uint64_t total) {
    return {Kind::Progress, std::move(status), completed, total, {}};
}
PullProgress PullProgress::failed(std::string error) {
    return {Kind::Error, {}, 0, 0, std::move(error)};
}
PullProgress PullProgress::done() {
    return {Kind::Done, {}, 0, 0, {}};
}

// The endpoint is stored unchecked, so construction does not report a bad one; each operation
// applies the loopback rule itself and returns the error. The API paths begin with "/", hence the
// stripping.
OllamaTransport::OllamaTransport(std::string_view endpoint, std::chrono::milliseconds timeout)
    : endpoint_(ollama::strip_trailing_slashes(endpoint)), timeout_(timeout) {}

std::shared_ptr<ModelTransport> new_transport(std::string_view endpoint,
                                              std::chrono::milliseconds timeout) {
    return std::make_shared<OllamaTransport>(endpoint, timeout);
}

Result<std::vector<reasoning::LocalModel>> OllamaTransport::list_installed() const {
    // TRY returns early with the error, so the parser only sees a body that was read to its end.
    return ollama::parse_model_list(TRY(list_body(endpoint_, "/api/tags", timeout_)));
}

Result<std::vector<std::string>> OllamaTransport::list_loaded() const {
    return parse_loaded_list(TRY(list_body(endpoint_, "/api/ps", timeout_)));
}

Result<PullOutcome> OllamaTransport::pull(std::string_view model, const PullSink& sink) const {
    // The limits apply to each wait, not to their sum: a stream that sends a line every 20 s may
    // run for hours, while a silence of more than 30 s ends the pull.
    const net::Timeouts timeouts{kPullConnectTimeout, kPullWaitTimeout, kPullWaitTimeout};
    auto reply = TRY(exchange(endpoint_, "POST", "/api/pull",
                              model_body(model, ollama::Delivery::Streamed), timeouts));
    return read_pull(reply, sink);
}

Result<void> OllamaTransport::remove(std::string_view model) const {
    auto reply =
        TRY(exchange(endpoint_, "DELETE", "/api/delete", model_body(model, ollama::Delivery::Whole),
                     net::Timeouts::all(timeout_)));
    return read_removal(reply, model);
}

Result<std::string> read_list_body(net::Response& reply) {
    auto body = reply.read_body();
    // A reply that breaks off within its body gets the same opening words as a request that got no
    // reply at all.
    if (!body) return fail(fmt::format("{}: {}", kNoAnswer, body.error()));
    return body;
}

Result<PullOutcome> read_pull(net::Response& reply, const PullSink& sink) {
    // A refusal is read as one whole body, not as progress lines, so the sink is never called for
    // it.
    if (!is_success(reply.status())) {
        const std::string refusal = refusal_text(reply);
        if (refusal.empty())
            return fail(
                fmt::format("The runtime refused the download with HTTP {}.", reply.status()));
        return fail(
            fmt::format("The runtime refused the download (HTTP {}): {}", reply.status(), refusal));
    }
    for (;;) {
        // There are three outcomes: an error means the connection broke, an empty optional means
        // the stream ended, and otherwise there is a line, which may be blank.
        auto line = reply.read_line();
        if (!line) return fail(fmt::format("The download stream broke: {}", line.error()));
        // The success line returns from the loop below, so reaching the end of the stream here
        // means that none was seen, however complete the last counts looked.
        if (!*line) return fail(std::string(kPullUnfinished));
        auto event = parse_pull_line(**line);
        if (!event) continue;
        // A failure can still arrive after a 2xx status, as a line of the stream. It ends the pull
        // here, before the sink call, which keeps errors away from the sink.
        if (event->kind == PullProgress::Kind::Error) return fail(std::move(event->error));
        // The sink sees the done event too, and its answer is tested before the kind, so a stop
        // asked for on the success line gives Stopped, not Finished.
        const bool stop = sink(*event);
        if (stop) return PullOutcome::Stopped;
        if (event->kind == PullProgress::Kind::Done) return PullOutcome::Finished;
    }
}

Result<void> read_removal(net::Response& reply, std::string_view model) {
    if (is_success(reply.status())) return {};
    const std::string refusal = refusal_text(reply);
    if (refusal.empty())
        return fail(
            fmt::format("The runtime refused to remove {} (HTTP {}).", model, reply.status()));
    return fail(fmt::format("The runtime refused to remove {} (HTTP {}): {}", model, reply.status(),
                            refusal));
}

Result<reasoning::GenerationResult> OllamaTransport::test_generate(std::string_view model,
                                                                   std::string_view prompt,
                                                                   std::uint32_t max_tokens) const {
    // This operation does not pass through exchange(), so it has to apply the loopback rule itself
    // before a client is built or the prompt is sent.
    if (!settings::is_loopback_endpoint(endpoint_)) return fail(std::string(kMustBeLocal));
    reasoning::GenerateOptions options;
    options.prompt = std::string(prompt);
    options.max_tokens = max_tokens;
    options.temperature = 0.7F;
    options.mode = reasoning::CognitionMode::Normal;
    // The client is a temporary that lives until generate() returns, so no state carries over
    // between tests. It gets kTestTimeout in place of timeout_.
    return ollama::new_client(endpoint_, std::string(model), kTestTimeout).generate(options);
}

// ---- Pieces of the operations -----------------------------------------------

std::string first_line(std::string_view body) {
    // Decoding comes first so that the cut below counts characters of valid text. The views that
    // follow point into this string, which is why the result is returned as a copy.
    const std::string decoded = text::from_utf8_lossy(body);
    std::string_view line = decoded;
    if (const std::size_t nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return std::string(text::cut_to_scalars(text::trim(line), 200));
}

std::optional<PullProgress> parse_pull_line(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value, so one garbled
    // line is skipped and the download goes on.
    const json message = json::parse(trimmed, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    // "error" is looked at before "status" and wins when a line has both:
    // {"status":"success","error":"disk full"} is a failure. An "error" that is not a string is
    // ignored.
    if (const auto error = message.find("error"); error != message.end() && error->is_string()) {
        return PullProgress::failed(std::string(text::trim(error->get_ref<const std::string&>())));
    }
    const auto status_member = message.find("status");
    // A missing status, one that is not a string and a blank one all end up as an empty view, so
    // the single test below skips them. The view points into `message` and must be copied before
    // returning.
    const std::string_view status = status_member != message.end() && status_member->is_string()
                                        ? text::trim(status_member->get_ref<const std::string&>())
                                        : std::string_view{};
    if (status.empty()) return std::nullopt;
    // The whole status must match, in any letter case: "Success" ends the pull, while "success
    // soon" is ordinary progress.
    if (text::ascii_iequals(status, "success")) return PullProgress::done();
    return PullProgress::progress(std::string(status), ollama::count_member(message, "completed"),
                                  ollama::count_member(message, "total"));
}

Result<std::vector<std::string>> parse_loaded_list(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return fail(std::string("the runtime did not answer with JSON"));
    const auto models = parsed.is_object() ? parsed.find("models") : parsed.end();
    // Valid JSON without a "models" array means that nothing is loaded: {}, [] and {"models":null}
    // each give an empty list, not an error.
    if (!parsed.is_object() || models == parsed.end() || !models->is_array())
        return std::vector<std::string>{};
    return loaded_names(*models);
}

std::vector<std::string> loaded_names(const nlohmann::json& models) {
    std::vector<std::string> names;
    for (const auto& entry : models) {
        if (!entry.is_object()) continue;
        auto member = entry.find("name");
        // The fallback depends on "name" being absent, not on its type: {"model":"a"} gives "a",
        // but {"name":5,"model":"a"} gives nothing. Order and duplicates are kept.
        if (member == entry.end()) member = entry.find("model");
        if (member != entry.end() && member->is_string())
            names.push_back(member->get<std::string>());
    }
    return names;
}

}  // namespace kyv::models::transport
