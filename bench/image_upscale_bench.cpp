// What the Lanczos3 enlargement of `image_upscale` costs against the cheapest
// reasonable resize. BM_Lanczos3 enlarges a 2048 × 2048 noisy RGBA image to
// 4096 × 4096 with platform::resize_lanczos3; BM_Bilinear does the same with a
// plain bilinear resize written here (2 × 2 taps, 8-bit in and out, the same
// sample alignment). The ratio Lanczos3 / bilinear is the price of the better
// filter (6 × 6 taps, float rows, alpha weighting). Build the release preset
// for figures; under the sanitizers the ratio is still meaningful, the times
// are not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/image_resize.hpp"
#include "ratio_reporter.hpp"

namespace {

using kyv::platform::RgbaImage;

constexpr std::uint32_t kSide = 2048;

const RgbaImage& source() {
    static const RgbaImage image = [] {
        std::mt19937 rng(7);
        RgbaImage out{.rgba = std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4),
                      .width = kSide,
                      .height = kSide};
        for (auto& byte : out.rgba) byte = static_cast<std::uint8_t>(rng());
        return out;
    }();
    return image;
}

RgbaImage bilinear(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    RgbaImage out{.rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                  .width = width,
                  .height = height};
    // Where each output column samples, computed once.
    std::vector<std::uint32_t> left(width), right(width);
    std::vector<float> share(width);
    const double sx = static_cast<double>(image.width) / width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, image.width - 1.0);
        left[x] = static_cast<std::uint32_t>(fx);
        right[x] = std::min(left[x] + 1, image.width - 1);
        share[x] = static_cast<float>(fx - left[x]);
    }
    const double sy = static_cast<double>(image.height) / height;
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, image.height - 1.0);
        const auto y0 = static_cast<std::uint32_t>(fy);
        const std::uint8_t* top = image.rgba.data() + y0 * stride;
        const std::uint8_t* bottom =
            image.rgba.data() + std::min(y0 + 1, image.height - 1) * stride;
        const float wy = static_cast<float>(fy - y0);
        std::uint8_t* dst = out.rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t a = std::size_t{left[x]} * 4;
            const std::size_t b = std::size_t{right[x]} * 4;
            const float wx = share[x];
            for (int c = 0; c < 4; ++c) {
                const float t = top[a + c] + (top[b + c] - top[a + c]) * wx;
                const float u = bottom[a + c] + (bottom[b + c] - bottom[a + c]) * wx;
                dst[x * 4 + c] = static_cast<std::uint8_t>(t + (u - t) * wy + 0.5F);
            }
        }
    }
    return out;
}

void BM_Lanczos3(benchmark::State& state) {
    for (auto _ : state) {
        auto out = kyv::platform::resize_lanczos3(source(), kSide * 2, kSide * 2);
        benchmark::DoNotOptimize(out.rgba.data());
    }
}
BENCHMARK(BM_Lanczos3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bilinear(benchmark::State& state) {
    for (auto _ : state) {
        auto out = bilinear(source(), kSide * 2, kSide * 2);
        benchmark::DoNotOptimize(out.rgba.data());
    }
}
BENCHMARK(BM_Bilinear)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_Lanczos3/real_time", "BM_Bilinear/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
