// One proposal exchange with the fake chat-completion service, over verified
// HTTPS (a fresh TLS context, trust roots and handshake per call, as the
// proposal step does) against the same exchange over plain HTTP to loopback
// in the same run: the ratio of the two is what TLS costs a proposal.
// The service's own side (its TLS front) is in both figures.
#include <benchmark/benchmark.h>

#include "fixtures/env.hpp"
#include "fixtures/fake_chat_service.hpp"
#include "models/propose.hpp"
#include "ratio_reporter.hpp"

namespace {

using kyv::testing::FakeChatService;
namespace propose = kyv::models::propose;

void run_exchanges(benchmark::State& state, bool https) {
    FakeChatService service({.https = https});
    const propose::CallSetup setup{kyv::testing::env_from({{"KYV_MODEL_API_URL", service.url()}}),
                                   https ? service.ca_file() : std::string()};
    const std::vector<propose::SurfaceRow> surface = {{"files", "Open files", {}},
                                                      {"web", "Search the web", {}}};
    for (auto _ : state) {
        state.PauseTiming();
        service.answer("Open the downloads folder");
        state.ResumeTiming();
        auto proposal = propose::propose("open my downloads", surface, setup);
        if (!proposal) state.SkipWithError("no proposal");
        benchmark::DoNotOptimize(proposal);
    }
}

void BM_ProposeOverPlainHttp(benchmark::State& state) {
    run_exchanges(state, false);
}
BENCHMARK(BM_ProposeOverPlainHttp)->Unit(benchmark::kMicrosecond);

void BM_ProposeOverHttps(benchmark::State& state) {
    run_exchanges(state, true);
}
BENCHMARK(BM_ProposeOverHttps)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_ProposeOverHttps", "BM_ProposeOverPlainHttp"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
