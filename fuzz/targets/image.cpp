// Image decoding with its size cap, as the image tools and the phone's screen
// frames call it: the first byte picks PNG, JPEG or WebP, the rest is the
// file. A decoded image holds exactly width x height x 4 bytes within the cap.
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
    const auto image = platform::decode_image(format, input.substr(1));
    if (image) {
        const auto bytes = std::size_t{image->width} * image->height * 4;
        if (image->width == 0 || image->height == 0 || image->rgba.size() != bytes ||
            bytes > platform::kMaxPixelBytes)
            std::abort();
    }
    return 0;
}
