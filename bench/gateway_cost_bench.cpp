// What one call costs the application through the gateway, in CPU: commands
// that open the database by their path and read a few rows
// (`settings_runtime`; `env_capabilities`, the capability rows of the
// assistant) against one that touches nothing (`boot_health`), in the same
// run, on a database migrated to this build's whole schema; and
// boot_health against its floor, a plain Boost.Beast server (beast_peer.hpp)
// answering the same request with the same reply body. Every call opens a
// new connection, as `kyv call` does.
//
// The CPU counted is the whole process's less the calling thread's: the
// gateway, the event loop and the command (or the Beast server), not the
// client. Each benchmark reports it per call as the counter "app_cpu_us",
// with the database connections opened per call ("opened_per_call"); at the
// end the ratios of app_cpu_us settings_runtime / boot_health,
// env_capabilities / boot_health and boot_health / Beast are printed (of the
// medians too when the run repeats). Goal: env_capabilities / boot_health at
// most 2.
// Goal: boot_health / Beast at most 1.5.
//
// Run: build/bench/bench/gateway_cost_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <time.h>

#include "beast_peer.hpp"
#include "db/connection.hpp"
#include "fixtures/gateway_app.hpp"
#include "ratio_reporter.hpp"
#include "shell/gateway_client.hpp"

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

// Runs `call` (true when it succeeded) once per iteration and counts the
// CPU the rest of the process spent on it.
template <class Call>
void count_server_cpu(benchmark::State& state, Call call) {
    if (!call()) return state.SkipWithError("the call failed");
    double app_cpu = 0;
    const std::uint64_t opened_before = kyv::db::connections_opened();
    for (auto _ : state) {
        const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double caller = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const bool ok = call();
        app_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                   (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller);
        if (!ok) return state.SkipWithError("the call failed");
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["app_cpu_us"] = app_cpu / calls * 1e6;
    state.counters["opened_per_call"] =
        static_cast<double>(kyv::db::connections_opened() - opened_before) / calls;
}

void call_through_gateway(benchmark::State& state, const char* command, const char* args = "{}") {
    count_server_cpu(state, [command, args] {
        auto outcome = app().call(command, args);
        return outcome && outcome->resolved;
    });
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

// The same request as the gateway's client sends, to a plain Beast server
// that answers with boot_health's reply.
void BM_BeastPeer(benchmark::State& state) {
    const auto reply = app().call("boot_health");
    if (!reply || !reply->resolved) return state.SkipWithError("boot_health did not resolve");
    kyv::bench::BeastHttpPeer peer(reply->reply);
    kyv::shell::GatewayInfo info = app().gateway();
    info.port = peer.port();
    count_server_cpu(state, [&] {
        auto outcome = kyv::shell::call_command(info, "boot_health", "{}");
        return outcome && outcome->resolved && outcome->reply == reply->reply;
    });
}
BENCHMARK(BM_BeastPeer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_SettingsRuntime", "BM_BootHealth"},
                                         {"BM_EnvCapabilities", "BM_BootHealth"},
                                         {"BM_BootHealth", "BM_BeastPeer"}},
        "app_cpu_us");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
