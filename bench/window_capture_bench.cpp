// What reading a window for a capture costs when the windows it is judged by
// are read with its pixels while the display is held. On Xvfb at 1920x1080,
// a busy, text-like window of the whole screen (a client, WM_STATE) is kept
// redirected by a connection of the benchmark, as a compositing manager
// keeps windows, so no capture waits for a repaint:
//  - BM_ReadThenJudge: the reading as it was before the display was held:
//    the client's title and process, the pixels, then the window groups,
//    each on a connection of its own;
//  - BM_JudgedRead: the groups and the pixels in one hold
//    (ScreenFacility::judged_window_pixels);
//  - BM_PixmapFloor: the least the job needs, outside Kyv: XGetImage of the
//    window's pixmap on a connection kept open.
// The ratios compare both with the floor. While each runs, another client
// of the display makes round trips one after the other: `longest_wait_ms`
// is the longest of them, how long the display stood still for the others.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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

// Another client's round trips while it lives; the longest, in milliseconds.
class OtherClient {
  public:
    explicit OtherClient(const std::string& display)
        : display_(XOpenDisplay(display.c_str())), thread_([this] { run(); }) {}
    ~OtherClient() {
        stop_ = true;
        thread_.join();
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    double longest_ms() const { return longest_ms_; }

  private:
    void run() {
        while (display_ != nullptr && !stop_) {
            const auto start = std::chrono::steady_clock::now();
            XSync(display_, False);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            longest_ms_ = std::max(longest_ms_.load(), took.count());
        }
    }

    Display* display_;
    std::atomic<bool> stop_ = false;
    std::atomic<double> longest_ms_ = 0;
    std::thread thread_;
};

void BM_ReadThenJudge(benchmark::State& state) {
    auto& h = held();
    const std::int64_t window = h.busy.id();
    const OtherClient other(h.x.display());
    for (auto _ : state) {
        const std::int64_t client = h.facility->client_window(window);
        benchmark::DoNotOptimize(h.facility->window_title(client));
        benchmark::DoNotOptimize(h.facility->window_pid(client));
        auto pixels = h.facility->window_pixels(window);
        if (!pixels) return state.SkipWithError(pixels.error().c_str());
        benchmark::DoNotOptimize(pixels);
        benchmark::DoNotOptimize(h.facility->window_groups(window));
    }
    state.counters["longest_wait_ms"] = other.longest_ms();
}
BENCHMARK(BM_ReadThenJudge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgedRead(benchmark::State& state) {
    auto& h = held();
    const OtherClient other(h.x.display());
    for (auto _ : state) {
        auto read = h.facility->judged_window_pixels(h.busy.id());
        if (!read) return state.SkipWithError(read.error().c_str());
        benchmark::DoNotOptimize(read);
    }
    state.counters["longest_wait_ms"] = other.longest_ms();
}
BENCHMARK(BM_JudgedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmapFloor(benchmark::State& state) {
    auto& h = held();
    if (h.compositor == nullptr) return state.SkipWithError("no display");
    const auto window = static_cast<Window>(h.busy.id());
    const OtherClient other(h.x.display());
    for (auto _ : state) {
        const Pixmap pixmap = XCompositeNameWindowPixmap(h.compositor, window);
        XImage* image = XGetImage(h.compositor, pixmap, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        if (image == nullptr) return state.SkipWithError("XGetImage failed");
        benchmark::DoNotOptimize(image->data);
        XDestroyImage(image);
        XFreePixmap(h.compositor, pixmap);
    }
    state.counters["longest_wait_ms"] = other.longest_ms();
}
BENCHMARK(BM_PixmapFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_JudgedRead/real_time", "BM_ReadThenJudge/real_time"},
        {"BM_JudgedRead/real_time", "BM_PixmapFloor/real_time"},
        {"BM_ReadThenJudge/real_time", "BM_PixmapFloor/real_time"},
        {"BM_JudgedRead/real_time", "BM_ReadThenJudge/real_time", "longest_wait_ms"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
