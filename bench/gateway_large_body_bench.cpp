// A call beside a large one: `POST /invoke/boot_health` on one kept-alive
// connection while another connection sends a body of the gateway's largest
// size (shell::kMaxRequestBodyBytes, an `fs_exists` whose path fills it), to
// the real `kyv` binary against the same exchange with a plain Boost.Beast
// server (beast_peer.hpp: one thread, every body read whole, its limit raised
// to the same size, and parsed with nlohmann::json, the library Kyv reads
// arguments with) run as a program of its own, in the same run. Both
// servers are child processes on the cores this benchmark runs on
// (outside.hpp: run it under taskset); the clients run here.
//
// One iteration opens the sending connection, writes the large request whole
// on a thread of its own and reads its answer; meanwhile the kept-alive
// connection calls boot_health one call after another (a blocking loopback
// socket, one request, then its whole answer), and every call that starts
// before the large one has been answered counts. Counters: "p50_us",
// "p99_us" and "max_us" of those calls, "calls" (how many per iteration) and
// "large_ms" (how long the large call took, from its first byte to its
// answer). BM_Beside_Kyv/0 and BM_Beside_Beast/0 are the same calls with no
// large one under way (200 per iteration), for reference. Goal: p99 of
// BM_Beside_Kyv/1 at most 10 ms. The ratios Kyv / Beast of each counter are
// printed at the end.
//
// Run: taskset -c 6,7 build/bench/bench/gateway_large_body_bench (five
// repetitions, interleaved: outside.hpp)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sockets.hpp"
#include "gateway_peer.hpp"
#include "outside.hpp"
#include "ratio_reporter.hpp"
#include "shell/gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleCalls = 200;

kyv::testing::KyvProcess& kyv_process() {
    return kyv::bench::bench_kyv();
}

struct Server {
    pid_t pid;
    std::uint16_t port;
};

Server kyv_server() {
    return {kyv_process().pid(), kyv_process().gateway().port};
}

Server beast_server() {
    static kyv::bench::BeastPeer peer(
        KYV_BEAST_HTTP_PEER,
        {fmt::format("--body-limit={}", kyv::shell::kMaxRequestBodyBytes), "--parse-json"});
    return {peer.process.pid(), peer.port};
}

int connect_to(std::uint16_t port) {
    const int fd = kyv::testing::connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A whole request for `command` with `body`.
std::string request_for(std::uint16_t port, std::string_view command, std::string_view body) {
    return fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        command, port, kyv_process().gateway().token, body.size(), body);
}

// The largest body the gateway takes: an fs_exists whose path fills it.
const std::string& largest_body() {
    static const std::string body = [] {
        const std::string open = R"({"path":"/)";
        const std::string close = R"("})";
        return open +
               std::string(kyv::shell::kMaxRequestBodyBytes - open.size() - close.size(), 'a') +
               close;
    }();
    return body;
}

// One whole answer on `fd`, with status 200: every call here is one the
// server takes (the large one too: a body within the limit, and JSON).
bool read_answer(int fd, std::string& pending) {
    const auto answer = kyv::testing::read_http_answer(fd, pending, std::chrono::seconds(60),
                                                       std::chrono::seconds(60));
    return answer.kind == kyv::testing::HttpAnswer::Kind::Whole &&
           answer.head.starts_with("HTTP/1.1 200 ");
}

double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void beside(benchmark::State& state, const Server& server) {
    const bool large = state.range(0) != 0;
    const int caller = connect_to(server.port);
    const std::string health = request_for(server.port, "boot_health", "{}");
    const std::string big = large ? request_for(server.port, "fs_exists", largest_body()) : "";
    std::string pending;
    std::vector<double> latencies;
    double large_ms = 0;
    bool failed = false;
    const auto call = [&] {
        const auto start = Clock::now();
        if (!kyv::testing::write_all(caller, health) || !read_answer(caller, pending))
            failed = true;
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!large) {
            for (int i = 0; i < kIdleCalls && !failed; ++i) call();
        } else {
            std::atomic<bool> answered{false};
            bool sent = false;
            std::thread sender([&] {
                const int fd = connect_to(server.port);
                std::string rest;
                sent = kyv::testing::write_all(fd, big) && read_answer(fd, rest);
                large_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                ::close(fd);
                answered = true;
            });
            do call();
            while (!answered && !failed);
            sender.join();
            failed = failed || !sent;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (failed) break;
    }
    ::close(caller);
    if (failed) return state.SkipWithError("a call did not come back whole with 200");
    std::sort(latencies.begin(), latencies.end());
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["max_us"] = latencies.empty() ? 0 : latencies.back();
    state.counters["calls"] = static_cast<double>(latencies.size()) / iterations;
    if (large) state.counters["large_ms"] = large_ms / iterations;
}

void BM_Beside_Kyv(benchmark::State& state) {
    beside(state, kyv_server());
}
BENCHMARK(BM_Beside_Kyv)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Beside_Beast(benchmark::State& state) {
    beside(state, beast_server());
}
BENCHMARK(BM_Beside_Beast)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    auto args = kyv::bench::outside_defaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    using Reporter = kyv::bench::RatioReporter;
    Reporter::Pairs pairs;
    for (const char* n : {"0", "1"})
        for (const char* counter : {"p50_us", "p99_us", "max_us"})
            pairs.push_back({fmt::format("BM_Beside_Kyv/{}/iterations:20/manual_time", n),
                             fmt::format("BM_Beside_Beast/{}/iterations:20/manual_time", n),
                             counter});
    pairs.push_back({"BM_Beside_Kyv/1/iterations:20/manual_time",
                     "BM_Beside_Beast/1/iterations:20/manual_time", "large_ms"});
    Reporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
