#include "platform/image_decode.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs: the message codes.
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "util/checked.hpp"

namespace kyv::platform {
namespace {

// As in the encoders: a function that calls setjmp owns no object with a
// destructor; the pixels and everything else that must outlive a jump live in
// the caller's frame. Each library is driven in two steps, the header and
// then the pixels, so the caller can check the size and allocate in between.

// The pixel memory of a width × height RGBA image, or none when it exceeds
// `limit` (or 64 bits).
std::optional<std::size_t> pixel_bytes_within(std::uint64_t width, std::uint64_t height,
                                              std::size_t limit) {
    const auto pixels = util::checked_mul<std::uint64_t>(width, height);
    const auto bytes = pixels ? util::checked_mul<std::uint64_t>(*pixels, 4) : std::nullopt;
    if (!bytes || *bytes > limit) return std::nullopt;
    return static_cast<std::size_t>(*bytes);
}

std::string too_large_text(std::string_view format, std::uint64_t width, std::uint64_t height,
                           std::size_t limit) {
    const auto pixels = util::checked_mul<std::uint64_t>(width, height);
    const auto bytes = pixels ? util::checked_mul<std::uint64_t>(*pixels, 4) : std::nullopt;
    return fmt::format(
        "{}: an image of {}x{} pixels needs {} bytes of pixel memory, more than the limit of {}",
        format, width, height, bytes ? fmt::to_string(*bytes) : "over 2^64", limit);
}

// ---- PNG --------------------------------------------------------------------

// Deflate, which PNG's image data is compressed with, never expands a byte of
// input into more than 1032 bytes of output (a 258-byte match costs at least
// 2 bits).
constexpr std::uint64_t kDeflateMaxRatio = 1032;

// Whether `file_size` bytes can hold the filtered rows of a width × height
// image of `bits_per_pixel`: at least one filter byte per row and every pixel
// bit, interlaced or not.
bool png_fits_file(std::uint64_t width, std::uint64_t height, std::uint64_t bits_per_pixel,
                   std::size_t file_size) {
    const auto bits = util::checked_mul<std::uint64_t>(width * height, bits_per_pixel);
    return bits && height + (*bits + 7) / 8 <= kDeflateMaxRatio * file_size;
}

struct PngSource {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    char message[256] = {};
};

void png_source_read(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->offset) png_error(png, "the file ends too early");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

void png_decode_error(png_structp png, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message);
    png_longjmp(png, 1);
}

void png_decode_warning(png_structp, png_const_charp) {}

// Reads the header and sets up the conversion to 8-bit RGBA.
bool png_decode_head(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height,
                     png_size_t* row_bytes, unsigned* stored_bits_per_pixel) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    *stored_bits_per_pixel = unsigned{png_get_channels(png, info)} * png_get_bit_depth(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    *row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool png_decode_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_image(png, rows);
    return true;
}

Result<RgbaImage> decode_png(std::string_view bytes, std::size_t limit) {
    PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_decode_error,
                                             png_decode_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("PNG: out of memory");
    }
    png_set_read_fn(png, &source, png_source_read);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    png_size_t row_bytes = 0;
    unsigned stored_bits_per_pixel = 0;
    RgbaImage image;
    std::vector<png_bytep> rows;
    std::string error;
    if (!png_decode_head(png, info, &width, &height, &row_bytes, &stored_bits_per_pixel)) {
        error = fmt::format("PNG: {}", source.message);
    } else if (const auto size = pixel_bytes_within(width, height, limit); !size) {
        error = too_large_text("PNG", width, height, limit);
    } else if (!png_fits_file(width, height, stored_bits_per_pixel, bytes.size())) {
        error =
            fmt::format("PNG: the file ends too early for an image of {}x{} pixels", width, height);
    } else if (row_bytes != std::size_t{width} * 4) {
        error = "PNG: the pixels could not be converted to RGBA";
    } else {
        image = {.rgba = std::vector<std::uint8_t>(*size), .width = width, .height = height};
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgba.data() + y * row_bytes;
        if (!png_decode_rows(png, rows.data())) error = fmt::format("PNG: {}", source.message);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!error.empty()) return fail(std::move(error));
    return image;
}

// ---- JPEG -------------------------------------------------------------------

struct JpegDecodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_decode_error_exit(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegDecodeError*>(cinfo->err);
    cinfo->err->format_message(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

// Warnings pass, except those for image data that ends early, in the file
// (cut short) or in a segment (a marker where coded data belongs): libjpeg
// would fill the missing part with grey and call the image fine, after
// decoding every pixel the header claims, however few bytes came.
void jpeg_decode_message(j_common_ptr cinfo, int level) {
    if (level < 0 &&
        (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
        jpeg_decode_error_exit(cinfo);
}

bool jpeg_decode_head(jpeg_decompress_struct& cinfo, JpegDecodeError& error, std::string_view bytes,
                      std::size_t limit) {
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_decode_error_exit;
    error.manager.emit_message = jpeg_decode_message;
    if (setjmp(error.jump) != 0) return false;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(limit);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_RGBA;
    return true;
}

// Appends each decoded row to `pixels` through `row`. The pixels grow as the
// rows come, doubling up to the `claimed` size of the header: a file that
// ends early costs only the rows it held, not the image it claims.
bool jpeg_decode_rows(jpeg_decompress_struct& cinfo, JpegDecodeError& error,
                      std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& row,
                      std::size_t claimed) {
    if (setjmp(error.jump) != 0) return false;
    jpeg_start_decompress(&cinfo);
    row.resize(std::size_t{cinfo.output_width} * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW out = row.data();
        jpeg_read_scanlines(&cinfo, &out, 1);
        if (pixels.capacity() - pixels.size() < row.size())
            pixels.reserve(std::max(pixels.size() + row.size(),
                                    std::min(claimed, 2 * pixels.capacity() + 64 * row.size())));
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

Result<RgbaImage> decode_jpeg(std::string_view bytes, std::size_t limit) {
    jpeg_decompress_struct cinfo{};
    JpegDecodeError jpeg_error;
    RgbaImage image;
    std::vector<std::uint8_t> row;
    std::string error;
    if (!jpeg_decode_head(cinfo, jpeg_error, bytes, limit)) {
        error = fmt::format("JPEG: {}", jpeg_error.message);
    } else if (const auto size = pixel_bytes_within(cinfo.image_width, cinfo.image_height, limit);
               !size) {
        error = too_large_text("JPEG", cinfo.image_width, cinfo.image_height, limit);
    } else {
        image = {.rgba = {}, .width = cinfo.image_width, .height = cinfo.image_height};
        if (!jpeg_decode_rows(cinfo, jpeg_error, image.rgba, row, *size)) {
            error = fmt::format("JPEG: {}", jpeg_error.message);
        } else if (cinfo.output_width != image.width || cinfo.output_height != image.height ||
                   image.rgba.size() != *size) {
            error = "JPEG: the decoded size differs from the header's";
        }
    }
    jpeg_destroy_decompress(&cinfo);
    if (!error.empty()) return fail(std::move(error));
    return image;
}

// ---- WebP -------------------------------------------------------------------

std::string_view webp_status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "the bitstream is damaged";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "the file uses a feature this decoder does not support";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "the file ends too early";
        default:
            return "the decoder failed";
    }
}

Result<RgbaImage> decode_webp(std::string_view bytes, std::size_t limit) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features{};
    if (const auto status = WebPGetFeatures(data, bytes.size(), &features); status != VP8_STATUS_OK)
        return fail(fmt::format("WebP: {}", webp_status_text(status)));
    if (features.has_animation) return fail("WebP: animated images are not supported");
    const auto size = pixel_bytes_within(static_cast<std::uint32_t>(features.width),
                                         static_cast<std::uint32_t>(features.height), limit);
    if (!size) return fail(too_large_text("WebP", features.width, features.height, limit));

    // Into the decoder's own buffer, which it allocates only once the
    // bitstream's headers are read and does not clear: a file that claims a
    // large image but holds none costs nothing. The pixels are copied out.
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return fail("WebP: the decoder library does not match");
    config.output.colorspace = MODE_RGBA;
    const auto status = WebPDecode(data, bytes.size(), &config);
    if (status != VP8_STATUS_OK) {
        WebPFreeDecBuffer(&config.output);
        return fail(fmt::format("WebP: {}", webp_status_text(status)));
    }
    const WebPRGBABuffer& decoded = config.output.u.RGBA;
    RgbaImage image{.rgba = {},
                    .width = static_cast<std::uint32_t>(config.output.width),
                    .height = static_cast<std::uint32_t>(config.output.height)};
    if (image.width != static_cast<std::uint32_t>(features.width) ||
        image.height != static_cast<std::uint32_t>(features.height) ||
        decoded.stride != features.width * 4) {
        WebPFreeDecBuffer(&config.output);
        return fail("WebP: the decoded size differs from the header's");
    }
    image.rgba.assign(decoded.rgba, decoded.rgba + *size);
    WebPFreeDecBuffer(&config.output);
    return image;
}

}  // namespace

Result<RgbaImage> decode_image(ImageFormat format, std::string_view bytes,
                               std::size_t max_pixel_bytes) {
    switch (format) {
        case ImageFormat::Png:
            return decode_png(bytes, max_pixel_bytes);
        case ImageFormat::Jpeg:
            return decode_jpeg(bytes, max_pixel_bytes);
        case ImageFormat::Webp:
            return decode_webp(bytes, max_pixel_bytes);
    }
    return fail("unknown image format");
}

}  // namespace kyv::platform
