// Web search through an outside search service (its web or news endpoint):
// a free-text query plus structured filters, turned into extra words of the
// query text, a bounded number of hits asked for, and each hit reduced to
// its title, address and host. The key (KYV_WEBSEARCH_API_KEY, else
// "websearch.key" in the key folder) goes only to the service over HTTPS
// with a verified certificate, no proxy, no redirects. Failures are tool
// error texts ("INVALID_STATE: empty search query").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::net {
class Response;
}

namespace kyv::command {
struct ArgShape;
}

namespace kyv::tools {

// One filter: what it is about, how it compares (read for "price" only) and
// its value, used as text.
struct SearchFilterArg {
    std::string dim;
    std::string op;
    std::string value;
};
// An object with "dim", "op" and "value", or an array of exactly three
// strings in that order; every field a required string.
Result<SearchFilterArg> parse_arg(std::type_identity<SearchFilterArg>, const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<SearchFilterArg>);
// "web" and "news", as a text argument's fixed words.
const command::ArgShape& vertical_words();
// The sort argument: any text, read and changing nothing.
const command::ArgShape& sort_words();

// One hit; "price" and "currency" are always null for this service.
struct SearchResult {
    std::string title;
    std::string url;
    std::optional<std::string> source;  // the url's host; none when the url does not parse
};
void to_json(nlohmann::ordered_json& out, const SearchResult& result);

inline constexpr std::chrono::seconds kSearchTimeLimit{10};

// Where a search goes and what it reads besides its arguments. The commands
// use the public service; tests point it at their own HTTPS origin with
// their own CA. Nothing in the environment can change the origin.
struct SearchSetup {
    platform::EnvReader env = platform::process_env;
    std::string host = "api.search.brave.com";
    std::uint16_t port = 443;
    std::string trust_file;  // empty: the system's trust store
    std::chrono::milliseconds time_limit = kSearchTimeLimit;
};

std::optional<std::string> search_key(const platform::EnvReader& env);

// The query text: the "before" words (capacity, condition), the trimmed
// query, then the "after" words (price, recency, location, seller type),
// joined with single blanks.
std::string compose_query(std::string_view query, const std::vector<SearchFilterArg>& filters);

Result<std::vector<SearchResult>> search(const SearchSetup& setup, std::string_view query,
                                         std::string_view vertical,
                                         const std::vector<SearchFilterArg>& filters,
                                         std::optional<std::uint32_t> limit);

// Command bodies. `sort` is read but changes nothing.
// What search makes of the provider's reply for `vertical`: a status
// outside 200..299 is a refusal; the body (read strictly) holds the hits.
Result<std::vector<SearchResult>> read_search_reply(net::Response& response,
                                                    std::string_view vertical);

Result<std::vector<SearchResult>> web_search(std::string query, std::string vertical,
                                             std::vector<SearchFilterArg> filters,
                                             std::optional<std::string> sort,
                                             std::optional<std::uint32_t> limit);
bool web_search_configured();

}  // namespace kyv::tools
