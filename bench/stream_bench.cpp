// A streamed generation of 200,000 NDJSON pieces from the fake model server:
// through the streamed client (loopback rule, request, line reading through
// the 8192-byte buffer, UTF-8 check and JSON per line, the sink) against
// reading the very same reply bytes from a raw socket, in the same run. The
// ratio of the two times is what the client costs over the network itself;
// items_per_second is pieces per second.
//
// Every operator new of the process is counted, so each benchmark reports the
// peak heap growth of one stream (`peak_heap_MiB`) and the process's peak
// resident size (`max_rss_MiB`).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "fixtures/fake_model_server.hpp"
#include "ratio_reporter.hpp"
#include "reasoning/ollama.hpp"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::int64_t live = g_live += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace {

using kyv::testing::FakeModelServer;
using kyv::testing::Reply;
using namespace std::chrono_literals;

constexpr std::size_t kPieces = 200'000;
constexpr std::size_t kWriteBytes = 64 * 1024;  // the fake server writes this much at a time

// Lines as the model server writes them, grouped into 64 KiB writes.
const std::vector<std::string>& reply_pieces() {
    static const std::vector<std::string> pieces = [] {
        const char* words[] = {" the", " model", " writes", " one", " word",
                               " at",  " a",     " time",   ","};
        std::vector<std::string> out;
        std::string piece;
        for (std::size_t i = 0; i <= kPieces; ++i) {
            piece +=
                i < kPieces
                    ? fmt::format(
                          R"({{"model":"qwen3:14b","created_at":"2026-12-13T14:00:{:02}.{:06}Z",)"
                          R"("response":"{}","done":false}})",
                          i / 1'000'000 % 60, i % 1'000'000, words[i % std::size(words)])
                    : std::string(
                          R"({"model":"qwen3:14b","response":"","done":true,"eval_count":200000})");
            piece += '\n';
            if (piece.size() >= kWriteBytes || i == kPieces) {
                out.push_back(std::move(piece));
                piece.clear();
            }
        }
        return out;
    }();
    return pieces;
}

void report_memory(benchmark::State& state, std::int64_t peak_growth) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak_growth) / (1024.0 * 1024.0);
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPieces));
}

// Scripts the reply (outside the timing) and returns the heap level before it.
std::int64_t prepare(benchmark::State& state, FakeModelServer& server) {
    state.PauseTiming();
    server.script("POST", "/api/generate", Reply::chunks(reply_pieces()));
    const std::int64_t live = g_live.load();
    g_peak = live;
    state.ResumeTiming();
    return live;
}

void BM_StreamedClient(benchmark::State& state) {
    FakeModelServer server;
    const auto client = kyv::reasoning::ollama::new_client(server.endpoint(), "qwen3:14b", 30s);
    kyv::reasoning::GenerateOptions options;
    options.prompt = "Write.";
    std::int64_t peak_growth = 0;
    for (auto _ : state) {
        const std::int64_t before = prepare(state, server);
        std::size_t pieces = 0;
        const auto result = client.generate_streaming(
            options, [&](kyv::reasoning::StreamChunk) { ++pieces; }, [] { return false; });
        if (!result || pieces != kPieces)
            state.SkipWithError(result ? "pieces missing" : result.error().c_str());
        peak_growth = std::max(peak_growth, g_peak.load() - before);
    }
    report_memory(state, peak_growth);
}
BENCHMARK(BM_StreamedClient)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same request and the same reply bytes, read from a plain
// socket into an 8192-byte buffer and thrown away.
void BM_RawSocket(benchmark::State& state) {
    FakeModelServer server;
    const std::string body = R"({"model":"qwen3:14b","prompt":"Write.","stream":true})";
    const std::string request = fmt::format(
        "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        server.port(), body.size(), body);
    std::int64_t peak_growth = 0;
    for (auto _ : state) {
        const std::int64_t before = prepare(state, server);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            state.SkipWithError("could not reach the fake server");
        }
        char buffer[8192];
        std::size_t bytes = 0;
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            bytes += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(bytes);
        peak_growth = std::max(peak_growth, g_peak.load() - before);
    }
    report_memory(state, peak_growth);
}
BENCHMARK(BM_RawSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_StreamedClient/real_time", "BM_RawSocket/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
