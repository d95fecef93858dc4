// Image decoding with its size cap, as the image tools and the phone's screen
// frames call it: the first byte picks PNG, JPEG or WebP, the rest is the
// file. A decoded image holds exactly width x height x 4 bytes within the cap.
//
// The cap is lowered to 4 MiB of pixels here. A lossless WebP of a few dozen
// bytes is a legal image of any size (one colour, codes of a single symbol
// that take no bits), so no file can be refused for being small; decoding one
// of 400 MB, within the real cap, takes seconds, which would stop the fuzzer
// on a legal input. With the lower cap the same checks run, and every input
// stays well under a second.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "platform/image_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    constexpr platform::ImageFormat kFormats[] = {platform::ImageFormat::Png,
                                                  platform::ImageFormat::Jpeg,
                                                  platform::ImageFormat::Webp};
    const auto format = kFormats[fuzz::first_byte(input) % 3];
    constexpr std::size_t kPixelBytes = 4 * 1024 * 1024;
    const auto image = platform::decode_image(format, input.substr(1), kPixelBytes);
    if (image) {
        const auto bytes = std::size_t{image->width} * image->height * 4;
        if (image->width == 0 || image->height == 0 || image->rgba.size() != bytes ||
            bytes > kPixelBytes)
            std::abort();
    }
    return 0;
}
