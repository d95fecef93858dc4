// The console table of Google Benchmark followed by ratios of one
// benchmark's real time per iteration to another's, measured in the same run:
// the form in which the benchmarks here state their figures.
//
//   RatioReporter reporter(RatioReporter::Pairs{{"BM_Listing", "BM_BareSelect"}});
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   -> "ratio BM_Listing / BM_BareSelect = 1.84"
//
// Names are the benchmarks' full names ("BM_X/10000/real_time"); with
// --benchmark_repetitions the medians ("..._median") are compared too. Given
// the name of a user counter, the ratios compare that counter instead:
//
//   RatioReporter reporter({{"BM_Call", "BM_Baseline"}}, "app_cpu_us");
//   -> "ratio of app_cpu_us BM_Call / BM_Baseline = 2.10"
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kyv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;  // {measured, baseline}

    explicit RatioReporter(Pairs pairs, std::string counter = {})
        : pairs_(std::move(pairs)), counter_(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (counter_.empty()) {
                times_ns_[run.benchmark_name()] = nanoseconds(run);
            } else if (const auto found = run.counters.find(counter_);
                       found != run.counters.end()) {
                times_ns_[run.benchmark_name()] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string suffix : {"", "_median"}) {
            for (const auto& [measured, baseline] : pairs_) {
                const auto m = times_ns_.find(measured + suffix);
                const auto b = times_ns_.find(baseline + suffix);
                if (m == times_ns_.end() || b == times_ns_.end() || b->second <= 0) continue;
                const std::string what = counter_.empty() ? "" : "of " + counter_ + " ";
                std::printf("ratio %s%s / %s = %.2f\n", what.c_str(), m->first.c_str(),
                            b->first.c_str(), m->second / b->second);
            }
        }
    }

  private:
    static double nanoseconds(const Run& run) {
        double per_unit = 1;
        switch (run.time_unit) {
            case benchmark::kNanosecond:
                per_unit = 1;
                break;
            case benchmark::kMicrosecond:
                per_unit = 1e3;
                break;
            case benchmark::kMillisecond:
                per_unit = 1e6;
                break;
            case benchmark::kSecond:
                per_unit = 1e9;
                break;
        }
        return run.GetAdjustedRealTime() * per_unit;
    }

    Pairs pairs_;
    std::string counter_;
    std::map<std::string, double> times_ns_;  // or the counter's values
};

}  // namespace kyv::bench
