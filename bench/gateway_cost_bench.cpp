// What one call costs the application through the gateway, in CPU: commands
// that open the database by their path and read a few rows
// (`settings_runtime`; `env_capabilities`, the capability table's rows of
// the assistant) against one that touches nothing (`boot_health`), in the
// same run, on a database migrated to this build's whole schema.
//
// The CPU counted is the whole process's less the calling thread's: the
// gateway, the event loop and the command, not the client. Each benchmark
// reports it per call as the counter "app_cpu_us", with the connections
// opened per call ("opened_per_call"); at the end the ratios of app_cpu_us
// settings_runtime / boot_health and env_capabilities / boot_health are
// printed (of the medians too when the run repeats).
//
// Run: build/release/bench/gateway_cost_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <time.h>

#include "db/connection.hpp"
#include "fixtures/gateway_app.hpp"
#include "ratio_reporter.hpp"

namespace {

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

kyv::testing::GatewayApp& app() {
    static kyv::testing::GatewayApp instance;
    return instance;
}

void call_through_gateway(benchmark::State& state, const char* command, const char* args = "{}") {
    auto& world = app();
    if (auto first = world.call(command, args); !first || !first->resolved) {
        state.SkipWithError("the command did not resolve");
        return;
    }
    double app_cpu = 0;
    const std::uint64_t opened_before = kyv::db::connections_opened();
    for (auto _ : state) {
        const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        auto outcome = world.call(command, args);
        app_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                   (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller);
        if (!outcome || !outcome->resolved) state.SkipWithError("the command did not resolve");
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["app_cpu_us"] = app_cpu / calls * 1e6;
    state.counters["opened_per_call"] =
        static_cast<double>(kyv::db::connections_opened() - opened_before) / calls;
}

void BM_BootHealth(benchmark::State& state) {
    call_through_gateway(state, "boot_health");
}
BENCHMARK(BM_BootHealth)->Unit(benchmark::kMicrosecond);

void BM_SettingsRuntime(benchmark::State& state) {
    call_through_gateway(state, "settings_runtime");
}
BENCHMARK(BM_SettingsRuntime)->Unit(benchmark::kMicrosecond);

void BM_EnvCapabilities(benchmark::State& state) {
    call_through_gateway(state, "env_capabilities", R"({"agentId":"kyv"})");
}
BENCHMARK(BM_EnvCapabilities)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_SettingsRuntime", "BM_BootHealth"},
                                         {"BM_EnvCapabilities", "BM_BootHealth"}},
        "app_cpu_us");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
