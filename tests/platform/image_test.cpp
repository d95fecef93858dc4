// Image encoding, checked with the real decoders: each format round-trips
// its dimensions and colours (JPEG and WebP within their loss), PNG keeps
// alpha exactly; formats by extension; buffers that do not match their
// dimensions and sizes a format cannot hold are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/image_decode.hpp"
#include "platform/image.hpp"

namespace kyv::platform {
namespace {

// Left half opaque red, right half half-transparent blue.
std::vector<std::uint8_t> two_halves(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            // Integer division puts column width / 2 into the right half: with width 64, columns 0
            // to 31 are red and 32 to 63 blue.
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0;
            p[1] = 0;
            p[2] = left ? 0 : 255;
            p[3] = left ? 255 : 128;
        }
    }
    return rgba;
}

// Compares two pixels packed as 0xRRGGBBAA byte by byte. Alpha is the lowest byte, so starting at
// shift 8 leaves it out. With tolerance 8, 0x0000FBFF matches 0x0000FFFF because blue differs by
// 4; a difference equal to the tolerance still passes.
bool near(std::uint32_t got, std::uint32_t want, int tolerance, bool with_alpha) {
    for (int shift = with_alpha ? 0 : 8; shift < 32; shift += 8) {
        const int a = static_cast<int>((got >> shift) & 0xFF);
        const int b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

TEST(EncodeImage, EachFormatDecodesToItsDimensionsAndColours) {
    const std::uint32_t width = 64;
    const std::uint32_t height = 24;
    const auto rgba = two_halves(width, height);
    struct Case {
        ImageFormat format;
        int tolerance;
        bool keeps_alpha;
        std::uint32_t right;  // what the right half reads as
    };
    // PNG must match exactly, the other two within 8 per channel. JPEG has no alpha, so its right
    // half is expected as full blue: the half-transparent colour is stored as it is, not blended
    // with a background.
    const Case cases[] = {
        {ImageFormat::Png, 0, true, 0x0000FF80},
        {ImageFormat::Jpeg, 8, false, 0x0000FFFF},
        {ImageFormat::Webp, 8, true, 0x0000FF80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const auto bytes = encode_image(c.format, {rgba, width, height});
        ASSERT_TRUE(bytes) << bytes.error();
        const auto decoded = testing::decode_image(*bytes);
        EXPECT_EQ(decoded.width, width);
        EXPECT_EQ(decoded.height, height);
        // Columns 4 and 60 lie far from the colour border at 32, so the smearing of a lossy format
        // around that edge does not reach them. Alpha is compared here for JPEG too, whose pixels
        // must read as opaque.
        EXPECT_TRUE(near(decoded.at(4, 12), 0xFF0000FF, c.tolerance, true))
            << std::hex << decoded.at(4, 12);
        EXPECT_TRUE(near(decoded.at(60, 12), c.right, c.tolerance, c.keeps_alpha))
            << std::hex << decoded.at(60, 12);
    }
}

TEST(EncodeImage, FormatFollowsTheExtension) {
    // Case does not matter and only the last extension counts, so a.png.txt is refused; a bare
    // "png" has no extension at all.
    const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
        {"/tmp/a.png", ImageFormat::Png},
        {"shot.PNG", ImageFormat::Png},
        {"a.jpg", ImageFormat::Jpeg},
        {"a.JPEG", ImageFormat::Jpeg},
        {"a.webp", ImageFormat::Webp},
        {"a.gif", std::nullopt},
        {"png", std::nullopt},
        {"a.png.txt", std::nullopt},
    };
    for (const auto& [path, want] : cases) {
        const auto got = image_format_for(path);
        // A failure is folded into nullopt so that recognised and refused paths go through the
        // same comparison.
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, want) << path;
    }
    EXPECT_EQ(image_format_for("a.gif").error(),
              "cannot write an image to a.gif: the extension names no known format "
              "(.png, .jpg, .jpeg or .webp)");
}

TEST(EncodeImage, RefusesWhatItCannotEncode) {
    const std::vector<std::uint8_t> pixel(4, 0);
    // Large enough for 16384 pixels, so that the refusal comes from WebP's limit on a side and not
    // from the buffer check.
    const std::vector<std::uint8_t> wide(std::size_t{16384} * 4, 0);
    struct Case {
        ImageFormat format;
        RgbaView image;
        const char* error;
    };
    // The 2x1 case needs 8 bytes and has 4. In the third case 2^31 · 2^31 · 4 is 2^64, which wraps
    // to 0 in 64 bits: a size check on the plain product would accept the 4-byte buffer, so this
    // pins a check that survives overflow.
    const Case cases[] = {
        {ImageFormat::Png, {pixel, 0, 1}, "cannot encode an empty image"},
        {ImageFormat::Png,
         {pixel, 2, 1},
         "the pixel buffer (4 bytes) is smaller than 2x1 RGBA pixels"},
        {ImageFormat::Png,
         {pixel, 0x80000000u, 0x80000000u},
         "the pixel buffer (4 bytes) is smaller than 2147483648x2147483648 RGBA pixels"},
        {ImageFormat::Webp,
         {wide, 16384, 1},
         "could not encode WebP: 16384x1 is larger than 16383 pixels a side"},
    };
    for (const Case& c : cases) {
        const auto got = encode_image(c.format, c.image);
        // Must come before error(), which may be read only when the result holds no value.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace
}  // namespace kyv::platform

namespace kyv::platform {
namespace {

TEST(ShrinkByArea, EverySourcePixelCountsInExactlyOneTargetPixel) {
    // One row 3 → 2: columns 0 and 1 meet in the first pixel, 2 alone in the second.
    const RgbaImage row{{0, 0, 0, 255, 255, 100, 1, 255, 10, 20, 30, 40}, 3, 1};
    const auto two = shrink_by_area(row, 2, 1);
    ASSERT_TRUE(two) << two.error();
    // Means round half up: red (0 + 255) / 2 = 127.5 gives 128, green (0 + 100) / 2 = 50, blue (0
    // + 1) / 2 = 0.5 gives 1. The last source pixel comes through unchanged, alpha 40 included.
    EXPECT_EQ(two->rgba, (std::vector<std::uint8_t>{128, 50, 1, 255, 10, 20, 30, 40}));

    // 4 × 4 → 2 × 2: each target pixel is the mean of one 2 × 2 block.
    RgbaImage square{std::vector<std::uint8_t>(4 * 4 * 4), 4, 4};
    // Red holds the pixel's index, 0 to 15, so each block has a mean of its own and a swapped or
    // shifted block would be noticed. The other channels stay 0.
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            square.rgba[(y * 4 + x) * 4] = static_cast<std::uint8_t>(y * 4 + x);
    const auto quarter = shrink_by_area(square, 2, 2);
    ASSERT_TRUE(quarter) << quarter.error();
    std::vector<std::uint8_t> reds;
    for (std::size_t i = 0; i < quarter->rgba.size(); i += 4) reds.push_back(quarter->rgba[i]);
    // (0+1+4+5)/4 = 2.5 rounds up; (2+3+6+7)/4 = 4.5; (8+9+12+13)/4 = 10.5; 12.5.
    EXPECT_EQ(reds, (std::vector<std::uint8_t>{3, 5, 11, 13}));

    // The same size is a copy; larger or empty targets and short buffers fail.
    EXPECT_EQ(shrink_by_area(square, 4, 4).value().rgba, square.rgba);
    // One column too many is enough to be refused, although the height fits.
    EXPECT_FALSE(shrink_by_area(square, 5, 4));
    EXPECT_FALSE(shrink_by_area(square, 2, 0));
    // 4x4 pixels need 64 bytes, and the buffer has 10.
    EXPECT_FALSE(shrink_by_area(RgbaImage{std::vector<std::uint8_t>(10), 4, 4}, 2, 2));
}

}  // namespace
}  // namespace kyv::platform
