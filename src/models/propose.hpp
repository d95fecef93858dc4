// Proposals: the operator's free-text request rewritten as one short, plain
// instruction by an outside chat-completion service, phrased against the list
// of things the assistant can do. Nothing is stored or acted on; every failure
// on the way ends in no proposal.
//
// The service is configured by the environment, read anew at every call:
// KYV_MODEL_API_URL (no URL: the feature is off) and the bearer key from
// KYV_MODEL_API_KEY, else the file providers/model.key in the key folder
// (platform::key_folder). The key goes only over verified HTTPS or to a loopback
// address; to any other address the exchange is not attempted. The key never
// appears in an error text.
//
// Command bodies: `model_configured` and `model_propose` (synchronous rows of
// app/command_table_models.cpp); `model_propose` blocks for the one exchange, at most
// ten seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::net {
class Response;
}

namespace kyv::models::propose {

inline constexpr std::size_t kLongestUtterance = 500;  // bytes, before trimming
inline constexpr std::size_t kLongestReply = 200;      // bytes, after trimming
inline constexpr int kMaxTokens = 64;
inline constexpr std::chrono::milliseconds kExchangeTimeout{10'000};
// The longest reply body read; a chat completion carrying a few words is far
// below this.
inline constexpr std::size_t kLongestBody = 1024 * 1024;

// One thing the assistant can do, as the front end lists it. Only the
// description reaches the prompt.
struct SurfaceRow {
    std::string tool;
    std::string description;
    std::vector<std::string> capabilities;
};

// An object with string "tool", string "description" and an array of strings
// "capabilities" (other members ignored), or an array of exactly those three
// in that order.
Result<SurfaceRow> parse_arg(std::type_identity<SurfaceRow>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<SurfaceRow>);

// The configured service.
struct ProposalService {
    std::string url;                 // trimmed, not empty
    std::optional<std::string> key;  // trimmed, not empty
};

// The reply of `model_propose` when there is a proposal.
struct Proposal {
    std::string utterance;
};
void to_json(nlohmann::ordered_json& out, const Proposal& proposal);

// What one call reads besides its arguments. The commands use the defaults;
// tests hand in their own environment, their test CA and a shorter time-out.
struct CallSetup {
    platform::EnvReader env = platform::process_env;
    std::string trust_file;  // empty: the system's trust store
    std::chrono::milliseconds timeout = kExchangeTimeout;
};

// KYV_MODEL_API_URL trimmed; nothing when it is unset, not UTF-8 or blank.
std::optional<std::string> endpoint_from_env(const platform::EnvReader& env);

// KYV_MODEL_API_KEY trimmed when set, UTF-8 and not blank; else the key file
// read whole and trimmed when it is readable UTF-8 and not blank; else nothing.
std::optional<std::string> api_key(const platform::EnvReader& env);

// The prompt, byte for byte: the fixed five-line head, one "- {description}"
// line per row, an empty line, then "User request: " and the utterance as
// given. No line feed at the end.
std::string build_prompt(const std::vector<SurfaceRow>& surface, std::string_view utterance);

// The request body: compact JSON, members sorted by name, "temperature" the
// integer 0.
std::string request_body(std::string_view prompt);

// One POST of the prompt to the service's URL as configured. The reply's text
// (the first choice's message content, trimmed), nothing when the body carries
// none, or an error text "CODE: message".
Result<std::optional<std::string>> chat_completion(const ProposalService& service,
                                                   std::string_view prompt,
                                                   const CallSetup& setup = {});

// The service's reply once its head was read: the first choice's message
// content, trimmed, from a 2xx reply's body (at most kLongestBody bytes);
// nothing when the body carries none; else an error text "CODE: message".
Result<std::optional<std::string>> read_completion(net::Response& response);

// The trimmed reply as a proposal, or nothing when it is blank, the bare word
// "unknown" in any case, longer than kLongestReply bytes, or holds a control
// character (C0, DEL or C1).
std::optional<Proposal> accept_reply(std::string_view reply);

// The whole proposal step with an explicit setup.
std::optional<Proposal> propose(std::string_view utterance, const std::vector<SurfaceRow>& surface,
                                const CallSetup& setup);

// ---- Command bodies ----------------------------------------------------------

// Whether KYV_MODEL_API_URL gives a URL.
bool model_configured();
// A proposal, or null; never an error once the arguments were read.
std::optional<Proposal> model_propose(std::string utterance, std::vector<SurfaceRow> surface);

}  // namespace kyv::models::propose
