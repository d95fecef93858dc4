// Image decoding by content with its size cap, as the image tools read an
// engine's file or an artifact (commerce::images::decode_by_content: the
// format their first bytes name, PNG, JPEG or WebP, others named and
// refused). A decoded image holds exactly width x height x 4 bytes within
// the cap.
//
// The cap is lowered to 4 MiB of pixels here. A lossless WebP of a few dozen
// bytes is a legal image of any size (one colour, codes of a single symbol
// that take no bits), so no file can be refused for being small; decoding one
// of 400 MB, within the real cap, takes seconds, which would stop the fuzzer
// on a legal input. With the lower cap the same checks run, and every input
// stays well under a second.
#include <cstdlib>

#include "commerce/images.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    constexpr std::size_t kPixelBytes = 4 * 1024 * 1024;
    const auto image = commerce::images::decode_by_content(fuzz::text_of(data, size), kPixelBytes);
    if (image) {
        const auto bytes = std::size_t{image->width} * image->height * 4;
        if (image->width == 0 || image->height == 0 || image->rgba.size() != bytes ||
            bytes > kPixelBytes)
            std::abort();
    }
    return 0;
}
