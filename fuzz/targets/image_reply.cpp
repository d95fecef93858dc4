// The image engine's reply, as image_create reads it once the engine
// answered: the reply (status line, headers, body) cut into reads by its
// first byte, read by the HTTP client's own reader and by read_engine_reply
// (a refusal by status, the body read strictly, each "data" item's Base64
// file), and then each file decoded by its content as create does
// (decode_by_content: the format sniffed from its first bytes), under the
// image target's lower pixel cap (fuzz/targets/image.cpp says why). A
// decoded image holds exactly width x height x 4 bytes.
#include <cstdlib>

#include "commerce/images.hpp"
#include "fuzz_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    constexpr std::size_t kPixelBytes = 4 * 1024 * 1024;
    net::Limits limits;
    limits.max_body_bytes = commerce::images::kMaxEngineBodyBytes;
    auto reply =
        fuzz::reply_of(fuzz::text_of(data, size), "POST", "/v1/images/generations", limits);
    if (!reply) return 0;
    const auto files = commerce::images::read_engine_reply(*reply);
    if (!files) return 0;
    for (const std::string& file : *files) {
        const auto image = commerce::images::decode_by_content(file, kPixelBytes);
        if (image && image->rgba.size() != std::size_t{image->width} * image->height * 4)
            std::abort();
    }
    return 0;
}
