// Reading a phone request costs little more than parsing its JSON. The frame
// is a SAY envelope of about 200 bytes; the baseline, measured in the same
// run, is nlohmann's own parse of the same text into a value (no duplicate
// check, no member reading). The ratio strict read / plain parse is printed
// at the end; the target is at most 3.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mobile/gateway.hpp"
#include "ratio_reporter.hpp"

namespace {

const std::string& frame() {
    static const std::string text =
        R"({"protocolVersion":1,"requestId":"r-1042","deviceId":")" + std::string(32, 'd') +
        R"(","sessionId":")" + std::string(64, 'e') +
        R"(","sentAt":1797094800000,"payload":{"type":"SAY","text":"hi"}})";
    return text;
}

void BM_PlainParse(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(frame());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_PlainParse);

void BM_ParseEnvelope(benchmark::State& state) {
    for (auto _ : state) {
        auto envelope = kyv::mobile::gateway::parse_envelope(frame());
        if (!envelope) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame().size()));
}
BENCHMARK(BM_ParseEnvelope);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_ParseEnvelope", "BM_PlainParse"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
