// Decoding PNG, JPEG and WebP files held in memory into 8-bit RGBA pixels
// (the layout platform/image.hpp encodes from).
//
// Decoding is bounded before it allocates: the size in the file's header is
// checked against a limit on the pixel memory (width × height × 4 bytes) and
// a larger image is refused with a text; so is a PNG too short to hold the
// image it claims, and a JPEG or WebP holds memory only for what it decodes.
// A small file that claims a huge picture costs nothing, unless it holds one:
// a lossless WebP of 32 bytes is a legal image of one colour of any size, so
// only the limit bounds the work of decoding a small file. A damaged or
// truncated file is an error text like any other; the libraries' error
// handlers never end the process, and their jumps never cross a C++ object
// with a destructor.
//
// PNG: every colour type and bit depth, interlaced too; 16-bit samples are
// cut to 8, palettes and grey expanded, a missing alpha channel made opaque.
// JPEG: greyscale and colour (YCbCr, RGB), baseline and progressive; a file
// that ends before its image data does is an error, not a grey fill. WebP:
// still images, lossy or lossless, with or without alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image.hpp"
#include "util/result.hpp"

namespace kyv::platform {

// Decoding one image may take at most this much pixel memory.
inline constexpr std::size_t kMaxPixelBytes = 512ULL * 1024 * 1024;

// The image in `bytes`, read as `format`. Fails with a text that names the
// format and what is wrong ("PNG: IHDR: CRC error", "JPEG: Premature end of
// JPEG file", "WebP: the bitstream is damaged"), or the pixel memory the
// header asks for when it exceeds `max_pixel_bytes`.
Result<RgbaImage> decode_image(ImageFormat format, std::string_view bytes,
                               std::size_t max_pixel_bytes = kMaxPixelBytes);

}  // namespace kyv::platform
