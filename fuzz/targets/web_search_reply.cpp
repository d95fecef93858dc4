// The web search provider's reply, as search reads it once the provider
// answered: the input is a byte that picks the vertical (web or news), then
// the reply (status line, headers, body) cut into reads by its next byte,
// read by the HTTP client's own reader and by read_search_reply (a refusal
// by status, the body read strictly, the hits). Every hit has a title and an
// http(s) address, and every hit list serialises.
#include <cstdlib>

#include "fuzz_reply.hpp"
#include "tools/web_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::string_view vertical = fuzz::first_byte(input) % 2 == 0 ? "web" : "news";
    auto reply = fuzz::reply_of(input.substr(1), "GET", "/res/v1/web/search?q=kyv&count=5");
    if (!reply) return 0;
    const auto hits = tools::read_search_reply(*reply, vertical);
    if (!hits) return 0;
    for (const auto& hit : *hits) {
        if (hit.title.empty() ||
            !(hit.url.starts_with("http://") || hit.url.starts_with("https://")))
            std::abort();
    }
    nlohmann::ordered_json shown = *hits;
    (void)shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
