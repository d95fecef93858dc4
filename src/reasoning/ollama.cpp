// The plain operations of the reasoning client and the pieces they share with
// the other model clients. Every exchange: loopback rule, a fresh connection to
// the checked address, one request, the whole reply body, a JSON reading.
#include "reasoning/ollama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "text/text.hpp"

namespace kyv::reasoning::ollama {
namespace {

using nlohmann::json;

// A value of the wrong type counts as missing. find also gives end() when j is not an object, so
// that case ends here without an exception.
std::optional<std::string> string_member(const json& j, const char* name) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty string counts as absent too, so the JSON writer shows null rather than "".
std::optional<std::string> non_empty_string_member(const json& j, const char* name) {
    auto value = string_member(j, name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

net::Timeouts timeouts_of(std::chrono::milliseconds timeout) {
    return net::Timeouts::all(timeout);
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view endpoint) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return endpoint;
}

std::uint64_t count_member(const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    if (it == j.end()) return 0;
    // The parser stores non-negative integers as unsigned; the signed branch below serves values
    // built in code. A negative number, a fraction such as 12.5 or a string ends as 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// ---- Client -----------------------------------------------------------------

ReasoningClient::ReasoningClient(std::string_view endpoint, std::string model,
                                 std::chrono::milliseconds timeout)
    : endpoint_(strip_trailing_slashes(endpoint)), model_(std::move(model)), timeout_(timeout) {}

ReasoningClient new_client(std::string_view endpoint, std::string model,
                           std::chrono::milliseconds timeout) {
    return ReasoningClient(endpoint, std::move(model), timeout);
}

ReasoningClient client_for(const settings::RuntimeSummary& runtime,
                           const std::optional<std::string>& model,
                           std::chrono::milliseconds timeout) {
    // Blankness decides only which model is taken: "   " falls back to the stored one, while "
    // llama3" is used with its leading space.
    const bool usable = model && !text::is_blank(*model);
    return ReasoningClient(runtime.endpoint, usable ? *model : runtime.reasoning_model, timeout);
}

ReasoningClient client_for(const std::filesystem::path& db_path,
                           const std::optional<std::string>& model) {
    return client_for(settings::load_runtime(db_path), model);
}

ReasoningClient reasoning_client(const std::filesystem::path& db_path) {
    // One read supplies both the endpoint and the model, so the two come from the same settings.
    const auto runtime = settings::load_runtime(db_path);
    return ReasoningClient(runtime.endpoint, runtime.reasoning_model, kDefaultTimeout);
}

ReasoningClient vision_client(const std::filesystem::path& db_path) {
    const auto runtime = settings::load_runtime(db_path);
    return ReasoningClient(runtime.endpoint, runtime.vision_model, kDefaultTimeout);
}

Result<std::vector<LocalModel>> ReasoningClient::list_models() const {
    // The empty check means that nothing interrupts the exchange before its time-out.
    return list_models_unless({});
}

Result<std::vector<LocalModel>> ReasoningClient::list_models_unless(
    const CancelCheck& cancelled) const {
    // The checked target, not the endpoint text, goes on to send_to_server, so what is dialled is
    // what passed the rule.
    const auto server = settings::check_loopback_endpoint(endpoint_);
    if (!server) return fail(prefixed(kMustBeLocal));
    net::Timeouts timeouts = timeouts_of(timeout_);
    timeouts.interrupt = cancelled;
    auto reply = send_to_server(*server, "GET", "/api/tags", {}, timeouts);
    if (!reply) return fail(prefixed(transport_cause(reply.error())));
    return read_model_list(*reply);
}

// The HTTP status plays no part here: an HTML error page fails as not JSON, and a JSON error
// object fails for want of a "models" array.
Result<std::vector<LocalModel>> read_model_list(net::Response& reply) {
    auto body = reply.read_body();
    if (!body) return fail(prefixed(body.error()));
    return parse_model_list(*body);
}

RuntimeStatus quick_status(std::string_view endpoint, std::string model) {
    return new_client(endpoint, std::move(model), kQuickStatusTimeout).status();
}

RuntimeStatus ReasoningClient::status() const {
    return status(CancelCheck{});
}

RuntimeStatus ReasoningClient::status(const CancelCheck& cancelled) const {
    // Tested here although list_models_unless tests it again: that method would return a prefixed
    // text, which would be reported as Cause::Engine instead of NotLocal with the bare reason.
    if (!settings::is_loopback_endpoint(endpoint_))
        return RuntimeStatus::not_local(std::string(kMustBeLocal));
    auto models = list_models_unless(cancelled);
    if (!models) return RuntimeStatus::unavailable(models.error());
    std::vector<std::string> available;
    // Moves the names out, so the entries of models must not be read for their names after this
    // loop.
    for (auto& m : *models) available.push_back(std::move(m.name));
    const bool installed = std::any_of(available.begin(), available.end(),
                                       [&](const auto& name) { return name_fills(name, model_); });
    // The status carries the name as configured, not the installed one that filled it: with
    // "llama3" configured and "llama3:latest" installed, the model is "llama3". The search is
    // finished before available is moved.
    return installed ? RuntimeStatus::ready(model_, std::move(available))
                     : RuntimeStatus::model_missing(model_, std::move(available));
}

Result<GenerationResult> ReasoningClient::generate(const GenerateOptions& options) const {
    const auto server = settings::check_loopback_endpoint(endpoint_);
    if (!server) return fail(prefixed(kMustBeLocal));
    // Delivery::Whole asks for a single JSON document, which read_generation depends on because it
    // parses the body in one go.
    const std::string body = generate_body(model_, options, Delivery::Whole).dump();
    auto reply = send_to_server(*server, "POST", "/api/generate", body, timeouts_of(timeout_));
    if (!reply) return fail(prefixed(transport_cause(reply.error())));
    return read_generation(*reply, model_);
}

Result<GenerationResult> read_generation(net::Response& reply, std::string_view model) {
    // The body is read before the status is judged, since a refusal's error text quotes the
    // server's own message from it.
    auto bytes = reply.read_body();
    if (!bytes) return fail(prefixed(bytes.error()));
    if (reply.status() < 200 || reply.status() > 299)
        return fail(http_error(reply.status(), *bytes));
    // With exceptions switched off, malformed input gives a discarded value that is tested next
    // instead of a throw.
    const json parsed = json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded()) return fail(not_json_error());
    // A reply that is not an object, or has no string "response", becomes "" and fails below, as
    // does text of white space alone. Accepted text is passed on untrimmed.
    std::string text = parsed.is_object() ? string_member(parsed, "response").value_or("") : "";
    if (text::is_blank(text)) return fail(prefixed("the runtime returned no text"));
    return read_result(parsed, std::move(text), model);
}

// ---- Options ----------------------------------------------------------------

Result<CognitionMode> parse_mode(const std::optional<std::string>& word,
                                 const std::optional<std::string>& fallback) {
    // An explicit word is held to the list while a fallback is forgiven: " deep " gives Deep and
    // "turbo" fails, but as a fallback "turbo" gives Normal, and so does " deep" because it is not
    // trimmed.
    if (word && !text::is_blank(*word)) {
        const std::string_view trimmed = text::trim(*word);
        if (const auto mode = parse_cognition_mode(trimmed)) return *mode;
        return fail(fmt::format("`{}` is not a cognition mode this build knows. Choose one of: {}.",
                                trimmed, "QUICK, NORMAL, DEEP, AUTO"));
    }
    if (fallback) return parse_cognition_mode(*fallback).value_or(CognitionMode::Normal);
    return CognitionMode::Normal;
}

Result<GenerateOptions> generate_options(std::string prompt, std::optional<std::string> system,
                                         std::optional<std::uint32_t> max_tokens,
                                         const std::optional<std::string>& mode,
                                         const std::optional<std::string>& fallback) {
    GenerateOptions options;
    options.mode = TRY(parse_mode(mode, fallback));
    options.prompt = std::move(prompt);
    options.system = std::move(system);
    // 0 becomes 1 and 10000 becomes 4096. generate_body may still double the value for Deep, so
    // this is not the final limit sent to the server.
    options.max_tokens = std::clamp<std::uint32_t>(max_tokens.value_or(512), 1, 4096);
    options.temperature = 0.7F;
    return options;
}

// ---- Request and reply ------------------------------------------------------

nlohmann::json generate_body(std::string_view model, const GenerateOptions& options,
                             Delivery delivery) {
    std::uint32_t num_predict = options.max_tokens;
    if (options.mode == CognitionMode::Deep) {
        // Deep gets twice the room, up to 8192: 512 becomes 1024 and 4096 becomes 8192. The
        // product is taken in 64 bits because options filled in without generate_options may hold
        // a value whose double would wrap in 32 bits.
        const std::uint64_t doubled = std::uint64_t{options.max_tokens} * 2;
        num_predict = static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, 8192));
    }
    json body = json::object();  // plain json: members sorted by name
    body["model"] = model;
    // Braced pairs that start with a string become an object here. The float widens to a double,
    // so 0.7F is sent as 0.699999988079071.
    body["options"] = {{"num_predict", num_predict},
                       {"temperature", static_cast<double>(options.temperature)}};
    body["prompt"] = options.prompt;
    body["stream"] = delivery == Delivery::Streamed;
    if (options.system) body["system"] = *options.system;
    // Leaving "think" out hands the choice to the server, which Normal does at any size. Auto
    // switches thinking off up to 1599 tokens and leaves it out from 1600.
    switch (options.mode) {
        case CognitionMode::Quick:
            body["think"] = false;
            break;
        case CognitionMode::Deep:
            body["think"] = true;
            break;
        case CognitionMode::Auto:
            if (options.max_tokens <= 1599) body["think"] = false;
            break;
        case CognitionMode::Normal:
            break;
    }
    return body;
}

GenerationResult read_result(const nlohmann::json& reply, std::string text,
                             std::string_view fallback_model) {
    GenerationResult r;
    r.text = std::move(text);
    r.model = string_member(reply, "model").value_or(std::string(fallback_model));
    r.prompt_tokens = static_cast<std::uint32_t>(count_member(reply, "prompt_eval_count"));
    r.completion_tokens = static_cast<std::uint32_t>(count_member(reply, "eval_count"));
    // The server reports durations in nanoseconds. An eval_duration of 2000000000 with an
    // eval_count of 100 gives 2.0 s and 50 tokens per second.
    r.load_seconds = static_cast<double>(count_member(reply, "load_duration")) / 1e9;
    r.generation_seconds = static_cast<double>(count_member(reply, "eval_duration")) / 1e9;
    // A missing or zero duration gives a rate of 0; dividing would produce an infinity or NaN,
    // which JSON cannot express.
    r.tokens_per_second = r.generation_seconds > 0 ? r.completion_tokens / r.generation_seconds : 0;
    return r;
}

Result<std::vector<LocalModel>> parse_model_list(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return fail(not_json_error());
    // The member is looked up only in an object; a top-level array or number takes end() and gets
    // the no-list error. An empty "models" array is a success with no models.
    const auto list = parsed.is_object() ? parsed.find("models") : parsed.end();
    if (!parsed.is_object() || list == parsed.end() || !list->is_array()) {
        return fail(prefixed("the runtime returned no model list"));
    }
    std::vector<LocalModel> models;
    for (const auto& entry : *list) {
        // An unusable entry is skipped, so one odd record does not cost the caller the rest of the
        // list.
        if (auto m = parse_model_entry(entry)) models.push_back(std::move(*m));
    }
    return models;
}

std::optional<LocalModel> parse_model_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto name = string_member(entry, "name");
    if (!name) return std::nullopt;
    LocalModel m;
    m.name = std::move(*name);
    m.size_bytes = count_member(entry, "size");
    // Missing details, or details that are not an object, leave both members absent and the model
    // still counts.
    if (const auto details = entry.find("details");
        details != entry.end() && details->is_object()) {
        m.parameter_size = non_empty_string_member(*details, "parameter_size");
        m.quantization = non_empty_string_member(*details, "quantization_level");
    }
    return m;
}

// "llama3" is filled by "llama3:8b" but not by "llama3.1:8b", because the character after the
// configured name must be ":". A configured "llama3:8b" is not filled by "llama3:latest". The size
// test guarantees that the indexed character exists.
bool name_fills(std::string_view installed, std::string_view configured) {
    return installed == configured ||
           (installed.size() > configured.size() && installed.starts_with(configured) &&
            installed[configured.size()] == ':');
}

bool is_installed(const std::vector<std::string>& names, std::string_view configured) {
    return std::ranges::any_of(names,
                               [&](const std::string& n) { return name_fills(n, configured); });
}

// ---- Error texts ------------------------------------------------------------

std::string prefixed(std::string_view detail) {
    return fmt::format("{}: {}", kPrefix, detail);
}

namespace {

// `text` trimmed of white space and then of ":" and blanks, cut to
// `max_chars` characters; `fallback` trimmed when nothing would be left.
std::string shortened(std::string_view text, std::string_view fallback, std::size_t max_chars) {
    std::string_view rest = text::trim(text);
    const std::size_t first = rest.find_first_not_of(": ");
    // substr would throw when given npos as its start, so text made up of colons and blanks
    // becomes an empty view here.
    rest = first == std::string_view::npos ? std::string_view{} : rest.substr(first);
    // For an empty view find_last_not_of returns npos, and adding 1 wraps it to 0, so the result
    // stays empty. Otherwise ": refused: " ends as "refused".
    rest = rest.substr(0, rest.find_last_not_of(": ") + 1);
    // The fallback loses white space but keeps its colons, so a detail of ":::" is shown as it is
    // rather than as nothing.
    if (rest.empty()) rest = text::trim(fallback);
    // Copied into a string because rest may view a local of the caller, as it does for
    // clean_server_error.
    return std::string(text::cut_to_scalars(rest, max_chars));
}

}  // namespace

std::string transport_cause(const net::TransportError& error, std::size_t max_chars) {
    return shortened(error.detail, error.detail, max_chars);
}

std::string clean_server_error(std::string_view text, std::size_t max_chars) {
    std::string cleaned(text);
    // Erases from the first " (http" to the last ")" in the text, so a parenthesis inside the URL
    // does not end the cut early; words between two such groups go as well. The leading space goes
    // too, so "pull failed (http...): timed out" becomes "pull failed: timed out".
    const std::size_t open = cleaned.find(" (http");
    const std::size_t close = cleaned.rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close) {
        cleaned.erase(open, close - open + 1);
    }
    // The uncleaned text is the fallback, so a message that was nothing but the parenthesis is
    // still shown.
    return shortened(cleaned, text, max_chars);
}

std::string http_error(int status, std::string_view body) {
    // A body that is not JSON is no error of its own: the discarded value is not an object, detail
    // stays empty and the text names just the status. A 404 with {"error":"model not found"} ends
    // in "HTTP 404: model not found".
    const json parsed = json::parse(body, nullptr, false);
    std::string detail;
    if (parsed.is_object()) {
        if (const auto error = string_member(parsed, "error")) detail = clean_server_error(*error);
    }
    if (detail.empty()) return fmt::format("{}: the runtime returned HTTP {}", kPrefix, status);
    return fmt::format("{}: the runtime returned HTTP {}: {}", kPrefix, status, detail);
}

std::string not_json_error() {
    return prefixed("the runtime did not answer with JSON");
}

// ---- The wire ---------------------------------------------------------------

Result<net::Response, net::TransportError> send_to_server(const settings::LoopbackTarget& server,
                                                          std::string_view method,
                                                          std::string_view api_path,
                                                          std::string body,
                                                          const net::Timeouts& timeouts) {
    const auto port = server.port();
    // The port's error travels as a transport detail, so callers word it through transport_cause
    // like a failed connection.
    if (!port) return std::unexpected(net::TransportError{.detail = port.error()});
    net::Target target;
    target.scheme = server.https ? net::Scheme::Https : net::Scheme::Http;
    target.host = server.host;
    target.port = *port;
    target.addresses = server.addresses;
    target.host_header = server.host_header();

    net::Request request;
    request.method = std::string(method);
    // The endpoint's own path (maybe "" or a bare query) goes before the API path.
    const bool bare_query = !server.path.empty() && !server.path.starts_with('/');
    // An endpoint path of "" gives "/api/tags" and "/ollama" gives "/ollama/api/tags"; a bare
    // query gets a "/" in front because the request path has to start with one.
    request.path = fmt::format("{}{}{}", bare_query ? "/" : "", server.path, api_path);
    // Must come before the move below, which leaves body unspecified. A GET with no body therefore
    // carries no Content-Type.
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return net::exchange(target, request, timeouts);
}

}  // namespace kyv::reasoning::ollama
