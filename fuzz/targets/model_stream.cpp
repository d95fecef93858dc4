// The model server's streamed generation reply, as generate_streaming reads
// it once the server answered: the input is the reply (status line, headers,
// a length or chunked body of NDJSON lines) cut into reads by its first byte,
// read by the HTTP client's own reader and then by read_generation_stream:
// a refusal's error body, or each line through the stream assembly until one
// says done. The pieces handed on make the text of the result, in order,
// and at most one thinking mark goes with them.
#include <cstdlib>
#include <string>

#include "fuzz_reply.hpp"
#include "reasoning/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    using reasoning::StreamChunk;
    auto reply = fuzz::reply_of(fuzz::text_of(data, size), "POST", "/api/generate");
    if (!reply) return 0;
    std::string pieces;
    int marks = 0;
    const reasoning::ChunkSink sink = [&](StreamChunk chunk) {
        if (chunk.kind == StreamChunk::Kind::Thinking) {
            if (++marks > 1) std::abort();
        } else {
            if (chunk.text.empty()) std::abort();
            pieces += chunk.text;
        }
    };
    const auto result = reasoning::ollama::read_generation_stream(
        *reply, sink, [] { return false; }, "reasoner:8b");
    if (result && result->text != pieces) std::abort();
    return 0;
}
