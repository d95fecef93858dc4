// Encoding 8-bit RGBA pixels (4 bytes a pixel, rows from top to bottom, no
// padding between rows) as PNG, JPEG or WebP, in memory, and shrinking them
// by area averaging (platform/image_decode.hpp reads them back). The format
// follows a file name's extension. The codecs never end the process: a library
// failure is an error text like any other.
//
// PNG keeps the alpha channel and uses a fast compression level (screenshots
// are large and written while the operator waits; bench/image_encode_bench
// measures the encoder against the capture itself). JPEG drops alpha. WebP is
// lossy with alpha. JPEG and WebP use quality 90.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::platform {

enum class ImageFormat { Png, Jpeg, Webp };

// Pixels to encode. `rgba` holds at least width × height × 4 bytes.
struct RgbaView {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Pixels held in memory: width × height RGBA pixels, rows from top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    RgbaView view() const { return {rgba, width, height}; }
};

// The format that the extension of `path` names, ASCII case ignored: ".png";
// ".jpg" or ".jpeg"; ".webp". Any other extension (or none) is an error.
Result<ImageFormat> image_format_for(const std::filesystem::path& path);

// The encoded file's bytes. Fails for an empty image, a buffer shorter than
// its dimensions, dimensions the format cannot hold, or an encoder error.
Result<std::string> encode_image(ImageFormat format, const RgbaView& image);

// `image` shrunk to width × height by area averaging: source pixel (x, y)
// belongs to target pixel (x · width / image.width, y · height /
// image.height), cut toward zero, so every source pixel counts in exactly one
// target pixel; each channel of a target pixel is the mean of its source
// pixels, rounded to the nearest (halves up). Fails unless 1 ≤ width ≤
// image.width and 1 ≤ height ≤ image.height and the buffer holds the image.
Result<RgbaImage> shrink_by_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace kyv::platform
