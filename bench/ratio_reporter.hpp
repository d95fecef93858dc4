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
//
// A pair may name its own counter, and a baseline may be a sum of benchmarks
// ("BM_Echo + BM_Commit": a floor made of two steps measured apart):
//
//   RatioReporter reporter({{"BM_Kyv/16", "BM_Peer/16", "p50_us"},
//                           {"BM_Status", "BM_Echo + BM_Commit"}});
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Pair {
        std::string measured;
        std::string baseline;  // a name, or names joined by " + "
        std::string counter;   // empty: the reporter's counter (or the time)
    };
    using Pairs = std::vector<Pair>;

    explicit RatioReporter(Pairs pairs, std::string counter = {})
        : pairs_(std::move(pairs)), counter_(std::move(counter)) {
        for (auto& pair : pairs_)
            if (pair.counter.empty()) pair.counter = counter_;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto& values = values_[run.benchmark_name()];
            values[""] = nanoseconds(run);
            for (const auto& [name, counter] : run.counters) values[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string suffix : {"", "_median"}) {
            for (const auto& [measured, baseline, counter] : pairs_) {
                const auto m = value(measured + suffix, counter);
                double b = 0;
                std::string names;
                std::size_t from = 0;
                for (;;) {
                    const std::size_t plus = baseline.find(" + ", from);
                    const std::string name = baseline.substr(from, plus - from) + suffix;
                    const auto part = value(name, counter);
                    if (!part) {
                        b = 0;
                        break;
                    }
                    b += *part;
                    names += (names.empty() ? "" : " + ") + name;
                    if (plus == std::string::npos) break;
                    from = plus + 3;
                }
                if (!m || b <= 0) continue;
                const std::string what = counter.empty() ? "" : "of " + counter + " ";
                const double ratio = *m / b;
                std::printf(ratio >= 0.1 ? "ratio %s%s / %s = %.2f\n" : "ratio %s%s / %s = %.2g\n",
                            what.c_str(), (measured + suffix).c_str(), names.c_str(), ratio);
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

    std::optional<double> value(const std::string& name, const std::string& counter) const {
        const auto run = values_.find(name);
        if (run == values_.end()) return std::nullopt;
        const auto found = run->second.find(counter);
        if (found == run->second.end()) return std::nullopt;
        return found->second;
    }

    Pairs pairs_;
    std::string counter_;
    // By benchmark name: its time per iteration in ns under "", and its counters.
    std::map<std::string, std::map<std::string, double>> values_;
};

}  // namespace kyv::bench
