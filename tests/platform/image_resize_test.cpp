// Lanczos3 resizing against a plain double-precision evaluation of the same
// filter (every output pixel computed on its own from the 2-D weights), for
// enlarging, shrinking and odd ratios; constant images stay constant; and a
// transparent pixel lends no colour to its neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "platform/image_resize.hpp"

namespace kyv::platform {
namespace {

// Evaluates sinc(x) · sinc(x/3), which is cut to zero from |x| = 3 outwards; x = 0 has its own
// branch because the quotient would be 0/0 there. The kernel dips below zero: for x = 1.5, sin(px)
// is -1 and sin(px/3) is 1, so it returns 3 · -1 / 22.2, about -0.135.
double reference_lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The normalised weights of input samples 0..in-1 for output sample `o`.
std::vector<double> reference_weights(std::uint32_t in, std::uint32_t out, std::uint32_t o) {
    const double scale = static_cast<double>(out) / in;
    // Shrinking widens the kernel so that it still covers the input samples that fall between two
    // outputs. For 37 to 16 the stretch is 2.3125, so the kernel reaches about 6.9 input samples
    // to each side; when enlarging it stays at 1 and the reach is 3.
    const double stretch = std::max(1.0, 1.0 / scale);
    // Samples sit at pixel centres, hence the half added before scaling and taken off after. For
    // 20 to 40 and o = 0 this is 0.5 / 2 - 0.5 = -0.25, left of the first input sample.
    const double centre = (o + 0.5) / scale - 0.5;
    std::vector<double> weights(in);
    double sum = 0;
    for (std::uint32_t i = 0; i < in; ++i) {
        weights[i] = reference_lanczos3((i - centre) / stretch);
        sum += weights[i];
    }
    // Near an edge part of the kernel lies outside the image, and the sampled kernel does not add
    // up to exactly one anyway. Dividing by the sum keeps the brightness; with one input sample
    // its weight becomes 1.
    for (double& w : weights) w /= sum;
    return weights;
}

// Opaque images only: colours need no alpha weighting there.
RgbaImage reference_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    RgbaImage out{.rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                  .width = width,
                  .height = height};
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto wy = reference_weights(image.height, height, y);
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto wx = reference_weights(image.width, width, x);
            for (int c = 0; c < 4; ++c) {
                double value = 0;
                for (std::uint32_t j = 0; j < image.height; ++j) {
                    // Skipping a zero row weight only saves time, as such a row would add nothing
                    // to the sum.
                    if (wy[j] == 0) continue;
                    for (std::uint32_t i = 0; i < image.width; ++i) {
                        value +=
                            wy[j] * wx[i] * image.rgba[(std::size_t{j} * image.width + i) * 4 + c];
                    }
                }
                // Rounding happens once, after both axes are summed. The clamp has to come first:
                // negative weights can push the sum outside 0..255, and a value such as 300 would
                // wrap to 44 in the cast.
                out.rgba[(std::size_t{y} * width + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
            }
        }
    }
    return out;
}

// Alpha is fixed at 255 because the reference filters colours without weighting them by alpha. The
// seed makes the noise repeatable.
RgbaImage resize_test_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    RgbaImage image{.rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                    .width = width,
                    .height = height};
    for (std::size_t i = 0; i < image.rgba.size(); ++i)
        image.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng() & 0xFF);
    return image;
}

TEST(ResizeLanczos3, MatchesADoublePrecisionReferenceWithinOne) {
    const struct {
        std::uint32_t in_w, in_h, out_w, out_h;
    } cases[] = {
        {20, 10, 40, 20},  // doubling
        {37, 23, 16, 9},   // shrinking: the filter widens
        {13, 7, 30, 11},   // unequal, odd ratios
        {1, 1, 3, 2},      // a single pixel
        {9, 5, 9, 5},      // the same size
        {40, 3, 7, 12},    // shrink one way, grow the other
    };
    for (const auto& c : cases) {
        const RgbaImage image = resize_test_noise(c.in_w, c.in_h, c.in_w * 100 + c.out_w);
        const RgbaImage got = resize_lanczos3(image, c.out_w, c.out_h);
        const RgbaImage want = reference_resize(image, c.out_w, c.out_h);
        ASSERT_EQ(got.width, c.out_w);
        ASSERT_EQ(got.height, c.out_h);
        // The loop below indexes both buffers up to the size of the reference, so a mismatch must
        // end the test here.
        ASSERT_EQ(got.rgba.size(), want.rgba.size());
        int worst = 0;
        for (std::size_t i = 0; i < want.rgba.size(); ++i)
            worst = std::max(worst, std::abs(got.rgba[i] - want.rgba[i]));
        // One step of difference is allowed for, since a value close to a half may round either
        // way when computed with other precision.
        EXPECT_LE(worst, 1) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
    }
}

TEST(ResizeLanczos3, AConstantImageStaysConstant) {
    // Alpha 90 tests the way through alpha weighting and back. An intermediate rounded to 8 bits
    // would show: 200 · 90 / 255 rounds to 71, and 71 · 255 / 90 gives 201 instead of 200.
    for (const std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{90}}) {
        RgbaImage image{.rgba = {}, .width = 17, .height = 9};
        for (int i = 0; i < 17 * 9; ++i) image.rgba.insert(image.rgba.end(), {200, 3, 77, alpha});
        const RgbaImage got = resize_lanczos3(image, 34, 18);
        for (std::size_t i = 0; i < got.rgba.size(); i += 4) {
            ASSERT_EQ(got.rgba[i], 200) << i;
            ASSERT_EQ(got.rgba[i + 1], 3) << i;
            ASSERT_EQ(got.rgba[i + 2], 77) << i;
            ASSERT_EQ(got.rgba[i + 3], alpha) << i;
        }
    }
}

TEST(ResizeLanczos3, TransparentPixelsLendNoColour) {
    // Left half fully transparent red, right half opaque blue.
    RgbaImage image{.rgba = {}, .width = 8, .height = 4};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            if (x < 4) {
                image.rgba.insert(image.rgba.end(), {255, 0, 0, 0});
            } else {
                image.rgba.insert(image.rgba.end(), {0, 0, 255, 255});
            }
        }
    }
    const RgbaImage got = resize_lanczos3(image, 16, 8);
    for (std::size_t i = 0; i < got.rgba.size(); i += 4) {
        // A pixel with alpha 0 shows no colour, so its red and blue are left open; the checks
        // apply to every pixel with some alpha, including those along the border between the
        // halves.
        if (got.rgba[i + 3] == 0) continue;
        EXPECT_EQ(got.rgba[i], 0) << "pixel " << i / 4 << " took red from a transparent pixel";
        EXPECT_EQ(got.rgba[i + 2], 255) << "pixel " << i / 4;
    }
}

}  // namespace
}  // namespace kyv::platform
