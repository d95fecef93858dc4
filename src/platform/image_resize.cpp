/*
 * Resamples RGBA pixels in two passes that share one kind of weight table. resize_lanczos3 has
 * axis_taps build a table per axis, then walks the output rows from top to bottom. For an output
 * row it first has filter_row bring in the input rows still lacking, then sums them with the
 * vertical weights, divides the alpha back out and rounds with to_byte. Intermediate values stay
 * in float, so rounding to bytes happens once, at the end.
 */
#include "platform/image_resize.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kyv::platform {
namespace {

constexpr double kLanczosLobes = 3.0;

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= kLanczosLobes) return 0.0;
    // At zero the formula is 0/0; its limit there is 1.
    if (x < 1e-9) return 1.0;
    const double px = std::numbers::pi * x;
    return kLanczosLobes * std::sin(px) * std::sin(px / kLanczosLobes) / (px * px);
}

// Which input samples make each output sample along one axis, and how much
// each counts: output i takes `count[i]` samples from `first[i]` on, with the
// weights at weights[i * stride ...].
struct AxisTaps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::size_t stride = 0;
    std::vector<float> weights;
};

// Halving 4 samples to 2 gives scale 0.5, stretch 2, reach 6 and stride 13; output 0 is centred at
// 0.5, so its range -5.5 to 6.5 is cut to samples 0 to 3.
AxisTaps axis_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(out) / in;
    const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
    const double reach = kLanczosLobes * stretch;
    AxisTaps taps;
    // A span of 2 × reach covers at most this many whole positions, so count never exceeds stride,
    // which both `raw` and the row window rely on.
    taps.stride = static_cast<std::size_t>(std::ceil(reach)) * 2 + 1;
    taps.first.resize(out);
    taps.count.resize(out);
    taps.weights.assign(std::size_t{out} * taps.stride, 0.0F);
    std::vector<double> raw(taps.stride);
    for (std::uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) / scale - 0.5;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::ceil(centre - reach)));
        const auto hi = static_cast<std::int64_t>(
            std::min(static_cast<double>(in - 1), std::floor(centre + reach)));
        double sum = 0.0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            raw[i - lo] = lanczos3((static_cast<double>(i) - centre) / stretch);
            sum += raw[i - lo];
        }
        taps.first[o] = static_cast<std::uint32_t>(lo);
        taps.count[o] = static_cast<std::uint32_t>(hi - lo + 1);
        float* weights = &taps.weights[std::size_t{o} * taps.stride];
        for (std::int64_t i = lo; i <= hi; ++i)
            weights[i - lo] = static_cast<float>(raw[i - lo] / sum);
    }
    return taps;
}

// One input row filtered horizontally into `out` (width × 4 floats), colours
// premultiplied by alpha.
void filter_row(const std::uint8_t* row, const AxisTaps& taps, float* out) {
    const std::size_t width = taps.first.size();
    for (std::size_t x = 0; x < width; ++x) {
        const float* weights = taps.weights.data() + x * taps.stride;
        const std::uint8_t* pixel = row + std::size_t{taps.first[x]} * 4;
        float r = 0, g = 0, b = 0, a = 0;
        for (std::uint32_t k = 0; k < taps.count[x]; ++k, pixel += 4) {
            // Red 200 at alpha 128 with weight 1 gives r = 25600, stored as about 100.4;
            // multiplying by 255/128 later restores 200.
            const float wa = weights[k] * pixel[3];
            r += wa * pixel[0];
            g += wa * pixel[1];
            b += wa * pixel[2];
            a += wa;
        }
        out[x * 4 + 0] = r / 255.0F;
        out[x * 4 + 1] = g / 255.0F;
        out[x * 4 + 2] = b / 255.0F;
        out[x * 4 + 3] = a;
    }
}

std::uint8_t to_byte(float value) {
    // Negative lobes can push a sum below 0 or above 255. Clamping comes before the 0.5 is added,
    // so 255 becomes 255.5 and truncates to 255 instead of overflowing the byte.
    return static_cast<std::uint8_t>(std::clamp(value, 0.0F, 255.0F) + 0.5F);
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    const AxisTaps across = axis_taps(image.width, width);
    const AxisTaps down = axis_taps(image.height, height);
    const std::size_t line = std::size_t{width} * 4;

    // Filtered input row r is kept in slot r % window until a later one
    // takes its place; each output row needs at most `window` of them.
    const std::size_t window = down.stride;
    std::vector<float> rows(window * line);
    std::uint32_t next_row = 0;
    std::vector<float> sum(line);

    RgbaImage out{
        .rgba = std::vector<std::uint8_t>(line * height), .width = width, .height = height};
    const std::size_t in_stride = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t first = down.first[y];
        const std::uint32_t count = down.count[y];
        // `first` never decreases from one output row to the next, so next_row only moves forward
        // and each input row is filtered at most once. A slot is overwritten only by a row
        // `window` further down, when the old one is no longer needed.
        for (; next_row < first + count; ++next_row) {
            filter_row(image.rgba.data() + next_row * in_stride, across,
                       rows.data() + (next_row % window) * line);
        }
        float* acc = sum.data();
        std::fill(acc, acc + line, 0.0F);
        for (std::uint32_t k = 0; k < count; ++k) {
            const float w = down.weights[y * down.stride + k];
            const float* src = rows.data() + ((first + k) % window) * line;
            for (std::size_t i = 0; i < line; ++i) acc[i] += w * src[i];
        }
        std::uint8_t* dst = out.rgba.data() + y * line;
        for (std::size_t i = 0; i < line; i += 4) {
            const float alpha = acc[i + 3];
            // Uses alpha before clamping, since the colour sums carry the same overshoot. Zero or
            // negative alpha yields a transparent black pixel and avoids the division.
            const float unmultiply = alpha > 0.0F ? 255.0F / alpha : 0.0F;
            dst[i + 0] = to_byte(acc[i + 0] * unmultiply);
            dst[i + 1] = to_byte(acc[i + 1] * unmultiply);
            dst[i + 2] = to_byte(acc[i + 2] * unmultiply);
            dst[i + 3] = to_byte(alpha);
        }
    }
    return out;
}

}  // namespace kyv::platform
