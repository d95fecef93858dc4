// The `/events` relay measured from outside: a streamed say of the real `kyv`
// binary, from the model server's lines to the frames its events WebSocket
// sends, against the least a relay does for the same (minimal_relay.cpp: read
// a line, write a frame), in the same run. Both are child processes on the
// cores this benchmark runs on (outside.hpp); the fake model server and the
// events clients run here.
//
//   BM_Relay_Kyv/N/B, BM_Relay_Minimal/N/B   one streamed reply of N lines of
//       B bytes of text each (5: a word; 4096: 4 KB pieces), from the call
//       (`kyv_say_streaming` through the gateway, the relay's POST) to its
//       "done" event at the events client. "server_cpu_us" is the server
//       process's CPU time over it (all its threads).
//   BM_RelayPaced_Kyv/N, BM_RelayPaced_Minimal/N   the same with 1 ms before
//       every line, as a model writes them: each piece arrives alone.
//   BM_LongAnswer_Kyv   one answer of 10,000 pieces of 4 KB (40 MB) through a
//       fresh `kyv`, to its done event, which carries the whole answer once
//       more: "end_ms" from the model's final line (held until every piece's
//       event reached the events client) to the done event there,
//       "end_cpu_ms" the server's CPU time over it (the end of
//       the turn: the reply cleaned, stored as a turn and a memory, the done
//       event written and sent), "end_ns_per_byte" that per byte of answer;
//       "idle_mib" the resident size before, "hwm_mib" its peak by the done
//       event, "peak_per_answer" the growth of the peak over the answer's
//       size. Goals: end_ns_per_byte at most 10, peak_per_answer at most 3.
//       Its floor, after each run: raw SQLite storing the same answer as one
//       TEXT row of a fresh WAL file, durable, with Kyv's page cache
//       ("sqlite_floor_ns_per_byte", the CPU time of its insert per byte;
//       "end_per_sqlite_floor", the end of the turn over it).
//   BM_Burst_Kyv   10,000 events of 4 KB streamed through `kyv`, then its
//       resident size: "idle_mib" before (after one short say), "burst_mib"
//       as the last event arrives, "after_5s_mib" 5 s later (the burst has
//       long drained by then), and "after_5s_per_idle", the goal's ratio.
//
// The ratios print what one more piece costs, from the difference of the two
// sizes: (T(4000) - T(500)) of Kyv over the same of the relay, in CPU time
// and in time, for words and for 4 KB pieces, and the same in CPU time when
// paced. The CPU per piece depends
// on how many pieces a read finds, so on who waits for whom: the paced figure
// is the steady one. Goals: CPU per piece at most 1.3; after_5s_per_idle at
// most 2.
//
// Run: taskset -c 6,7 build/bench/bench/events_relay_bench (five repetitions, interleaved:
// outside.hpp)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "outside.hpp"
#include "ratio_reporter.hpp"
#include "settings/store.hpp"
#include "shell/gateway_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kyv::testing::FakeModelServer;
using kyv::testing::Reply;
using namespace std::chrono_literals;

constexpr std::size_t kSmall = 500;
constexpr std::size_t kLarge = 4'000;
constexpr std::size_t kPacedSmall = 100;
constexpr std::size_t kPacedLarge = 600;
constexpr auto kPace = std::chrono::milliseconds(1);
constexpr std::size_t kBurstEvents = 10'000;
constexpr std::size_t kBurstEventBytes = 4096;
constexpr std::size_t kWordBytes = 5;
constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kLongAnswerPieces = 10'000;

// The sizes as benchmark arguments.
constexpr std::int64_t arg(std::size_t n) {
    return static_cast<std::int64_t>(n);
}
constexpr auto kEventWait = 60s;

const std::string kDoneLine =
    R"({"model":"qwen3:14b","response":"","done":true,"eval_count":1,"eval_duration":1000})";

// N reply lines as the model server writes them, each carrying `text` (by
// default a word of kWordBytes), then the final one.
std::vector<std::string> reply_lines(std::size_t n, const std::string& text = " word") {
    std::vector<std::string> lines;
    const std::string quoted = nlohmann::json(text).dump();
    for (std::size_t i = 0; i < n; ++i)
        lines.push_back(fmt::format(
            R"({{"model":"qwen3:14b","created_at":"2026-12-13T14:00:00.{:06}Z","response":{},"done":false}})",
            i, quoted));
    lines.push_back(kDoneLine);
    return lines;
}

// Follows one server's events and tells when the stream under way is done.
class Follower {
  public:
    explicit Follower(kyv::shell::GatewayInfo info) : info_(std::move(info)) {
        thread_ = std::thread([this] {
            const auto followed = kyv::shell::follow_events(
                info_,
                [this](const std::string& message) {
                    seen(message);
                    return true;
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    subscribed_ = true;
                    changed_.notify_all();
                });
            std::lock_guard lock(mutex_);
            gone_ = true;
            if (!followed) std::fprintf(stderr, "events: %s\n", followed.error().c_str());
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kEventWait, [&] { return subscribed_ || gone_; }) || gone_)
            fail("the events subscription did not stand");
    }
    // The server must have ended first: its end ends the subscription.
    ~Follower() { thread_.join(); }

    void expect(const std::string& stream_id) {
        std::lock_guard lock(mutex_);
        marker_ = fmt::format(R"("streamId":"{}")", stream_id);
        done_ = false;
        pieces_ = 0;
    }
    // Waits for the done event of the stream expected; the pieces seen.
    std::size_t await_done() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kEventWait, [&] { return done_ || gone_; }) || !done_)
            fail("the stream's done event did not come");
        return pieces_;
    }
    // Waits for `n` pieces of the stream expected.
    void await_pieces(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kEventWait, [&] { return pieces_ >= n || gone_; }) ||
            pieces_ < n)
            fail("the stream's pieces did not all come");
    }

  private:
    void seen(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (marker_.empty() || message.find(marker_) == std::string::npos) return;
        if (message.find(R"("kind":"response")") != std::string::npos) {
            ++pieces_;
            changed_.notify_all();
        } else if (message.find(R"("kind":"done")") != std::string::npos) {
            done_ = true;
            changed_.notify_all();
        }
    }
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    kyv::shell::GatewayInfo info_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    bool gone_ = false;
    std::string marker_;
    bool done_ = false;
    std::size_t pieces_ = 0;
};

// A server under measurement: its process, how to call it, its events.
class Relay {
  public:
    Relay(pid_t pid, kyv::shell::GatewayInfo info) : pid_(pid), info_(info), events_(info) {}

    pid_t pid() const { return pid_; }

    // One streamed say of `lines`, from the call to its done event (or, when
    // `ending` is Ending::LastPiece, to its last piece: the done event of a
    // burst carries its whole text once more, which the burst's figures
    // leave out).
    enum class Ending { Done, LastPiece };
    void say(FakeModelServer& server, const std::vector<std::string>& lines,
             Ending ending = Ending::Done,
             std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
        call_say(expect_say(server, lines, pace));
        if (ending == Ending::LastPiece) return events_.await_pieces(lines.size() - 1);
        if (events_.await_done() != lines.size() - 1) {
            std::fprintf(stderr, "the stream did not arrive whole\n");
            std::abort();
        }
    }

    // One streamed say of `lines` to its done event, timing its end. The
    // model's final line is held until every piece's event has reached the
    // client, so the server has nothing else to do when it comes: from then
    // to the done event at the client, and the server's CPU time over it.
    struct EndOfTurn {
        double end_ms = 0;
        double end_cpu_s = 0;
    };
    EndOfTurn say_timing_end(FakeModelServer& server, const std::vector<std::string>& lines) {
        const auto last_line = std::make_shared<kyv::testing::Gate>();
        std::thread call(
            [this, args = expect_say(server, lines, {}, last_line)] { call_say(args); });
        events_.await_pieces(lines.size() - 1);
        const auto start = Clock::now();
        const double cpu = kyv::bench::process_cpu_seconds(pid_);
        last_line->open();
        events_.await_done();
        EndOfTurn end{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                      kyv::bench::process_cpu_seconds(pid_) - cpu};
        call.join();
        return end;
    }

  private:
    // Scripts the model server's reply of `lines` (the last held at
    // `last_line` when given) and follows a new stream: the arguments of its
    // say.
    std::string expect_say(FakeModelServer& server, const std::vector<std::string>& lines,
                           std::chrono::milliseconds pace = std::chrono::milliseconds(0),
                           std::shared_ptr<kyv::testing::Gate> last_line = nullptr) {
        Reply reply = last_line ? Reply::ndjson(lines).with_piece_delay(pace).held_before_piece(
                                      lines.size() - 1, std::move(last_line))
                                : Reply::ndjson(lines).with_piece_delay(pace);
        server.script("POST", "/api/generate", std::move(reply));
        const std::string id = fmt::format("bench-{}", ++streams_);
        events_.expect(id);
        return nlohmann::json{{"text", "Talk to me"}, {"streamId", id}}.dump();
    }
    // Calls the streamed say; ends the run when it does not resolve.
    void call_say(const std::string& args) {
        const auto outcome = kyv::shell::call_command(info_, "kyv_say_streaming", args);
        if (!outcome || !outcome->resolved) {
            std::fprintf(stderr, "the say failed: %s\n",
                         outcome ? outcome->rejection.c_str() : outcome.error().c_str());
            std::abort();
        }
    }

    pid_t pid_;
    kyv::shell::GatewayInfo info_;
    Follower events_;
    std::size_t streams_ = 0;
};

FakeModelServer& model_server() {
    static FakeModelServer server;
    static const bool installed = [] {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
        return true;
    }();
    (void)installed;
    return server;
}

// A `kyv` of its own whose runtime endpoint is the fake model server.
class KyvUnderTest {
  public:
    KyvUnderTest() : process_(home_.path()) {
        const std::string args = nlohmann::json{{"key", kyv::settings::kEndpointKey},
                                                {"value", model_server().endpoint()}}
                                     .dump();
        auto set = kyv::shell::call_command(process_.gateway(), "settings_set", args);
        if (!set || !set->resolved) {
            std::fprintf(stderr, "settings_set failed\n");
            std::abort();
        }
        relay_.emplace(process_.pid(), process_.gateway());
    }
    ~KyvUnderTest() {
        (void)process_.stop(SIGTERM);
        relay_.reset();
    }
    Relay& relay() { return *relay_; }

  private:
    kyv::testing::TempDir home_;
    kyv::testing::KyvProcess process_;
    std::optional<Relay> relay_;
};

Relay& kyv_relay() {
    static KyvUnderTest kyv;
    return kyv.relay();
}

// The minimal relay, reading from the fake model server.
class MinimalUnderTest {
  public:
    MinimalUnderTest() : process_({KYV_MINIMAL_RELAY, std::to_string(model_server().port())}) {
        kyv::shell::GatewayInfo info;
        info.port = static_cast<std::uint16_t>(std::stoi(process_.line()));
        info.token = std::string(64, '0');
        relay_.emplace(process_.pid(), info);
    }
    ~MinimalUnderTest() {
        process_.stop();
        relay_.reset();
    }
    Relay& relay() { return *relay_; }

  private:
    kyv::bench::Helper process_;
    std::optional<Relay> relay_;
};

Relay& minimal_relay() {
    static MinimalUnderTest minimal;
    return minimal.relay();
}

// The text of one piece of `bytes` bytes.
std::string piece_text(std::size_t bytes) {
    return bytes == kWordBytes ? std::string(" word") : std::string(bytes, 'x');
}

void relay_pieces(benchmark::State& state, Relay& relay,
                  std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
    auto& server = model_server();
    const auto bytes = static_cast<std::size_t>(state.range(1));
    const auto lines = reply_lines(static_cast<std::size_t>(state.range(0)), piece_text(bytes));
    relay.say(server, reply_lines(10));  // the path is warm
    double cpu = 0;
    for (auto _ : state) {
        const double before = kyv::bench::process_cpu_seconds(relay.pid());
        relay.say(server, lines, Relay::Ending::Done, pace);
        cpu += kyv::bench::process_cpu_seconds(relay.pid()) - before;
    }
    state.counters["server_cpu_us"] = cpu / static_cast<double>(state.iterations()) * 1e6;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(bytes));
}

void BM_Relay_Kyv(benchmark::State& state) {
    relay_pieces(state, kyv_relay());
}
BENCHMARK(BM_Relay_Kyv)
    ->ArgsProduct({{arg(kSmall), arg(kLarge)}, {arg(kWordBytes), arg(kPieceBytes)}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Relay_Minimal(benchmark::State& state) {
    relay_pieces(state, minimal_relay());
}
BENCHMARK(BM_Relay_Minimal)
    ->ArgsProduct({{arg(kSmall), arg(kLarge)}, {arg(kWordBytes), arg(kPieceBytes)}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with a pause before every piece, as a model writes them: each
// piece arrives alone and is relayed before the next comes.
void BM_RelayPaced_Kyv(benchmark::State& state) {
    relay_pieces(state, kyv_relay(), kPace);
}
BENCHMARK(BM_RelayPaced_Kyv)
    ->Args({arg(kPacedSmall), arg(kWordBytes)})
    ->Args({arg(kPacedLarge), arg(kWordBytes)})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RelayPaced_Minimal(benchmark::State& state) {
    relay_pieces(state, minimal_relay(), kPace);
}
BENCHMARK(BM_RelayPaced_Minimal)
    ->Args({arg(kPacedSmall), arg(kWordBytes)})
    ->Args({arg(kPacedLarge), arg(kWordBytes)})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The resident size of a fresh Kyv once one short say has run and it has settled.
double settled_rss(KyvUnderTest& kyv) {
    kyv.relay().say(model_server(), reply_lines(10));
    std::this_thread::sleep_for(1s);
    return kyv::bench::status_mib(kyv.relay().pid(), "VmRSS");
}

// The least storing an answer needs: raw SQLite writing `text` as one TEXT
// row of a fresh WAL file in one statement, durable and with the page cache
// of Kyv's connections; this thread's CPU time over the insert and its
// commit (the checkpoint it sets off included).
double sqlite_floor_cpu_s(const std::string& text) {
    kyv::testing::TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    const auto ok = [&](int rc) {
        if (rc == SQLITE_OK || rc == SQLITE_DONE) return;
        std::fprintf(stderr, "the SQLite floor failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    };
    ok(sqlite3_open((dir / "floor.db").c_str(), &db));
    ok(sqlite3_exec(db,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-8192;"
                    "CREATE TABLE turns (id TEXT PRIMARY KEY, content TEXT NOT NULL)",
                    nullptr, nullptr, nullptr));
    ok(sqlite3_prepare_v2(db, "INSERT INTO turns VALUES ('t', ?1)", -1, &insert, nullptr));
    ok(sqlite3_bind_text64(insert, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    const double before = kyv::bench::thread_cpu_seconds();
    ok(sqlite3_step(insert));
    const double cpu = kyv::bench::thread_cpu_seconds() - before;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return cpu;
}

void BM_LongAnswer_Kyv(benchmark::State& state) {
    auto& server = model_server();
    const auto answer = reply_lines(kLongAnswerPieces, piece_text(kPieceBytes));
    std::string text;
    for (std::size_t i = 0; i < kLongAnswerPieces; ++i) text += piece_text(kPieceBytes);
    const double answer_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    double idle = 0, hwm = 0, end_ms = 0, end_cpu = 0, floor_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KyvUnderTest kyv;  // a fresh process each time
        idle += settled_rss(kyv);
        const pid_t pid = kyv.relay().pid();
        state.ResumeTiming();
        const auto timed = kyv.relay().say_timing_end(server, answer);
        state.PauseTiming();
        hwm += kyv::bench::status_mib(pid, "VmHWM");
        end_ms += timed.end_ms;
        end_cpu += timed.end_cpu_s;
        floor_cpu += sqlite_floor_cpu_s(text);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    const auto bytes = static_cast<double>(text.size());
    state.counters["idle_mib"] = idle / n;
    state.counters["hwm_mib"] = hwm / n;
    state.counters["peak_per_answer"] = (hwm - idle) / n / answer_mib;
    state.counters["end_ms"] = end_ms / n;
    state.counters["end_cpu_ms"] = end_cpu / n * 1e3;
    state.counters["end_ns_per_byte"] = end_cpu / n * 1e9 / bytes;
    state.counters["sqlite_floor_ns_per_byte"] = floor_cpu / n * 1e9 / bytes;
    state.counters["end_per_sqlite_floor"] = end_cpu / floor_cpu;
}
BENCHMARK(BM_LongAnswer_Kyv)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Burst_Kyv(benchmark::State& state) {
    auto& server = model_server();
    const auto burst = reply_lines(kBurstEvents, std::string(kBurstEventBytes, 'x'));
    double idle = 0, at_burst = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KyvUnderTest kyv;  // a fresh process each time
        idle += settled_rss(kyv);
        const pid_t pid = kyv.relay().pid();
        state.ResumeTiming();
        kyv.relay().say(server, burst, Relay::Ending::LastPiece);
        state.PauseTiming();
        at_burst += kyv::bench::status_mib(pid, "VmRSS");
        std::this_thread::sleep_for(5s);
        after += kyv::bench::status_mib(pid, "VmRSS");
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["idle_mib"] = idle / n;
    state.counters["burst_mib"] = at_burst / n;
    state.counters["after_5s_mib"] = after / n;
    state.counters["after_5s_per_idle"] = after / idle;
}
BENCHMARK(BM_Burst_Kyv)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    auto args = kyv::bench::outside_defaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    const auto more = [](const char* name, std::size_t large, std::size_t small,
                         std::size_t bytes) {
        return fmt::format("{0}/{1}/{3}/real_time - {0}/{2}/{3}/real_time", name, large, small,
                           bytes);
    };
    kyv::bench::RatioReporter::Pairs pairs;
    for (const std::size_t bytes : {kWordBytes, kPieceBytes}) {
        const std::string kyv = more("BM_Relay_Kyv", kLarge, kSmall, bytes);
        const std::string minimal = more("BM_Relay_Minimal", kLarge, kSmall, bytes);
        pairs.push_back({kyv, minimal, "server_cpu_us"});
        pairs.push_back({kyv, minimal});
    }
    pairs.push_back({more("BM_RelayPaced_Kyv", kPacedLarge, kPacedSmall, kWordBytes),
                     more("BM_RelayPaced_Minimal", kPacedLarge, kPacedSmall, kWordBytes),
                     "server_cpu_us"});
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
