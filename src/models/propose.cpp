// The proposal step by step: read the configuration, build the prompt, one
// HTTP exchange with the service, then decide whether its reply is a usable
// instruction. Every error text of the exchange has the tool error form
// "CODE: message"; the commands drop them all and answer null.
#include "models/propose.hpp"

#include <fmt/format.h>

#include "command/command_args.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "settings/endpoint.hpp"
#include "text/text.hpp"

namespace kyv::models::propose {
namespace {

using json = nlohmann::json;

constexpr const char* kUrlVar = "KYV_MODEL_API_URL";
constexpr const char* kKeyVar = "KYV_MODEL_API_KEY";
constexpr std::string_view kProvidersFolder = "providers";
constexpr std::string_view kKeyFile = "model.key";

// Five lines, 201 bytes.
constexpr std::string_view kPromptHead =
    "Rewrite the user's request as ONE short, plain instruction.\n"
    "Reply with the instruction alone and nothing else.\n"
    "If you cannot tell what they meant, reply exactly: UNKNOWN\n"
    "\n"
    "Things this assistant can do:\n";
// An edit that changes the length of the head stops the build here until the number is changed
// too.
static_assert(kPromptHead.size() == 201);
constexpr std::string_view kRequestLead = "User request: ";

constexpr std::string_view kTimedOut = "TIMEOUT: model engine did not respond";
// Passed through transport_error, so the full text starts with "TOOL_FAILURE: model transport: ".
constexpr std::string_view kNoPlainKey =
    "a key is sent only over HTTPS or to a loopback address; nothing was sent";

std::string transport_error(std::string_view cause) {
    return fmt::format("TOOL_FAILURE: model transport: {}", cause);
}

// A variable's value trimmed, when it is set, UTF-8 and not blank.
std::optional<std::string> trimmed_var(const platform::EnvReader& env, const char* name) {
    const std::optional<std::string> value = env(name);
    // The checks run from left to right, so is_blank and trim see a value only once it is known to
    // be set and valid UTF-8.
    if (!value || !text::is_valid_utf8(*value) || text::is_blank(*value)) return std::nullopt;
    return std::string(text::trim(*value));
}

// The type is checked before get, because nlohmann throws on a mismatch and this path reports
// errors as values. A missing "tool" gives "missing field `tool`".
Result<std::string> string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(command::invalid_type_text(*it, "a string"));
    return it->get<std::string>();
}

// The first item that is not a string fails the whole list; an empty array is accepted and gives
// an empty list.
Result<std::vector<std::string>> string_list(const json& value) {
    if (!value.is_array()) return fail(command::invalid_type_text(value, "a sequence"));
    std::vector<std::string> out;
    for (const json& item : value) {
        if (!item.is_string()) return fail(command::invalid_type_text(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The first choice's message content, trimmed; nothing when the body is not
// JSON, lacks a member or has one of the wrong type, or the content is blank.
std::optional<std::string> reply_content(std::string_view body) {
    // With exceptions switched off, a syntax error yields a discarded value. That is not an
    // object, so the next line covers broken JSON and JSON of another type alike.
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto choices = parsed.find("choices");
    // The empty check has to come before front(), which is undefined on an empty array.
    if (choices == parsed.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(content->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    // `trimmed` looks into a string owned by `parsed`, which ends with this function, so the text
    // is copied out.
    return std::string(trimmed);
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Plain char may be signed, and a byte such as C3 would then be negative and pass for a
        // control below 0x20. Tab and line feed do count as controls, so a reply of several lines
        // is refused.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The type_identity argument carries no data; it selects this overload by type. Members of an
// object are checked in the order tool, description, capabilities, so the first bad one names the
// error.
Result<SurfaceRow> parse_arg(std::type_identity<SurfaceRow>, const json& value) {
    SurfaceRow row;
    if (value.is_object()) {
        row.tool = TRY(string_member(value, "tool"));
        row.description = TRY(string_member(value, "description"));
        const auto capabilities = value.find("capabilities");
        if (capabilities == value.end()) return fail("missing field `capabilities`");
        row.capabilities = TRY(string_list(*capabilities));
        return row;
    }
    if (value.is_array()) {
        // The length is settled before any element is indexed. Two elements give "invalid length
        // 2, expected struct SurfaceRow with 3 elements".
        if (value.size() != 3) {
            return fail(fmt::format("invalid length {}, expected struct SurfaceRow with 3 elements",
                                    value.size()));
        }
        // Both strings are checked before either is read, since get<std::string> throws on another
        // type.
        for (std::size_t i = 0; i < 2; ++i) {
            if (!value[i].is_string())
                return fail(command::invalid_type_text(value[i], "a string"));
        }
        row.tool = value[0].get<std::string>();
        row.description = value[1].get<std::string>();
        row.capabilities = TRY(string_list(value[2]));
        return row;
    }
    return fail(command::invalid_type_text(value, "struct SurfaceRow"));
}

const command::ArgShape& arg_shape(std::type_identity<SurfaceRow>) {
    // The names here must match those parse_arg looks up. The static keeps the returned reference
    // valid after the call.
    static const command::ArgShape shape{
        .name = "SurfaceRow",
        .members = {{"tool", "text"}, {"description", "text"}, {"capabilities", "list of text"}}};
    return shape;
}

void to_json(nlohmann::ordered_json& out, const Proposal& proposal) {
    out = nlohmann::ordered_json{{"utterance", proposal.utterance}};
}

// Both `propose` and `model_configured` ask here, so they agree on what counts as a configured
// URL.
std::optional<std::string> endpoint_from_env(const platform::EnvReader& env) {
    return trimmed_var(env, kUrlVar);
}

std::optional<std::string> api_key(const platform::EnvReader& env) {
    return platform::service_key(env, kKeyVar, std::filesystem::path(kProvidersFolder) / kKeyFile);
}

// The utterance goes in untrimmed and unescaped. For one row "Open a file" and the utterance "hi",
// the head is followed by "- Open a file", an empty line and "User request: hi". With no rows the
// empty line follows the head directly.
std::string build_prompt(const std::vector<SurfaceRow>& surface, std::string_view utterance) {
    std::string prompt(kPromptHead);
    for (const SurfaceRow& row : surface) {
        prompt += "- ";
        prompt += row.description;
        prompt += '\n';
    }
    prompt += '\n';
    prompt += kRequestLead;
    prompt += utterance;
    return prompt;
}

// The whole prompt travels as a single user message, giving
// {"max_tokens":64,"messages":[{"content":"...","role":"user"}],"temperature":0}. Quotes and line
// feeds in the prompt are escaped by dump.
std::string request_body(std::string_view prompt) {
    // nlohmann::json keeps object members sorted by name.
    const json body = {
        {"max_tokens", kMaxTokens},
        {"messages", json::array({json{{"content", prompt}, {"role", "user"}}})},
        {"temperature", 0},
    };
    // The prompt is UTF-8 (it comes from JSON arguments); anything else is
    // replaced rather than thrown on.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::optional<std::string>> chat_completion(const ProposalService& service,
                                                   std::string_view prompt,
                                                   const CallSetup& setup) {
    auto url = net::parse_url(service.url);
    if (!url) return fail(transport_error(url.error()));
    // Just the target is moved out; `url->path` is still needed for the request below.
    net::Target target = std::move(url->target);
    target.trust_file = setup.trust_file;
    // The key travels only where nobody on the way can read it: verified
    // HTTPS, or plain HTTP to this machine, dialled at exactly the loopback
    // addresses the rule checked.
    if (service.key && target.scheme == net::Scheme::Http) {
        // This check reads the URL on its own, so the hosts are compared to make sure both
        // readings mean the same machine. A service without a key skips the block and may use
        // plain HTTP to any address.
        const auto loopback = settings::check_loopback_endpoint(service.url);
        if (!loopback || loopback->host != target.host) return fail(transport_error(kNoPlainKey));
        // Looking the name up again when connecting could give a different address from the one
        // that passed the check.
        target.addresses = loopback->addresses;
    }

    net::Request request;
    request.method = "POST";
    request.path = std::move(url->path);
    request.headers.emplace_back("Content-Type", "application/json");
    if (service.key) request.headers.emplace_back("Authorization", "Bearer " + *service.key);
    request.body = request_body(prompt);
    const net::Timeouts timeouts = net::Timeouts::within(setup.timeout);
    net::Limits limits;
    // The cap is handed to the exchange, although the body is not read until read_completion.
    limits.max_body_bytes = kLongestBody;

    auto response = net::exchange(target, request, timeouts, limits);
    if (!response) {
        // A time-out gets its own code, TIMEOUT; other transport errors share TOOL_FAILURE and add
        // their cause.
        if (response.error().kind == net::TransportError::Kind::TimedOut)
            return fail(std::string(kTimedOut));
        return fail(transport_error(response.error().text()));
    }
    return read_completion(*response);
}

Result<std::optional<std::string>> read_completion(net::Response& response) {
    // Both ends are exclusive: 200 and 299 pass, while a 302 arriving here gives "TOOL_FAILURE:
    // model engine returned 302". The body of a refused reply is not read.
    const int status = response.status();
    if (status < 200 || status > 299)
        return fail(fmt::format("TOOL_FAILURE: model engine returned {}", status));
    auto body = response.read_body();
    if (!body) return fail(fmt::format("TOOL_FAILURE: model body: {}", body.error()));
    // A body without usable text is not an error: it becomes a successful Result that holds an
    // empty optional.
    return reply_content(*body);
}

std::optional<Proposal> accept_reply(std::string_view reply) {
    // Replies from chat_completion are trimmed already; trimming again lets other callers pass raw
    // text, and the size limit then ignores outer blanks.
    const std::string_view trimmed = text::trim(reply);
    // The comparison takes the whole reply, so a sentence that merely contains the word passes.
    // Length counts bytes: 200 pass and 201 do not, so 100 two-byte letters fill the limit.
    if (trimmed.empty() || text::ascii_iequals(trimmed, "unknown") ||
        trimmed.size() > kLongestReply || has_control_character(trimmed)) {
        return std::nullopt;
    }
    return Proposal{std::string(trimmed)};
}

std::optional<Proposal> propose(std::string_view utterance, const std::vector<SurfaceRow>& surface,
                                const CallSetup& setup) {
    // Refused before the environment is read or anything is sent. An utterance of 500 bytes
    // passes, one of 501 does not, outer blanks included.
    if (text::is_blank(utterance) || utterance.size() > kLongestUtterance) return std::nullopt;
    auto url = endpoint_from_env(setup.env);
    if (!url) return std::nullopt;
    // The key is looked up after the URL is known to exist, so a feature that is off never touches
    // the key.
    const ProposalService service{std::move(*url), api_key(setup.env)};
    const auto reply = chat_completion(service, build_prompt(surface, utterance), setup);
    // Two layers are tested: the first is a failed exchange, whose text is dropped here, the
    // second a reply without content. Both must hold before the double dereference below.
    if (!reply || !*reply) return std::nullopt;
    return accept_reply(**reply);
}

bool model_configured() {
    // A missing key does not matter here, since a service may be called without one. No connection
    // is tried.
    return endpoint_from_env(platform::process_env).has_value();
}

std::optional<Proposal> model_propose(std::string utterance, std::vector<SurfaceRow> surface) {
    // The default setup means the process environment, the system's trust store and the ten-second
    // limit.
    return propose(utterance, surface, CallSetup{});
}

}  // namespace kyv::models::propose
