// Calls on kept-alive connections, as the embedded page's fetch makes them:
// `POST /invoke/boot_health` to the real `kyv` binary against the same request
// answered by a plain Boost.Beast server (beast_peer.hpp: one thread, no timer)
// run as a program of its own with the same reply body, in the same run, on 1
// and on 16 connections. Both servers are child processes on the cores this
// benchmark runs on (outside.hpp: run it under taskset); the clients run here.
// BM_KeepAlive_BeastTimed is the labelled variant of the peer that bounds each
// read by 30 s, for reference.
//
// Each connection is a blocking loopback socket that sends one request and
// reads its whole answer before the next. One iteration makes kCallsPerRound
// calls on every connection at once (a thread per connection); its time runs
// from their start to the last answer. Counters: "calls_per_s" (all
// connections together), "p50_us" and "p99_us" (the latency of one call) and
// "server_cpu_us" (the server process's CPU time per call, all its threads).
// The ratios Kyv / Beast of each are printed at the end (of the medians too
// when the run repeats). Goals: server CPU per call at most 1.3, calls_per_s
// on one connection at least 0.8, p50 on 16 connections at most 1.1.
//
// Run: taskset -c 6,7 build/bench/bench/keepalive_bench (five repetitions, interleaved:
// outside.hpp)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_peer.hpp"
#include "kept_alive_client.hpp"
#include "outside.hpp"
#include "ratio_reporter.hpp"
#include "shell/gateway_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerRound = 50;

kyv::testing::KyvProcess& kyv_process() {
    return kyv::bench::bench_kyv();
}

kyv::bench::BeastPeer& plain_peer() {
    static kyv::bench::BeastPeer instance(KYV_BEAST_HTTP_PEER, {});
    return instance;
}

kyv::bench::BeastPeer& timed_peer() {
    static kyv::bench::BeastPeer instance(KYV_BEAST_HTTP_PEER, {"--timed"});
    return instance;
}

// The value below which `share` of the sorted `values` lie.
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void keep_alive(benchmark::State& state, pid_t server, std::uint16_t port,
                const std::string& token) {
    const auto connections = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<kyv::bench::KeptAliveClient>> clients;
    const std::string request = kyv::bench::invoke_request(port, token, "boot_health", "{}");
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<kyv::bench::KeptAliveClient>(port));
    std::vector<std::vector<double>> latencies(connections);
    double seconds = 0;
    const double cpu_before = kyv::bench::process_cpu_seconds(server);
    std::atomic<bool> failed{false};
    const auto round = [&](std::size_t i) {
        for (int c = 0; c < kCallsPerRound; ++c) {
            const auto start = Clock::now();
            if (!clients[i]->call(request).empty()) failed = true;
            latencies[i].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    };
    for (auto _ : state) {
        std::latch go(1);
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < connections; ++i)
            threads.emplace_back([&, i] {
                go.wait();
                round(i);
            });
        const auto start = Clock::now();
        go.count_down();
        round(0);
        for (auto& t : threads) t.join();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += took;
        state.SetIterationTime(took);
        if (failed) return state.SkipWithError("a call did not come back whole");
    }
    const double server_cpu = kyv::bench::process_cpu_seconds(server) - cpu_before;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["server_cpu_us"] = server_cpu / static_cast<double>(all.size()) * 1e6;
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_KeepAlive_Kyv(benchmark::State& state) {
    const auto& kyv = kyv_process();
    keep_alive(state, kyv.pid(), kyv.gateway().port, kyv.gateway().token);
}
BENCHMARK(BM_KeepAlive_Kyv)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KeepAlive_Beast(benchmark::State& state) {
    const auto& peer = plain_peer();
    keep_alive(state, peer.process.pid(), peer.port, kyv_process().gateway().token);
}
BENCHMARK(BM_KeepAlive_Beast)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

// The labelled variant: a 30 s timer armed for every read.
void BM_KeepAlive_BeastTimed(benchmark::State& state) {
    const auto& peer = timed_peer();
    keep_alive(state, peer.process.pid(), peer.port, kyv_process().gateway().token);
}
BENCHMARK(BM_KeepAlive_BeastTimed)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    auto args = kyv::bench::outside_defaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    using Reporter = kyv::bench::RatioReporter;
    Reporter::Pairs pairs;
    for (const char* n : {"1", "16"})
        for (const char* counter : {"server_cpu_us", "calls_per_s", "p50_us", "p99_us"})
            pairs.push_back({fmt::format("BM_KeepAlive_Kyv/{}/manual_time", n),
                             fmt::format("BM_KeepAlive_Beast/{}/manual_time", n), counter});
    Reporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
