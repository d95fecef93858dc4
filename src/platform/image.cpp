/*
 * Shrinks RGBA images by averaging and encodes them as PNG, JPEG or WebP into a string.
 * encode_image checks the size against the buffer and loads the codec libraries, then hands over
 * to one encoder; the encoders reach the libraries through codecs() and rely on both steps having
 * been done. Library failures come back as a message in a state struct that the caller of the
 * setjmp function owns.
 */
#include "platform/image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include "platform/image_codecs.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"

namespace kyv::platform {
namespace {

// Level 1 is zlib's fastest compression: larger files for less time.
constexpr int kPngLevel = 1;
constexpr int kJpegQuality = 90;
constexpr float kWebpQuality = 90.0F;
// WebP stores a side in 14 bits, and 2^14 - 1 is 16383.
constexpr int kWebpMaxSide = 16383;

// The libraries report errors through longjmp. The functions that call
// setjmp own no object with a destructor between the setjmp and the library
// calls: what must survive a jump lives in the caller's frame.

struct PngState {
    // Points at encode_png's string, which grows with each piece libpng hands to png_write.
    std::string* out = nullptr;
    char message[256] = {};
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngState*>(codecs().png_get_io_ptr(png));
    state->out->append(reinterpret_cast<const char*>(data), length);
}

// The output is in memory, so there is nothing to flush.
void png_flush(png_structp) {}

void png_error_exit(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(codecs().png_get_error_ptr(png));
    // The text is copied before the jump, as it may live in a stack frame the jump discards; a
    // longer one is cut to 255 characters.
    std::snprintf(state->message, sizeof state->message, "%s", message);
    // libpng requires that its error handler does not return.
    codecs().png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// False with state.message set when libpng failed.
bool png_encode(PngState& state, const RgbaView& image) {
    png_structp png = codecs().png_create_write_struct(PNG_LIBPNG_VER_STRING, &state,
                                                       png_error_exit, png_warning_ignored);
    if (png == nullptr) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    png_infop info = codecs().png_create_info_struct(png);
    if (info == nullptr) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        codecs().png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Returns 0 when first called and 1 when png_error_exit jumps back here. Neither png nor info
    // changes between the two, so both still hold their values for the clean-up.
    if (setjmp(png_jump_buffer(png)) != 0) {
        codecs().png_destroy_write_struct(&png, &info);
        return false;
    }
    codecs().png_set_write_fn(png, &state, png_write, png_flush);
    codecs().png_set_compression_level(png, kPngLevel);
    // One fixed filter, the difference from the pixel to the left, saves libpng from trying
    // several on each row.
    codecs().png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    codecs().png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA,
                          PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                          PNG_FILTER_TYPE_DEFAULT);
    codecs().png_write_info(png, info);
    // Widened before multiplying: in 32 bits, a width of 2^30 times 4 would wrap to 0.
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        codecs().png_write_row(png, image.rgba.data() + y * stride);
    }
    codecs().png_write_end(png, info);
    codecs().png_destroy_write_struct(&png, &info);
    return true;
}

struct JpegError {
    // Must stay the first member: jpeg_error_exit gets a pointer to the manager and casts it back
    // to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

// Replaces libjpeg's own handler, which prints to standard error.
void jpeg_message_ignored(j_common_ptr) {}

struct JpegState {
    JpegError error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

// False with state.error.message set when libjpeg failed; state.buffer is
// malloc'd by libjpeg and freed by the caller.
bool jpeg_encode(JpegState& state, jpeg_compress_struct& cinfo, const RgbaView& image) {
    // The handlers and the jump target are set before jpeg_CreateCompress, because that call can
    // itself fail through error_exit.
    cinfo.err = codecs().jpeg_std_error(&state.error.manager);
    state.error.manager.error_exit = jpeg_error_exit;
    state.error.manager.output_message = jpeg_message_ignored;
    if (setjmp(state.error.jump) != 0) {
        codecs().jpeg_destroy_compress(&cinfo);
        return false;
    }
    codecs().jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    // With a null buffer libjpeg allocates its own and grows it; the final pointer and size are
    // stored by jpeg_finish_compress.
    codecs().jpeg_mem_dest(&cinfo, &state.buffer, &state.size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBA;  // the fourth byte is skipped
    // Needs in_color_space set already, and has to come before jpeg_set_quality, whose tables it
    // would overwrite.
    codecs().jpeg_set_defaults(&cinfo);
    codecs().jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    codecs().jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t{image.width} * 4;
    // jpeg_write_scanlines advances next_scanline, so the loop keeps no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        auto* row = const_cast<JSAMPROW>(image.rgba.data() + cinfo.next_scanline * stride);
        codecs().jpeg_write_scanlines(&cinfo, &row, 1);
    }
    codecs().jpeg_finish_compress(&cinfo);
    codecs().jpeg_destroy_compress(&cinfo);
    return true;
}

Result<std::string> encode_png(const RgbaView& image) {
    std::string out;
    PngState state{.out = &out};
    if (!png_encode(state, image))
        return fail(fmt::format("could not encode PNG: {}", state.message));
    return out;
}

Result<std::string> encode_jpeg(const RgbaView& image) {
    // JPEG's dimension fields are 16-bit.
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
        return fail(fmt::format("could not encode JPEG: {}x{} is larger than {} pixels a side",
                                image.width, image.height, JPEG_MAX_DIMENSION));
    }
    // Both live in this frame, outside the function that calls setjmp, so their contents stay
    // defined after a jump.
    JpegState state;
    jpeg_compress_struct cinfo{};
    const bool ok = jpeg_encode(state, cinfo, image);
    std::string out;
    if (ok) out.assign(reinterpret_cast<const char*>(state.buffer), state.size);
    std::free(state.buffer);
    if (!ok) return fail(fmt::format("could not encode JPEG: {}", state.error.message));
    return out;
}

Result<std::string> encode_webp(const RgbaView& image) {
    if (image.width > kWebpMaxSide || image.height > kWebpMaxSide) {
        return fail(fmt::format("could not encode WebP: {}x{} is larger than {} pixels a side",
                                image.width, image.height, kWebpMaxSide));
    }
    std::uint8_t* data = nullptr;
    // The side limit above keeps the casts and the stride in range: 16383 * 4 is 65532. A size of
    // 0 is the encoder's sign of failure.
    const std::size_t size = codecs().WebPEncodeRGBA(
        image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), kWebpQuality, &data);
    std::string out;
    if (size > 0) out.assign(reinterpret_cast<const char*>(data), size);
    // Memory from the WebP encoder goes back through its own free function.
    codecs().WebPFree(data);
    if (size == 0) return fail("could not encode WebP: the encoder failed");
    return out;
}

}  // namespace

// Gives every source pixel to exactly one target pixel and averages each group, channel by
// channel, with no fractional weights. Works in one pass over the source rows with one row of
// sums.
Result<RgbaImage> shrink_by_area(const RgbaImage& image, std::uint32_t width,
                                 std::uint32_t height) {
    // Also rules out an empty source, since its sides must be at least 1 here; the divisions below
    // rely on that.
    if (width == 0 || height == 0 || width > image.width || height > image.height) {
        return fail(
            fmt::format("cannot shrink {}x{} to {}x{}", image.width, image.height, width, height));
    }
    const std::size_t source_row = std::size_t{image.width} * 4;
    // Dividing avoids the overflow that width * height * 4 could run into.
    if (image.rgba.size() / source_row < image.height) {
        return fail(fmt::format("the pixel buffer ({} bytes) is smaller than {}x{} RGBA pixels",
                                image.rgba.size(), image.width, image.height));
    }
    // The target column of every source column, and how many fall in each.
    std::vector<std::uint32_t> column_of(image.width);
    std::vector<std::uint64_t> columns_in(width, 0);
    for (std::uint32_t x = 0; x < image.width; ++x) {
        // From 5 columns to 2, x * 2 / 5 gives 0, 0, 0, 1, 1: groups of 3 and 2. As the target is
        // never wider than the source, no group is empty.
        column_of[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / image.width);
        ++columns_in[column_of[x]];
    }
    RgbaImage out{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
    // 64 bits, because a 32-bit sum of 255s would overflow after 16,843,009 pixels.
    std::vector<std::uint64_t> sums(std::size_t{width} * 4);
    // Kept outside the loop: each target row goes on where the one before stopped.
    std::uint32_t y = 0;
    for (std::uint32_t ty = 0; ty < height; ++ty) {
        std::fill(sums.begin(), sums.end(), 0);
        std::uint64_t rows = 0;
        // Source rows arrive in order, so each target row takes a run of them.
        for (; y < image.height && std::uint64_t{y} * height / image.height == ty; ++y, ++rows) {
            const std::uint8_t* px = image.rgba.data() + y * source_row;
            for (std::uint32_t x = 0; x < image.width; ++x, px += 4) {
                std::uint64_t* sum = &sums[std::size_t{column_of[x]} * 4];
                for (int c = 0; c < 4; ++c) sum[c] += px[c];
            }
        }
        std::uint8_t* target = out.rgba.data() + std::size_t{ty} * width * 4;
        for (std::uint32_t tx = 0; tx < width; ++tx) {
            // At least 1, since every target column and row has a source, so the division below is
            // defined.
            const std::uint64_t n = columns_in[tx] * rows;
            for (int c = 0; c < 4; ++c) {
                const std::uint64_t sum = sums[std::size_t{tx} * 4 + c];
                // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3. The
                // result cannot exceed 255.
                target[std::size_t{tx} * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return out;
}

Result<ImageFormat> image_format_for(const std::filesystem::path& path) {
    // Only the last extension counts, in any case: "a.JPG" is JPEG. A file named just ".png" has
    // no extension and is refused.
    const std::string extension = text::to_ascii_lower(path.extension().string());
    if (extension == ".png") return ImageFormat::Png;
    if (extension == ".jpg" || extension == ".jpeg") return ImageFormat::Jpeg;
    if (extension == ".webp") return ImageFormat::Webp;
    return fail(
        fmt::format("cannot write an image to {}: the extension names no known format "
                    "(.png, .jpg, .jpeg or .webp)",
                    path.string()));
}

Result<std::string> encode_image(ImageFormat format, const RgbaView& image) {
    if (image.width == 0 || image.height == 0) return fail("cannot encode an empty image");
    const auto pixels = util::checked_mul<std::size_t>(image.width, image.height);
    const auto bytes = pixels ? util::checked_mul<std::size_t>(*pixels, 4) : std::nullopt;
    // An overflowing size is refused like a short buffer; a larger buffer is fine, its tail is not
    // read. The encoders do no bounds check of their own.
    if (!bytes || *bytes > image.rgba.size()) {
        return fail(fmt::format("the pixel buffer ({} bytes) is smaller than {}x{} RGBA pixels",
                                image.rgba.size(), image.width, image.height));
    }
    // Comes after the input checks, so a refused image loads nothing, and before the encoders,
    // which call through codecs().
    TRY(load_codecs());
    switch (format) {
        case ImageFormat::Png:
            return encode_png(image);
        case ImageFormat::Jpeg:
            return encode_jpeg(image);
        case ImageFormat::Webp:
            return encode_webp(image);
    }
    // Reached only by a value that is none of the enumerators above.
    return fail("unknown image format");
}

}  // namespace kyv::platform
