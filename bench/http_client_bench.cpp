// The blocking HTTP client against the fake model server on loopback.
// Reading a streamed body line by line (through the 8192-byte buffer, with the
// UTF-8 check per line) is compared with reading the same body whole, in the
// same run: the ratio of the two is the cost of line splitting. A small GET is
// the per-request cost (connect, head, close).
#include <benchmark/benchmark.h>

#include "fixtures/fake_model_server.hpp"
#include "net/http_client.hpp"
#include "ratio_reporter.hpp"

namespace {

using kyv::testing::FakeModelServer;
using kyv::testing::Reply;
using namespace std::chrono_literals;

constexpr std::size_t kLines = 20000;

std::vector<std::string> stream_pieces() {
    // 100-byte NDJSON lines, 40 lines per chunk.
    const std::string line = R"({"model":"qwen3:14b","response":"word ","done":false,"pad":")" +
                             std::string(36, 'x') + "\"}\n";
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < kLines; i += 40) {
        std::string piece;
        for (std::size_t j = 0; j < 40; ++j) piece += line;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

kyv::net::Target target_of(const FakeModelServer& server) {
    return {kyv::net::Scheme::Http, "127.0.0.1", server.port(), {"127.0.0.1"}, {}};
}

void BM_ReadBodyWhole(benchmark::State& state) {
    FakeModelServer server;
    const auto pieces = stream_pieces();
    for (auto _ : state) {
        state.PauseTiming();
        server.script("GET", "/s", Reply::chunks(pieces));
        state.ResumeTiming();
        auto r = kyv::net::send(target_of(server), {"GET", "/s"}, kyv::net::Timeouts::all(10s));
        benchmark::DoNotOptimize(r->read_body()->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLines * 100));
}
BENCHMARK(BM_ReadBodyWhole)->Unit(benchmark::kMillisecond);

void BM_ReadBodyByLine(benchmark::State& state) {
    FakeModelServer server;
    const auto pieces = stream_pieces();
    for (auto _ : state) {
        state.PauseTiming();
        server.script("GET", "/s", Reply::chunks(pieces));
        state.ResumeTiming();
        auto r = kyv::net::send(target_of(server), {"GET", "/s"}, kyv::net::Timeouts::all(10s));
        std::size_t lines = 0;
        while (auto line = r->read_line().value()) lines += line->empty() ? 0 : 1;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLines * 100));
}
BENCHMARK(BM_ReadBodyByLine)->Unit(benchmark::kMillisecond);

void BM_SmallRequest(benchmark::State& state) {
    FakeModelServer server;
    for (auto _ : state) {
        auto r =
            kyv::net::send(target_of(server), {"GET", "/api/tags"}, kyv::net::Timeouts::all(10s));
        benchmark::DoNotOptimize(r->read_body()->size());
    }
}
BENCHMARK(BM_SmallRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_ReadBodyByLine", "BM_ReadBodyWhole"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
