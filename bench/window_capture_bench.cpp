// What a window capture costs, and how long it holds the display. On Xvfb
// at 1920x1080, a busy, text-like window of the whole screen (a client,
// WM_STATE) is kept redirected by a connection of the benchmark, as a
// compositing manager keeps windows, so no capture waits for a repaint:
//  - BM_ReadThenJudge: the reading with nothing held: the client's title
//    and process, the pixels, then the window groups;
//  - BM_JudgedRead: the groups judged, then the pixels copied in a hold that
//    confirms them (ScreenFacility::judged_window_pixels);
//  - BM_JudgedCapture: the whole capture of the window into a PNG file
//    (environment::observation::capture_window, judged);
//  - BM_PixmapFloor: the least the reading needs, outside Kyv: XGetImage of
//    the window's pixmap on a connection kept open;
//  - BM_PngFloor: the least the capture needs, outside Kyv: that, the pixels
//    as RGBA, and libpng writing them to a file as Kyv's encoder does (level
//    1, the Sub filter).
// The ratios compare each with its floor. While each runs, another client
// of the display makes round trips one after the other (testing::RoundTrips):
// `longest_wait_ms` is the longest of them, how long the display stood
// still for the others (the longest hold). BM_JudgedCapture/N captures a
// 300x200 window holding N windows of its own, judged one by one with the
// display free: its `longest_wait_ms` is the hold of a capture whose
// judgement is long.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "environment/observation.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11.hpp"
#include "ratio_reporter.hpp"

namespace {

struct HeldWindow {
    kyv::testing::Xvfb x{1920, 1080};
    kyv::testing::FixtureWindow busy{
        x.display(),
        {.title = "Busy", .width = 1920, .height = 1080, .pattern = true, .wm_state = true}};
    std::unique_ptr<kyv::platform::ScreenFacility> facility =
        kyv::platform::make_x11_screen(x.display());
    kyv::testing::TempDir dir;
    Display* compositor = nullptr;

    HeldWindow() {
        compositor = XOpenDisplay(x.display().c_str());
        if (compositor == nullptr) return;
        XCompositeRedirectWindow(compositor, static_cast<Window>(busy.id()),
                                 CompositeRedirectAutomatic);
        XSync(compositor, False);
    }
    ~HeldWindow() {
        if (compositor != nullptr) XCloseDisplay(compositor);
    }
};

HeldWindow& held() {
    static HeldWindow h;
    return h;
}

// Every window may be captured.
bool any_window(const std::vector<kyv::platform::WindowGroup>&) {
    return true;
}

// The longest round trip another client made while `state` ran, in
// milliseconds.
void count_longest_wait(benchmark::State& state, kyv::testing::RoundTrips& other) {
    state.counters["longest_wait_ms"] =
        std::chrono::duration<double, std::milli>(other.take_longest()).count();
}

void BM_ReadThenJudge(benchmark::State& state) {
    auto& h = held();
    const std::int64_t window = h.busy.id();
    kyv::testing::RoundTrips other(h.x.display());
    for (auto _ : state) {
        const std::int64_t client = h.facility->client_window(window);
        benchmark::DoNotOptimize(h.facility->window_title(client));
        benchmark::DoNotOptimize(h.facility->window_pid(client));
        auto pixels = h.facility->window_pixels(window);
        if (!pixels) return state.SkipWithError(pixels.error().c_str());
        benchmark::DoNotOptimize(pixels);
        benchmark::DoNotOptimize(h.facility->window_groups(window));
    }
    count_longest_wait(state, other);
}
BENCHMARK(BM_ReadThenJudge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgedRead(benchmark::State& state) {
    auto& h = held();
    kyv::testing::RoundTrips other(h.x.display());
    for (auto _ : state) {
        auto read = h.facility->judged_window_pixels(h.busy.id(), any_window);
        if (!read || !read->pixels) return state.SkipWithError("no pixels");
        benchmark::DoNotOptimize(read);
    }
    count_longest_wait(state, other);
}
BENCHMARK(BM_JudgedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The judged capture of `window` into a file, which is then removed.
void capture_into_file(benchmark::State& state, HeldWindow& h, std::int64_t window) {
    kyv::testing::RoundTrips other(h.x.display());
    const kyv::environment::observation::CaptureJudge nothing_refused =
        [](const auto&) -> std::optional<kyv::environment::capture_store::JudgedWindow> {
        return std::nullopt;
    };
    int n = 0;
    for (auto _ : state) {
        const auto capture = kyv::environment::observation::capture_window(
            *h.facility, h.dir / "c", "window" + std::to_string(n++),
            kyv::environment::capture_store::WindowTarget{window}, nothing_refused);
        if (!capture) return state.SkipWithError(capture.error().c_str());
        std::filesystem::remove(capture->image_path);
    }
    count_longest_wait(state, other);
}

void BM_JudgedCapture(benchmark::State& state) {
    auto& h = held();
    if (state.range(0) == 0) return capture_into_file(state, h, h.busy.id());
    const kyv::testing::FixtureWindow crowded(h.x.display(),
                                              {.title = "Crowded",
                                               .width = 300,
                                               .height = 200,
                                               .wm_state = true,
                                               .children = static_cast<int>(state.range(0))});
    capture_into_file(state, h, crowded.id());
}
BENCHMARK(BM_JudgedCapture)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PixmapFloor(benchmark::State& state) {
    auto& h = held();
    if (h.compositor == nullptr) return state.SkipWithError("no display");
    const auto window = static_cast<Window>(h.busy.id());
    kyv::testing::RoundTrips other(h.x.display());
    for (auto _ : state) {
        const Pixmap pixmap = XCompositeNameWindowPixmap(h.compositor, window);
        XImage* image = XGetImage(h.compositor, pixmap, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        if (image == nullptr) return state.SkipWithError("XGetImage failed");
        benchmark::DoNotOptimize(image->data);
        XDestroyImage(image);
        XFreePixmap(h.compositor, pixmap);
    }
    count_longest_wait(state, other);
}
BENCHMARK(BM_PixmapFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// `rgba` (width × height) as a PNG file at `path`, as Kyv's encoder writes
// it; false when libpng failed.
bool write_png_floor(const char* path, const std::vector<png_byte>& rgba, png_uint_32 width,
                     png_uint_32 height) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < height; ++y)
        png_write_row(png, rgba.data() + std::size_t{y} * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

void BM_PngFloor(benchmark::State& state) {
    auto& h = held();
    if (h.compositor == nullptr) return state.SkipWithError("no display");
    const auto window = static_cast<Window>(h.busy.id());
    const std::string path = (h.dir / "floor.png").string();
    kyv::testing::RoundTrips other(h.x.display());
    std::vector<png_byte> rgba(std::size_t{1920} * 1080 * 4);
    for (auto _ : state) {
        const Pixmap pixmap = XCompositeNameWindowPixmap(h.compositor, window);
        XImage* image = XGetImage(h.compositor, pixmap, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        if (image == nullptr) return state.SkipWithError("XGetImage failed");
        for (int y = 0; y < 1080; ++y) {
            const auto* row = reinterpret_cast<const png_byte*>(image->data) +
                              std::size_t(y) * image->bytes_per_line;
            png_byte* out = rgba.data() + std::size_t(y) * 1920 * 4;
            for (int x = 0; x < 1920; ++x, row += 4, out += 4) {
                out[0] = row[2];
                out[1] = row[1];
                out[2] = row[0];
                out[3] = 0xFF;
            }
        }
        XDestroyImage(image);
        XFreePixmap(h.compositor, pixmap);
        if (!write_png_floor(path.c_str(), rgba, 1920, 1080))
            return state.SkipWithError("libpng failed");
        std::filesystem::remove(path);
    }
    count_longest_wait(state, other);
}
BENCHMARK(BM_PngFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_JudgedCapture/0/real_time", "BM_PngFloor/real_time"},
        {"BM_JudgedRead/real_time", "BM_PixmapFloor/real_time"},
        {"BM_ReadThenJudge/real_time", "BM_PixmapFloor/real_time"},
        {"BM_JudgedRead/real_time", "BM_ReadThenJudge/real_time", "longest_wait_ms"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
