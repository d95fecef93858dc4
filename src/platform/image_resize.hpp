// Resizing RGBA images with the Lanczos filter of three lobes (Lanczos3),
// separably: each row is filtered horizontally, then each output row is
// built from the filtered rows around it.
//
// Sample centres are aligned (output x maps to input (x + 0.5) / scale - 0.5);
// when shrinking, the filter widens by the inverse scale so that it averages
// instead of skipping pixels. Weights are normalised over the pixels inside
// the image, so edges are not darkened and a constant image stays constant.
// Colours are weighted by their alpha (premultiplied while filtering), so a
// transparent pixel lends no colour to its neighbours. Results are rounded to
// the nearest 8-bit value and clamped to 0..255.
//
// Memory: the output, plus a window of horizontally filtered rows in floats
// (a few rows, at most twice the filter's reach), never a whole intermediate
// image.
#pragma once

#include <cstdint>

#include "platform/image_decode.hpp"

namespace kyv::platform {

// `image` resized to exactly width × height (both at least 1; `image` not
// empty).
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace kyv::platform
