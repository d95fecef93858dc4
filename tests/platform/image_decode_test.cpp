// Image decoding: what the encoders write comes back, PNG's colour types and
// depths become 8-bit RGBA, damaged files of each format are error texts, and
// the pixel limit is checked from the header before anything is allocated,
// which is all that bounds a small lossless WebP.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdlib>

#include "platform/image.hpp"
#include "platform/image_decode.hpp"

namespace kyv::platform {
namespace {

// A width × height image whose pixels differ from each other.
RgbaImage decode_test_pattern(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
    RgbaImage image{.rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                    .width = width,
                    .height = height};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.rgba[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            p[2] = 128;
            p[3] = alpha;
        }
    }
    return image;
}

std::string decode_test_encoded(ImageFormat format, const RgbaImage& image) {
    auto bytes = encode_image(format, image.view());
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::string();
}

// A PNG written by libpng's simplified writer in `format` (PNG_FORMAT_*).
std::string decode_test_png(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                            const void* pixels, const void* colormap = nullptr,
                            std::uint32_t colormap_entries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.format = format;
    image.width = width;
    image.height = height;
    image.colormap_entries = colormap_entries;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap));
    out.resize(size);
    return out;
}

std::uint32_t decode_test_pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// A lossless WebP of one colour (0xRRGGBBAA): no transform, no colour cache,
// and every code of a single symbol, which takes no bits per pixel, so the
// file is 32 bytes whatever the size it declares.
std::string decode_test_solid_webp(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    std::string body(1, '\x2f');
    int used = 8;  // bits of body.back() already written, lowest first
    const auto put = [&](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            if (used == 8) {
                body.push_back('\0');
                used = 0;
            }
            body.back() = static_cast<char>(body.back() | (((value >> i) & 1) << used++));
        }
    };
    put(width - 1, 14);
    put(height - 1, 14);
    put(1, 1);  // alpha is used
    put(0, 3);  // version
    put(0, 3);  // no transform, no colour cache, no meta codes
    for (const int shift : {16, 24, 8, 0}) {  // green, red, blue, alpha: one 8-bit symbol each
        put(0b101, 3);
        put(rgba >> shift, 8);
    }
    put(0b0001, 4);  // distance: one 1-bit symbol, 0
    if (body.size() % 2 != 0) body.push_back('\0');
    const auto le32 = [](std::size_t value) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
        return out;
    };
    return "RIFF" + le32(12 + body.size()) + "WEBPVP8L" + le32(body.size()) + body;
}

TEST(DecodeImage, WhatTheEncodersWroteComesBack) {
    const RgbaImage original = decode_test_pattern(37, 21, 255);
    for (const auto& [format, tolerance] :
         {std::pair{ImageFormat::Png, 0}, {ImageFormat::Jpeg, 12}, {ImageFormat::Webp, 16}}) {
        const auto decoded = decode_image(format, decode_test_encoded(format, original));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, 37u);
        EXPECT_EQ(decoded->height, 21u);
        ASSERT_EQ(decoded->rgba.size(), original.rgba.size());
        int worst = 0;
        for (std::size_t i = 0; i < original.rgba.size(); ++i)
            worst = std::max(worst, std::abs(decoded->rgba[i] - original.rgba[i]));
        EXPECT_LE(worst, tolerance) << static_cast<int>(format);
    }
    // PNG keeps alpha exactly.
    const RgbaImage translucent = decode_test_pattern(5, 4, 77);
    EXPECT_EQ(
        decode_image(ImageFormat::Png, decode_test_encoded(ImageFormat::Png, translucent))->rgba,
        translucent.rgba);
}

TEST(DecodeImage, PngColourTypesAndDepthsBecomeEightBitRgba) {
    const std::uint8_t grey[] = {0, 100, 255, 7};
    const std::uint8_t grey_alpha[] = {10, 0, 20, 128, 30, 255, 40, 64};
    const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 250, 251, 252};
    const std::uint16_t deep[] = {0, 65535, 0, 65535};
    const std::uint8_t palette[] = {255, 0, 0, 0, 0, 255};
    const std::uint8_t indexes[] = {0, 1, 1, 0};
    const struct {
        std::string file;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {decode_test_png(PNG_FORMAT_GRAY, 2, 2, grey),
         {0x000000FF, 0x646464FF, 0xFFFFFFFF, 0x070707FF}},
        {decode_test_png(PNG_FORMAT_GA, 2, 2, grey_alpha),
         {0x0A0A0A00, 0x14141480, 0x1E1E1EFF, 0x28282840}},
        {decode_test_png(PNG_FORMAT_RGB, 2, 2, rgb),
         {0x010203FF, 0x040506FF, 0x070809FF, 0xFAFBFCFF}},
        {decode_test_png(PNG_FORMAT_LINEAR_Y, 2, 2, deep),
         {0x000000FF, 0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF}},
        {decode_test_png(PNG_FORMAT_RGB_COLORMAP, 2, 2, indexes, palette, 2),
         {0xFF0000FF, 0x0000FFFF, 0x0000FFFF, 0xFF0000FF}},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_image(ImageFormat::Png, c.file);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->width * decoded->height, 4u);
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(decode_test_pixel(*decoded, i % 2, i / 2), c.want[i]) << i;
    }
}

TEST(DecodeImage, DamagedFilesAreErrorTextsNamingTheFormat) {
    const RgbaImage image = decode_test_pattern(64, 48, 255);
    const std::string png = decode_test_encoded(ImageFormat::Png, image);
    const std::string jpeg = decode_test_encoded(ImageFormat::Jpeg, image);
    const std::string webp = decode_test_encoded(ImageFormat::Webp, image);
    std::string bad_crc = png;
    bad_crc[17] ^= 0x01;  // inside IHDR, whose CRC no longer matches
    const struct {
        ImageFormat format;
        std::string bytes;
        const char* prefix;
    } cases[] = {
        {ImageFormat::Png, "", "PNG: "},
        {ImageFormat::Png, png.substr(0, 8), "PNG: "},
        {ImageFormat::Png, png.substr(0, png.size() / 2), "PNG: "},
        {ImageFormat::Png, bad_crc, "PNG: "},
        {ImageFormat::Png, "not an image at all", "PNG: "},
        {ImageFormat::Jpeg, "", "JPEG: "},
        {ImageFormat::Jpeg, jpeg.substr(0, 20), "JPEG: "},
        {ImageFormat::Jpeg, jpeg.substr(0, jpeg.size() / 2), "JPEG: Premature end of JPEG file"},
        {ImageFormat::Jpeg, png, "JPEG: "},
        {ImageFormat::Webp, "", "WebP: "},
        {ImageFormat::Webp, webp.substr(0, webp.size() / 2), "WebP: "},
        {ImageFormat::Webp, webp.substr(0, 16), "WebP: "},
        {ImageFormat::Webp, jpeg, "WebP: "},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_image(c.format, c.bytes);
        ASSERT_FALSE(decoded) << c.prefix << " " << c.bytes.size() << " bytes";
        EXPECT_TRUE(decoded.error().starts_with(c.prefix)) << decoded.error();
    }
}

TEST(DecodeImage, ThePixelLimitIsCheckedFromTheHeader) {
    const RgbaImage image = decode_test_pattern(100, 60, 255);
    for (const auto& [format, name] : {std::pair{ImageFormat::Png, "PNG"},
                                       {ImageFormat::Jpeg, "JPEG"},
                                       {ImageFormat::Webp, "WebP"}}) {
        const std::string file = decode_test_encoded(format, image);
        EXPECT_EQ(decode_image(format, file, 23999).error(),
                  fmt::format("{}: an image of 100x60 pixels needs 24000 bytes of pixel memory, "
                              "more than the limit of 23999",
                              name));
        EXPECT_TRUE(decode_image(format, file, 24000)) << name;
    }

    // A 2 × 2 PNG whose header claims another size.
    const auto claiming = [](std::uint32_t width, std::uint32_t height) {
        std::string file = decode_test_encoded(ImageFormat::Png, decode_test_pattern(2, 2, 255));
        const auto put_be32 = [&](std::size_t at, std::uint32_t value) {
            for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (24 - 8 * i));
        };
        put_be32(16, width);
        put_be32(20, height);
        put_be32(29, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(file.data() + 12), 17)));
        return file;
    };
    // 3.6 GB of pixels in a file of a few bytes; and 100 MB, within the limit,
    // that so few bytes of compressed data cannot hold.
    EXPECT_EQ(decode_image(ImageFormat::Png, claiming(30000, 30000)).error(),
              "PNG: an image of 30000x30000 pixels needs 3600000000 bytes of pixel memory, more "
              "than the limit of 536870912");
    EXPECT_EQ(decode_image(ImageFormat::Png, claiming(5000, 5000)).error(),
              "PNG: the file ends too early for an image of 5000x5000 pixels");
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 600L * 1024) << "peak resident memory in KiB";
}

// No size check can refuse a small lossless WebP: 32 bytes hold an image of
// any size. The pixel limit is what bounds the work of decoding one.
TEST(DecodeImage, ALosslessWebpOfAFewBytesHoldsAnySizeUpToTheLimit) {
    const std::string solid = decode_test_solid_webp(1000, 700, 0x0ac81effu);
    ASSERT_EQ(solid.size(), 32u);
    const auto decoded = decode_image(ImageFormat::Webp, solid);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width * decoded->height, 700000u);
    std::size_t others = 0;
    for (std::uint32_t i = 0; i < 700000; ++i)
        others += decode_test_pixel(*decoded, i % 1000, i / 1000) != 0x0ac81effu;
    EXPECT_EQ(others, 0u);

    // 391 MB, within the default limit, claimed by that legal file and by a
    // damaged one of 122 bytes; a lower limit refuses both from the header.
    const std::string damaged(
        "\x52\x49\x46\x46\x66\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x4c"
        "\x5a\x00\x00\x00\x2f\xa0\xa0\x6d\x1b\xa6\x0f\x55\x55\x77\x77\x77"
        "\x77\x55\x55\x77\x77\x77\x55\xc2\x1e\x7f\xac\xe6\xa1\xa0\x6d\x1b"
        "\xa6\x0f\xc2\x1e\x7f\x6c\x03\xa2\xa8\x6d\x23\x36\xd5\x05\xe1\xd6"
        "\xeb\x14\xb4\x6d\xc3\xa6\xfa\x20\xec\x71\x59\x19\xf8\xff\x49\x52"
        "\x55\x95\x24\x55\x55\x77\x77\x77\x77\x55\x55\x77\x77\x77\x55\x55"
        "\x3f\xdd\xdd\x41\x41\x6c\xdb\xd0\xdf\x57\x14\x91\x52\x16\x59\x54"
        "\x90\x2d\xa2\xff\x71\xcf\xfa\x4f\x76\x3a",
        122);
    for (const auto& file : {decode_test_solid_webp(8353, 11703, 0x0ac81effu), damaged}) {
        EXPECT_EQ(decode_image(ImageFormat::Webp, file, 4 * 1024 * 1024).error(),
                  "WebP: an image of 8353x11703 pixels needs 391020636 bytes of pixel memory, "
                  "more than the limit of 4194304");
    }
}

}  // namespace
}  // namespace kyv::platform
