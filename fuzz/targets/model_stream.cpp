// The model server's streamed generation reply, as generate_streaming reads
// it once the server answered: the input is the reply (status line, headers,
// a length or chunked body of NDJSON lines), read by the HTTP client's own
// reader and then by read_generation_stream: a refusal's error body, or each
// line through the stream assembly until one says done. The pieces handed on
// make the text of the result, in order, and at most one thinking mark goes
// with them. The reply is read twice, whole and cut into reads by its first
// byte: the pieces, the marks and the result are the same both times.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fuzz_reply.hpp"
#include "reasoning/ollama.hpp"

namespace {

using namespace kyv;

// What one reading of `reads` handed on and gave, as text.
std::string stream_read_from(std::vector<std::string> reads) {
    using reasoning::StreamChunk;
    auto reply = fuzz::reply_to(std::move(reads), "POST", "/api/generate");
    if (!reply) return fuzz::no_reply(reply.error());
    std::string seen;
    std::string pieces;
    int marks = 0;
    const reasoning::ChunkSink sink = [&](StreamChunk chunk) {
        if (chunk.kind == StreamChunk::Kind::Thinking) {
            if (++marks > 1) std::abort();
            seen += "thinking\n";
        } else {
            if (chunk.text.empty()) std::abort();
            pieces += chunk.text;
            seen += "piece " + fuzz::shown(chunk.text) + "\n";
        }
    };
    const auto result = reasoning::ollama::read_generation_stream(
        *reply, sink, [] { return false; }, "reasoner:8b");
    if (!result) return seen + "error: " + result.error();
    if (result->text != pieces) std::abort();
    return seen + fmt::format("done {} {} {} {}", fuzz::shown(result->model), result->prompt_tokens,
                              result->completion_tokens, result->tokens_per_second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [whole, cut] = kyv::fuzz::whole_and_cut(kyv::fuzz::text_of(data, size));
    kyv::fuzz::require_same(stream_read_from(std::move(whole)), stream_read_from(std::move(cut)));
    return 0;
}
