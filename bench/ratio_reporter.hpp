// The console table of Google Benchmark followed by ratios of one
// benchmark's real time per iteration to another's, measured in the same run:
// the form in which the benchmarks here state their figures. Each ratio line
// ends with the machine's load averages when it was printed and the cores
// the benchmark may run on, so that a figure is never read without them.
//
//   RatioReporter reporter(RatioReporter::Pairs{{"BM_Listing", "BM_BareSelect"}});
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   -> "ratio BM_Listing / BM_BareSelect = 1.84   [load 9.12 8.40 7.95, cpus 6-7]"
//
// Names are the benchmarks' full names ("BM_X/10000/real_time"); with
// --benchmark_repetitions the medians ("..._median") are compared too. Given
// the name of a user counter, the ratios compare that counter instead:
//
//   RatioReporter reporter({{"BM_Call", "BM_Baseline"}}, "app_cpu_us");
//   -> "ratio of app_cpu_us BM_Call / BM_Baseline = 2.10   [load ...]"
//
// A pair may name its own counter, and either side may be a sum or difference
// of benchmarks ("BM_Echo + BM_Commit": a floor made of two steps measured
// apart; "BM_Relay/4000 - BM_Relay/500": the cost of 3,500 more pieces, the
// cost of one each once divided by the same difference of the other side):
//
//   RatioReporter reporter({{"BM_Kyv/16", "BM_Peer/16", "p50_us"},
//                           {"BM_Status", "BM_Echo + BM_Commit"}});
//
// A name may also name the counter it is read by, after "@", which compares
// two counters of one benchmark (one that measures two programs in turns):
//
//   RatioReporter reporter({{"BM_Start@kyv_ms", "BM_Start@floor_ms"}});
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyv::bench {

// "load 9.12 8.40 7.95, cpus 6-7": the load averages over 1, 5 and 15 minutes
// and the cores this process may run on.
inline std::string machine_load() {
    std::string load = "?";
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (in >> one >> five >> fifteen) load = one + " " + five + " " + fifteen;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            int last = cpu;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
            if (!cpus.empty()) cpus += ",";
            cpus += last == cpu ? std::to_string(cpu)
                                : std::to_string(cpu) + "-" + std::to_string(last);
            cpu = last;
        }
    }
    return "load " + load + ", cpus " + (cpus.empty() ? "?" : cpus);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Pair {
        std::string measured;  // a name, or names joined by " + " or " - "
        std::string baseline;  // the same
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
        const std::string load = machine_load();
        for (const std::string suffix : {"", "_median"}) {
            for (const auto& [measured, baseline, counter] : pairs_) {
                const auto m = sum(measured, suffix, counter);
                const auto b = sum(baseline, suffix, counter);
                if (!m || !b || b->value <= 0) continue;
                const std::string what = counter.empty() ? "" : "of " + counter + " ";
                const double ratio = m->value / b->value;
                std::printf(ratio >= 0.1 ? "ratio %s%s / %s = %.2f   [%s]\n"
                                         : "ratio %s%s / %s = %.2g   [%s]\n",
                            what.c_str(), m->names.c_str(), b->names.c_str(), ratio, load.c_str());
            }
        }
        std::fflush(stdout);
    }

  private:
    struct Sum {
        double value = 0;
        std::string names;  // as printed, with the suffix
    };

    // The value of `expression` (names joined by " + " or " - "), each name
    // with `suffix`; none when a name has no value.
    std::optional<Sum> sum(const std::string& expression, const std::string& suffix,
                           const std::string& counter) const {
        Sum out;
        double sign = 1;
        std::size_t from = 0;
        for (;;) {
            const std::size_t plus = expression.find(" + ", from);
            const std::size_t minus = expression.find(" - ", from);
            const std::size_t end = std::min(plus, minus);
            const std::string term = expression.substr(from, end - from);
            const std::size_t at = term.find('@');
            const std::string name = term.substr(0, at) + suffix;
            const auto part = value(name, at == std::string::npos ? counter : term.substr(at + 1));
            if (!part) return std::nullopt;
            out.value += sign * *part;
            out.names += at == std::string::npos ? name : name + term.substr(at);
            if (end == std::string::npos) return out;
            sign = end == minus ? -1 : 1;
            out.names += end == minus ? " - " : " + ";
            from = end + 3;
        }
    }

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
