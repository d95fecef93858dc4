// The outside model API's reply to a proposal request, as chat_completion
// reads it once the service answered: the input is the reply (status line,
// headers, body), read by the HTTP client's own reader under the proposal's
// body limit, then by read_completion (the first choice's content) and
// accept_reply (the proposal, if any). The reply is read twice, whole and cut
// into reads by its first byte: the content and the proposal are the same
// both times, and a proposal is never blank, over its length or carrying a
// control character.
//
// Inputs of up to 1100000 bytes: a body past its 1 MiB limit, which takes
// more than a second to read twice on a busy machine.
// libFuzzer: -max_len=1100000 -timeout=5
#include <cstdlib>

#include "fuzz_reply.hpp"
#include "models/propose.hpp"

namespace {

using namespace kyv;

// What one reading of `reads` gave, as text.
std::string completion_read_from(std::vector<std::string> reads) {
    namespace propose = models::propose;
    net::Limits limits;
    limits.max_body_bytes = propose::kLongestBody;
    auto reply = fuzz::reply_to(std::move(reads), "POST", "/v1/chat/completions", limits);
    if (!reply) return fuzz::no_reply(reply.error());
    const auto content = propose::read_completion(*reply);
    if (!content) return "error: " + content.error();
    if (!*content) return "no content";
    const auto proposal = propose::accept_reply(**content);
    if (proposal &&
        (proposal->utterance.empty() || proposal->utterance.size() > propose::kLongestReply ||
         proposal->utterance.find_first_of("\r\n\t") != std::string::npos))
        std::abort();
    return "content " + fuzz::shown(**content) + "\n" +
           (proposal ? "proposal " + fuzz::shown(proposal->utterance) : "no proposal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [whole, cut] = fuzz::whole_and_cut(fuzz::text_of(data, size));
    fuzz::require_same(completion_read_from(std::move(whole)),
                       completion_read_from(std::move(cut)));
    return 0;
}
