// Reading packed pixels of the layouts an X server hands out into 8-bit
// RGBA or BGRA: byte orders, 16/24/32 bits, narrow channels scaled, alpha
// only where the layout has it; short buffers and unknown layouts refused.
#include <gtest/gtest.h>

#include "platform/screen.hpp"

namespace kyv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConvertPixels, ReadsEachLayout) {
    struct Case {
        const char* name;
        PixelLayout layout;
        Bytes data;  // two pixels, one row
        Bytes rgba;  // the same two pixels as RGBA
    };
    // Masks a case leaves out take the defaults of PixelLayout, and the expected values need red
    // in 0xFF0000 and blue in 0xFF. In the first case bytes 30 20 10 00 read little end first as
    // 0x00102030, so red is 0x10. In the 565 case 0x001F has all five blue bits set, and 31 of 31
    // scales to 255. The 0xEE bytes are row padding and must not turn up in the output.
    const Case cases[] = {
        {"32 bits, little end, opaque (alpha byte ignored)",
         {.bits_per_pixel = 32, .bytes_per_line = 8},
         {0x30, 0x20, 0x10, 0x00, 0xFF, 0x00, 0x00, 0x7F},
         {0x10, 0x20, 0x30, 255, 0x00, 0x00, 0xFF, 255}},
        {"32 bits ARGB keeps alpha",
         {.bits_per_pixel = 32, .bytes_per_line = 8, .alpha_mask = 0xFF000000},
         {0x30, 0x20, 0x10, 0x80, 0xFF, 0x00, 0x00, 0x00},
         {0x10, 0x20, 0x30, 0x80, 0x00, 0x00, 0xFF, 0x00}},
        {"32 bits, big end",
         {.bits_per_pixel = 32, .bytes_per_line = 8, .big_endian = true},
         {0x00, 0x10, 0x20, 0x30, 0x00, 0xFF, 0x00, 0x00},
         {0x10, 0x20, 0x30, 255, 0xFF, 0x00, 0x00, 255}},
        {"32 bits, blue in the high byte",
         {.bits_per_pixel = 32, .bytes_per_line = 8, .red_mask = 0xFF, .blue_mask = 0xFF0000},
         {0x10, 0x20, 0x30, 0x00, 0x00, 0x00, 0xFF, 0x00},
         {0x10, 0x20, 0x30, 255, 0x00, 0x00, 0xFF, 255}},
        {"24 bits packed, row padded to 8",
         {.bits_per_pixel = 24, .bytes_per_line = 8},
         {0x30, 0x20, 0x10, 0x00, 0x00, 0xFF, 0xEE, 0xEE},
         {0x10, 0x20, 0x30, 255, 0xFF, 0x00, 0x00, 255}},
        {"16 bits 565 scaled to 8 bits",
         {.bits_per_pixel = 16,
          .bytes_per_line = 4,
          .red_mask = 0xF800,
          .green_mask = 0x07E0,
          .blue_mask = 0x001F},
         {0xFF, 0xFF, 0x1F, 0x00},
         {255, 255, 255, 255, 0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgba = convert_pixels(c.layout, c.data, 2, 1, ChannelOrder::Rgba);
        ASSERT_TRUE(rgba) << rgba.error();
        EXPECT_EQ(*rgba, c.rgba);
        const auto bgra = convert_pixels(c.layout, c.data, 2, 1, ChannelOrder::Bgra);
        ASSERT_TRUE(bgra) << bgra.error();
        // The BGRA result is derived from the RGBA one by swapping bytes 0 and 2 of each pixel;
        // green and alpha keep their places.
        Bytes swapped = c.rgba;
        for (std::size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
        EXPECT_EQ(*bgra, swapped);
    }
}

TEST(ConvertPixels, RefusesUnreadableInput) {
    // Exactly one row of two 32-bit pixels, so the size cases below fail by their dimensions or
    // line length alone.
    const Bytes eight(8, 0);
    struct Case {
        PixelLayout layout;
        std::uint32_t width;
        std::uint32_t height;
        const char* error;
    };
    // The 8-bit case would fit the buffer, so it is the depth that is refused. Two rows of 8 bytes
    // need 16 and only 8 are there. In the last case the buffer could hold both pixels, but a line
    // of 4 bytes is shorter than the 8 that two pixels take, and this is reported as a buffer that
    // is too small.
    const Case cases[] = {
        {{.bits_per_pixel = 8, .bytes_per_line = 2}, 2, 1, "cannot read pixels of 8 bits"},
        {{.bits_per_pixel = 32,
          .bytes_per_line = 8,
          .red_mask = 0,
          .green_mask = 0,
          .blue_mask = 0},
         2,
         1,
         "cannot read pixels without colour masks"},
        {{.bits_per_pixel = 32, .bytes_per_line = 8},
         2,
         2,
         "the pixel buffer is smaller than 2x2 pixels"},
        {{.bits_per_pixel = 32, .bytes_per_line = 4},
         2,
         1,
         "the pixel buffer is smaller than 2x1 pixels"},
    };
    for (const Case& c : cases) {
        const auto got = convert_pixels(c.layout, eight, c.width, c.height, ChannelOrder::Rgba);
        // Ends the test if a conversion succeeds, because error() may be read only after a
        // failure.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace
}  // namespace kyv::platform
