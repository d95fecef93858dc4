// What a display capture costs beyond reading the pixels. On Xvfb at
// 1920x1080 covered by a busy, text-like picture, BM_CaptureDisplayPng writes
// the first display as a PNG file (environment::observation::
// capture_display_png) and BM_ReadDisplay reads the same monitor's pixels
// alone (XGetImage and the conversion to RGBA, the facility's capture). The
// ratio capture / read is the encoder's share: the PNG compression level in
// platform/image.cpp is chosen from it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "environment/observation.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11.hpp"
#include "ratio_reporter.hpp"

namespace {

struct Screen {
    kyv::testing::Xvfb x{1920, 1080};
    kyv::testing::FixtureWindow busy{x.display(), {.width = 1920, .height = 1080, .pattern = true}};
    std::unique_ptr<kyv::platform::ScreenFacility> facility =
        kyv::platform::make_x11_screen(x.display());
    kyv::testing::TempDir dir;
};

Screen& screen() {
    static Screen s;
    return s;
}

void BM_ReadDisplay(benchmark::State& state) {
    auto& s = screen();
    const auto displays = s.facility->displays();
    if (!displays || displays->empty()) return state.SkipWithError("no display");
    for (auto _ : state) {
        auto image = s.facility->capture(displays->front());
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_ReadDisplay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureDisplayPng(benchmark::State& state) {
    auto& s = screen();
    int n = 0;
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        const auto capture = kyv::environment::observation::capture_display_png(
            *s.facility, s.dir / "c", "shot" + std::to_string(n++), -1);
        if (!capture) return state.SkipWithError(capture.error().c_str());
        bytes = std::filesystem::file_size(capture->image_path);
        std::filesystem::remove(capture->image_path);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureDisplayPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_CaptureDisplayPng/real_time", "BM_ReadDisplay/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
