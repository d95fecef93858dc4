/*
 * Turns a free-text query and structured filters into one HTTPS request to a search service and
 * reduces the JSON reply to a list of hits. web_search runs search with the default setup; search
 * checks its arguments and the key before anything goes on the network, lets compose_query fold
 * the filters into the query text, and hands the response to read_search_reply. That function
 * judges the status, reads the body and passes the parsed JSON to hits_of. The word tables near
 * the top feed both the parsing and the argument shapes, so a word added there reaches both.
 */
#include "tools/web_search.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "command/command_args.hpp"
#include "json/reader.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "text/text.hpp"
#include "tools/tool_error.hpp"
#include "util/words.hpp"

namespace kyv::tools {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kKeyVar = "KYV_WEBSEARCH_API_KEY";
constexpr const char* kKeyFile = "websearch.key";
constexpr std::uint32_t kDefaultCount = 5;
constexpr std::uint32_t kMaxCount = 10;
// A page of at most ten hits is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Flattens code and message into one string, because a Result carries plain text as its error.
// search and read_search_reply fail through here; parse_arg uses fail with a bare text instead.
std::unexpected<std::string> tool_fail(ToolErrorCode code, std::string message) {
    return std::unexpected(ToolError{code, std::move(message)}.text());
}

// The verticals a search may ask.
constexpr std::array<std::string_view, 2> kVerticals = {"web", "news"};

// The members of a filter, in their order.
constexpr std::array<std::string_view, 3> kFilterFields = {"dim", "op", "value"};

// What a filter is about; any other word adds nothing.
enum class FilterDim { Price, Recency, Location, SellerType, Capacity, Condition };
// The words stand in the order of the FilterDim enumerators. parse_word is given only the enum
// type and this table, so position makes the pairing, and a reorder must touch both.
constexpr std::array<std::string_view, 6> kFilterDims = {"price",      "recency",  "location",
                                                         "sellerType", "capacity", "condition"};
// How a price filter compares; any other word adds the bare value.
enum class PriceOp { Under, Over };
// Paired with PriceOp by position: "lt" is Under and "gt" is Over.
constexpr std::array<std::string_view, 2> kPriceOps = {"lt", "gt"};

// Shared by the array and the object form of a filter. The field name is added to the codec's
// error so the caller learns which of the three values was not acceptable.
Result<std::string> filter_field(const json& value, std::string_view name) {
    auto text = command::ArgCodec<std::string>::read(value);
    if (!text) return fail(fmt::format("{} (field `{}`)", text.error(), name));
    return std::move(*text);
}

// Called only for a status outside 200..299. 401 and 403 point at the key, 408 is the service's
// own timeout, and the rest, such as 429 or 500, is a plain tool failure.
ToolErrorCode status_code(int status) {
    if (status == 401 || status == 403) return ToolErrorCode::PermissionDenied;
    if (status == 408) return ToolErrorCode::Timeout;
    return ToolErrorCode::ToolFailure;
}

// Gives a null pointer both for a value that is no object and for an absent key, so lookups chain
// without checks between them. A member that is JSON null still yields a pointer, so callers test
// the type as well. The pointer leads into `value` and lives no longer than it does.
const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::vector<SearchResult> hits_of(const json& answer, std::string_view vertical) {
    // Web hits sit one level deeper, at web.results, while the other vertical has results at the
    // top of the answer.
    const json* holder = vertical == "web" ? member(answer, "web") : &answer;
    const json* list = holder ? member(*holder, "results") : nullptr;
    std::vector<SearchResult> hits;
    // A reply without a results array counts as no hits, not as an error.
    if (!list || !list->is_array()) return hits;
    for (const json& item : *list) {
        const json* title = member(item, "title");
        const json* url = member(item, "url");
        // An unusable item is skipped and the rest are kept, so fewer hits than asked for may come
        // back. An item that is no object fails here too, since member gives null for it.
        if (!title || !title->is_string() || title->get_ref<const std::string&>().empty()) continue;
        if (!url || !url->is_string()) continue;
        const auto& address = url->get_ref<const std::string&>();
        if (!address.starts_with("http://") && !address.starts_with("https://")) continue;
        hits.push_back({title->get<std::string>(), address, net::host_of_url(address)});
    }
    return hits;
}

}  // namespace

Result<SearchFilterArg> parse_arg(std::type_identity<SearchFilterArg>, const json& value) {
    std::array<std::string, 3> fields;
    if (value.is_array()) {
        // The array form has no names, so its length must match exactly: two or four elements fail
        // before any field is read.
        if (value.size() != kFilterFields.size()) {
            return fail(
                fmt::format("invalid length {}, expected struct SearchFilterArg with 3 elements",
                            value.size()));
        }
        for (std::size_t i = 0; i < kFilterFields.size(); ++i)
            fields[i] = TRY(filter_field(value[i], kFilterFields[i]));
    } else if (value.is_object()) {
        // Fields are looked up in table order and the first problem ends the parse: {"dim":
        // "price"} reports the missing `op`, not `value`. Other members of the object are not
        // looked at.
        for (std::size_t i = 0; i < kFilterFields.size(); ++i) {
            const auto it = value.find(kFilterFields[i]);
            if (it == value.end()) return fail(fmt::format("missing field `{}`", kFilterFields[i]));
            fields[i] = TRY(filter_field(*it, kFilterFields[i]));
        }
    } else {
        return fail(command::invalid_type_text(value, "struct SearchFilterArg"));
    }
    // The indexes follow kFilterFields, so its order must stay that of the struct's members.
    return SearchFilterArg{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// Built on the first call and kept for the life of the program, so the reference stays valid. It
// uses the same table search checks the vertical against.
const command::ArgShape& vertical_words() {
    static const command::ArgShape shape = command::word_shape("SearchVertical", kVerticals);
    return shape;
}

const command::ArgShape& sort_words() {
    static const command::ArgShape shape = command::open_word_shape(
        "SearchSort", std::array<std::string_view, 0>{},
        "It is read but changes neither the search nor its results.");
    return shape;
}

namespace {

const command::ArgShape& filter_dim_words() {
    static const command::ArgShape shape = command::open_word_shape(
        "FilterDim", kFilterDims, "Any other text adds nothing to the query.");
    return shape;
}

const command::ArgShape& filter_op_words() {
    static const command::ArgShape shape = command::open_word_shape(
        "FilterOp", kPriceOps, "Only a price filter reads it; any other text adds the bare value.");
    return shape;
}

}  // namespace

// The word functions are handed over by name for `dim` and `op`; `value` has none, as it is free
// text.
const command::ArgShape& arg_shape(std::type_identity<SearchFilterArg>) {
    static const command::ArgShape shape{
        .name = "SearchFilterArg",
        .members = {{kFilterFields[0], "text", true, filter_dim_words},
                    {kFilterFields[1], "text", true, filter_op_words},
                    {kFilterFields[2], "text"}}};
    return shape;
}

// Writes the same five keys for each hit, with null where there is no value, so a reader need not
// test for a key.
void to_json(ordered_json& out, const SearchResult& result) {
    out = ordered_json{{"title", result.title},
                       {"url", result.url},
                       {"source", result.source ? ordered_json(*result.source) : ordered_json()},
                       {"price", nullptr},
                       {"currency", nullptr}};
}

std::optional<std::string> search_key(const platform::EnvReader& env) {
    return platform::service_key(env, kKeyVar, kKeyFile);
}

// For example, " phone " with a capacity filter "128GB" and a price filter "lt" "500" becomes
// "128GB phone under $500". Filters on the same side of the query keep the order they came in.
std::string compose_query(std::string_view query, const std::vector<SearchFilterArg>& filters) {
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const SearchFilterArg& f : filters) {
        const auto dim = util::parse_word<FilterDim>(kFilterDims, f.dim);
        if (!dim) continue;
        switch (*dim) {
            case FilterDim::Price: {
                // The result may be empty. An empty optional equals neither enumerator, so an
                // unknown operator falls through to the bare value.
                const auto op = util::parse_word<PriceOp>(kPriceOps, f.op);
                if (op == PriceOp::Under) {
                    after.push_back("under $" + f.value);
                } else if (op == PriceOp::Over) {
                    after.push_back("over $" + f.value);
                } else {
                    after.push_back(f.value);
                }
                break;
            }
            case FilterDim::Recency:
                after.push_back(f.value);
                break;
            case FilterDim::Location:
                after.emplace_back("near me");
                break;
            case FilterDim::SellerType:
                after.push_back(f.value + " seller");
                break;
            case FilterDim::Capacity:
            case FilterDim::Condition:
                before.push_back(f.value);
                break;
        }
    }
    std::vector<std::string> words = std::move(before);
    words.emplace_back(text::trim(query));
    words.insert(words.end(), after.begin(), after.end());
    return fmt::format("{}", fmt::join(words, " "));
}

Result<std::vector<SearchResult>> search(const SearchSetup& setup, std::string_view query,
                                         std::string_view vertical,
                                         const std::vector<SearchFilterArg>& filters,
                                         std::optional<std::uint32_t> limit) {
    // Tested before the filters are added, so a blank query is refused even when filters would
    // supply words.
    if (text::trim(query).empty())
        return tool_fail(ToolErrorCode::InvalidState, "empty search query");
    // The vertical goes into the request path without encoding, so it must be one of the fixed
    // words.
    if (std::ranges::find(kVerticals, vertical) == kVerticals.end()) {
        return tool_fail(ToolErrorCode::InvalidState,
                         fmt::format("unknown search vertical '{}'", vertical));
    }
    const auto key = search_key(setup.env);
    if (!key) return tool_fail(ToolErrorCode::InvalidState, "no search backend configured");

    // No limit gives 5, a limit of 0 gives 1 and a limit of 50 gives 10.
    const std::uint32_t count = std::clamp(limit.value_or(kDefaultCount), 1u, kMaxCount);
    net::Target target;
    target.scheme = net::Scheme::Https;
    target.host = setup.host;
    target.port = setup.port;
    target.trust_file = setup.trust_file;
    net::Request request;
    // The whole composed text is encoded, filter values included, so an "&" in it cannot start
    // another parameter.
    request.path = fmt::format("/res/v1/{}/search?q={}&count={}", vertical,
                               net::form_encode(compose_query(query, filters)), count);
    request.headers = {{"Accept", "application/json"}, {"X-Subscription-Token", *key}};
    const net::Timeouts timeouts = net::Timeouts::within(setup.time_limit);
    net::Limits limits;
    limits.max_body_bytes = kMaxBodyBytes;

    auto response = net::exchange(target, request, timeouts, limits);
    if (!response) {
        if (response.error().kind == net::TransportError::Kind::TimedOut) {
            return tool_fail(
                ToolErrorCode::Timeout,
                fmt::format(
                    "search backend did not respond within {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(setup.time_limit).count()));
        }
        return tool_fail(ToolErrorCode::ToolFailure, response.error().text());
    }
    return read_search_reply(*response, vertical);
}

// The status is judged first, so the body of a refusal is never read.
Result<std::vector<SearchResult>> read_search_reply(net::Response& response,
                                                    std::string_view vertical) {
    const int status = response.status();
    if (status < 200 || status > 299) {
        return tool_fail(status_code(status),
                         fmt::format("search backend returned HTTP {}", status));
    }
    auto body = response.read_body();
    if (!body) {
        return tool_fail(ToolErrorCode::ToolFailure, "reading provider response: " + body.error());
    }
    auto answer = kyv::json::read_reporting_duplicates(*body);
    if (!answer) {
        const auto& error = answer.error();
        return tool_fail(ToolErrorCode::ToolFailure,
                         "unparseable provider response: " +
                             (error.kind() == kyv::json::ReadError::Kind::Syntax ? error.detail()
                                                                                 : error.text()));
    }
    // A well-formed 2xx answer without hits is a success with an empty list.
    return hits_of(answer->value, vertical);
}

Result<std::vector<SearchResult>> web_search(std::string query, std::string vertical,
                                             std::vector<SearchFilterArg> filters,
                                             std::optional<std::string> /*sort*/,
                                             std::optional<std::uint32_t> limit) {
    return search(SearchSetup{}, query, vertical, filters, limit);
}

// Uses the same lookup as search with the default setup and sends nothing, so true means a key was
// found, not that the service accepts it.
bool web_search_configured() {
    return search_key(platform::process_env).has_value();
}

}  // namespace kyv::tools
