// Reading a reminder sentence stays linear in its length. The adversarial
// sentence "remind me every " + "mon " x k + "to x " x k makes every tail and
// every lead-in a candidate for the time grammar (the reading found is a
// weekly reminder on k Mondays with the subject "x to x ... x"), at 20,000
// and 200,000 words. The baseline, measured in the same run, is splitting the
// same text into words (text::split_white_space). At the end the ratio
// propose / split is printed for both sizes: equal ratios mean linear time;
// a quadratic reading would make the second ten times the first.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "intent/parse.hpp"
#include "ratio_reporter.hpp"
#include "text/text.hpp"

namespace {

constexpr std::int64_t kNow = 1'797'094'800'000;  // 2026-12-12 17:00Z

const std::string& sentence(std::int64_t words) {
    static std::map<std::int64_t, std::string> built;
    std::string& s = built[words];
    if (!s.empty()) return s;
    const std::int64_t k = (words - 3) / 3;
    s = "remind me every ";
    for (std::int64_t i = 0; i < k; ++i) s += "mon ";
    for (std::int64_t i = 0; i < k; ++i) s += "to x ";
    return s;
}

void BM_SplitWords(benchmark::State& state) {
    const std::string& text = sentence(state.range(0));
    for (auto _ : state) {
        auto words = kyv::text::split_white_space(text);
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitWords)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_IntentPropose(benchmark::State& state) {
    const std::string& text = sentence(state.range(0));
    for (auto _ : state) {
        auto outcome = kyv::intent::parse::intent_propose(text, kNow, "UTC");
        if (!outcome || !std::holds_alternative<kyv::intent::parse::ScheduleProposal>(*outcome))
            state.SkipWithError("no proposal");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IntentPropose)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_IntentPropose/20000", "BM_SplitWords/20000"},
                                         {"BM_IntentPropose/200000", "BM_SplitWords/200000"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
