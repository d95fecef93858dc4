// The image codec libraries (libpng, libjpeg, libwebp), loaded when an image
// is first encoded or decoded instead of with the program
// (util/shared_library.hpp). Only the encoders and decoders include this header;
// each entry point calls load_codecs() first, and after that codecs().
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "util/result.hpp"

namespace kyv::platform {

// The functions the codecs are called through: (soname, function).
#define KYV_CODEC_FUNCTIONS(F)                       \
    F("libpng16.so.16", png_create_read_struct)      \
    F("libpng16.so.16", png_create_write_struct)     \
    F("libpng16.so.16", png_create_info_struct)      \
    F("libpng16.so.16", png_destroy_read_struct)     \
    F("libpng16.so.16", png_destroy_write_struct)    \
    F("libpng16.so.16", png_set_longjmp_fn)          \
    F("libpng16.so.16", png_longjmp)                 \
    F("libpng16.so.16", png_error)                   \
    F("libpng16.so.16", png_get_io_ptr)              \
    F("libpng16.so.16", png_get_error_ptr)           \
    F("libpng16.so.16", png_get_bit_depth)           \
    F("libpng16.so.16", png_get_channels)            \
    F("libpng16.so.16", png_get_image_width)         \
    F("libpng16.so.16", png_get_image_height)        \
    F("libpng16.so.16", png_get_rowbytes)            \
    F("libpng16.so.16", png_set_read_fn)             \
    F("libpng16.so.16", png_set_write_fn)            \
    F("libpng16.so.16", png_set_IHDR)                \
    F("libpng16.so.16", png_set_add_alpha)           \
    F("libpng16.so.16", png_set_compression_level)   \
    F("libpng16.so.16", png_set_expand)              \
    F("libpng16.so.16", png_set_filter)              \
    F("libpng16.so.16", png_set_gray_to_rgb)         \
    F("libpng16.so.16", png_set_interlace_handling)  \
    F("libpng16.so.16", png_set_strip_16)            \
    F("libpng16.so.16", png_read_info)               \
    F("libpng16.so.16", png_read_update_info)        \
    F("libpng16.so.16", png_read_image)              \
    F("libpng16.so.16", png_write_info)              \
    F("libpng16.so.16", png_write_row)               \
    F("libpng16.so.16", png_write_end)               \
    F("libjpeg.so.62", jpeg_std_error)               \
    F("libjpeg.so.62", jpeg_CreateCompress)          \
    F("libjpeg.so.62", jpeg_CreateDecompress)        \
    F("libjpeg.so.62", jpeg_destroy_compress)        \
    F("libjpeg.so.62", jpeg_destroy_decompress)      \
    F("libjpeg.so.62", jpeg_mem_dest)                \
    F("libjpeg.so.62", jpeg_mem_src)                 \
    F("libjpeg.so.62", jpeg_set_defaults)            \
    F("libjpeg.so.62", jpeg_set_quality)             \
    F("libjpeg.so.62", jpeg_start_compress)          \
    F("libjpeg.so.62", jpeg_write_scanlines)         \
    F("libjpeg.so.62", jpeg_finish_compress)         \
    F("libjpeg.so.62", jpeg_read_header)             \
    F("libjpeg.so.62", jpeg_start_decompress)        \
    F("libjpeg.so.62", jpeg_read_scanlines)          \
    F("libjpeg.so.62", jpeg_finish_decompress)       \
    F("libwebp.so.7", WebPGetFeaturesInternal)       \
    F("libwebp.so.7", WebPInitDecoderConfigInternal) \
    F("libwebp.so.7", WebPDecode)                    \
    F("libwebp.so.7", WebPFreeDecBuffer)             \
    F("libwebp.so.7", WebPEncodeRGBA)                \
    F("libwebp.so.7", WebPFree)

// One pointer per function, named as the function.
struct Codecs {
#define KYV_CODEC_MEMBER(soname, name) decltype(&::name) name = nullptr;
    KYV_CODEC_FUNCTIONS(KYV_CODEC_MEMBER)
#undef KYV_CODEC_MEMBER
};

// Loads the libraries once per process; later calls give the first outcome.
Result<void> load_codecs();

// The loaded functions; only after load_codecs() succeeded.
const Codecs& codecs();

// libpng's jump buffer for `png` (what its png_jmpbuf macro gives).
inline std::jmp_buf& png_jump_buffer(png_structp png) {
    return *codecs().png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf));
}

}  // namespace kyv::platform
