// Calls on kept-alive connections, as the embedded page's fetch makes them:
// `POST /invoke/boot_health` through the IPC gateway against the same request
// answered by a plain Boost.Beast server (beast_peer.hpp) with the same reply
// body, in the same run, on 1 and on 16 connections.
//
// Each connection is a blocking loopback socket that sends one request and
// reads its whole answer before the next. One iteration makes kCallsPerRound
// calls on every connection at once (a thread per connection); its time runs
// from their start to the last answer. Counters: "calls_per_s" (all
// connections together), "p50_us" and "p99_us" (the latency of one call).
// The ratios Kyv / Beast of each are printed at the end (of the medians too
// when the run repeats). Goals: p50 at most 2, calls_per_s on one connection
// at least 0.5.
//
// Run: build/bench/bench/keepalive_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "beast_peer.hpp"
#include "fixtures/gateway_app.hpp"
#include "fixtures/sockets.hpp"
#include "ratio_reporter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerRound = 50;

kyv::testing::GatewayApp& app() {
    static kyv::testing::GatewayApp instance;
    return instance;
}

// The reply boot_health gives, which the Beast peer answers with.
const std::string& boot_health_reply() {
    static const std::string reply = [] {
        auto outcome = app().call("boot_health");
        if (!outcome || !outcome->resolved) {
            std::fprintf(stderr, "boot_health did not resolve\n");
            std::abort();
        }
        return outcome->reply;
    }();
    return reply;
}

kyv::bench::BeastHttpPeer& peer() {
    static kyv::bench::BeastHttpPeer instance(boot_health_reply());
    return instance;
}

// One kept-alive connection that makes calls one after another.
class Connection {
  public:
    Connection(std::uint16_t port, std::string request)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), request_(std::move(request)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One call: true when a whole 200 answer came back.
    bool call() {
        if (!kyv::testing::write_all(fd_, request_)) return false;
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = buffer_.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const auto at = buffer_.find("Content-Length: ");
                    if (at == std::string::npos || at > head_end) return false;
                    length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
                }
            }
            if (head_end != std::string::npos && buffer_.size() >= head_end + 4 + length) {
                const bool ok = buffer_.starts_with("HTTP/1.1 200 ");
                buffer_.erase(0, head_end + 4 + length);
                return ok;
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string request_;
    std::string buffer_;
};

std::string request_for(std::uint16_t port, const std::string& token) {
    return fmt::format(
        "POST /invoke/boot_health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        port, token);
}

// The value below which `share` of the sorted `values` lie.
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void keep_alive(benchmark::State& state, std::uint16_t port, const std::string& token) {
    const auto connections = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<Connection>> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<Connection>(port, request_for(port, token)));
    std::vector<std::vector<double>> latencies(connections);
    double seconds = 0;
    std::atomic<bool> failed{false};
    const auto round = [&](std::size_t i) {
        for (int c = 0; c < kCallsPerRound; ++c) {
            const auto start = Clock::now();
            if (!clients[i]->call()) failed = true;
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
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = percentile(all, 0.50);
    state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_KeepAlive_Gateway(benchmark::State& state) {
    (void)boot_health_reply();
    keep_alive(state, app().gateway().port, app().gateway().token);
}
BENCHMARK(BM_KeepAlive_Gateway)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KeepAlive_Beast(benchmark::State& state) {
    keep_alive(state, peer().port(), app().gateway().token);
}
BENCHMARK(BM_KeepAlive_Beast)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    using Reporter = kyv::bench::RatioReporter;
    Reporter::Pairs pairs;
    for (const char* n : {"1", "16"})
        for (const char* counter : {"p50_us", "p99_us", "calls_per_s"})
            pairs.push_back({fmt::format("BM_KeepAlive_Gateway/{}/manual_time", n),
                             fmt::format("BM_KeepAlive_Beast/{}/manual_time", n), counter});
    Reporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
