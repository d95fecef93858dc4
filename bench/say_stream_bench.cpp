// The assistant's streamed say, relayed to a gateway client, against reading
// the fake model server directly, in the same run.
//
// The gateway path is the whole road of `kyv_say_streaming` in this process:
// an application with the dispatcher and the IPC gateway on loopback, a
// database with the runtime endpoint set to the fake model server, a client
// calling the command over HTTP and another following the events on the
// WebSocket. The direct path is the streamed reasoning client reading the
// same reply from the same server.
//
//   BM_FirstPiece_Direct / _Gateway   from the moment the server sends the
//       first line of its reply (its reply waits at a gate until then) to the
//       first piece at the sink, respectively the first "response" event at
//       the events client
//   BM_Pieces_Direct / _Gateway/N     a whole reply of N lines, from the call
//       to the end of the stream (the final "done" event at the events
//       client for the gateway)
//
// Run: build/bench/bench/say_stream_bench --benchmark_repetitions=5
// At the end the ratios gateway / direct are printed (of the medians when the
// run repeats), for the first piece and
// for the cost of one more piece: (T(4000) - T(500)) / 3500, which leaves
// out what a turn costs once (database, lease, status check, the call).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatch.hpp"
#include "command/managed_state.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "reasoning/ollama.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "shell/gateway.hpp"
#include "shell/gateway_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kyv::testing::FakeModelServer;
using kyv::testing::Gate;
using kyv::testing::Reply;
using namespace std::chrono_literals;

// Reply sizes: long enough that the per-piece cost dominates the difference.
constexpr std::size_t kSmall = 500;
constexpr std::size_t kLarge = 4'000;

const std::string kDoneLine =
    R"({"model":"qwen3:14b","response":"","done":true,"eval_count":1,"eval_duration":1000})";

// N reply lines as the model server writes them, one per write, then the final one.
std::vector<std::string> reply_lines(std::size_t n) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i)
        lines.push_back(fmt::format(
            R"({{"model":"qwen3:14b","created_at":"2026-12-13T14:00:00.{:06}Z","response":" word","done":false}})",
            i));
    lines.push_back(kDoneLine);
    return lines;
}

std::size_t generations(const FakeModelServer& server) {
    return server.request_count("POST", "/api/generate");
}

// Waits until the server has received more generation requests than `before`.
void await_generation(const FakeModelServer& server, std::size_t before) {
    while (generations(server) <= before) std::this_thread::sleep_for(50us);
}

// What the events client saw of the stream under way.
class StreamWatch {
  public:
    void expect(std::string stream_id) {
        std::lock_guard lock(mutex_);
        marker_ = fmt::format(R"("streamId":"{}")", stream_id);
        first_response_.reset();
        done_.reset();
    }

    // Called on the events client's thread for every message.
    void seen(const std::string& message) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (marker_.empty() || message.find(marker_) == std::string::npos) return;
        if (message.find(R"("kind":"response")") != std::string::npos) {
            if (!first_response_) first_response_ = now;
        } else if (message.find(R"("kind":"done")") != std::string::npos) {
            done_ = now;
        }
        changed_.notify_all();
    }

    // The events client has ended: every wait ends the run.
    void gone(std::string why) {
        std::lock_guard lock(mutex_);
        gone_ = std::move(why);
        changed_.notify_all();
    }

    Clock::time_point first_response() { return wait_for(first_response_); }
    Clock::time_point done() { return wait_for(done_); }
    bool done_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_.has_value(); });
    }

  private:
    Clock::time_point wait_for(const std::optional<Clock::time_point>& when) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return when.has_value() || gone_.has_value(); });
        if (!when) {
            std::fprintf(stderr, "the events client ended: %s\n", gone_->c_str());
            std::abort();
        }
        return *when;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string marker_;
    std::optional<Clock::time_point> first_response_;
    std::optional<Clock::time_point> done_;
    std::optional<std::string> gone_;
};

// The application with its gateway, a database pointed at the fake server,
// and a client following the events; built once for the whole run.
class World {
  public:
    static World& get() {
        static World world;
        return world;
    }

    FakeModelServer server;

    // Calls kyv_say_streaming through the gateway and returns once it resolved.
    void say(const std::string& stream_id, const std::string& text = "Talk to me") {
        const std::string args = nlohmann::json{{"text", text}, {"streamId", stream_id}}.dump();
        const auto outcome = kyv::shell::call_command(gateway_->info(), "kyv_say_streaming", args);
        if (!outcome || !outcome->resolved) {
            std::fprintf(stderr, "kyv_say_streaming failed: %s\n",
                         outcome ? outcome->rejection.c_str() : outcome.error().c_str());
            std::abort();
        }
    }

    std::string next_stream_id() { return fmt::format("bench-{}", ++streams_); }
    StreamWatch& watch() { return watch_; }

  private:
    World()
        : app_(std::move(*kyv::shell::Builder()
                              .invoke_handler(kyv::app::dispatch_command)
                              .build(kyv::testing::harness_config()))) {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
        const auto db_path = dir_.path() / "kyv.db";
        auto conn = kyv::settings::open(db_path).value();
        (void)kyv::settings::set(conn, kyv::settings::kEndpointKey, server.endpoint(), 1);
        app_.handle().manage(kyv::command::DbPath{db_path});
        loop_ = std::thread([this] { app_.run(); });
        gateway_.emplace(std::move(*kyv::shell::Gateway::start(app_.handle(), dir_.path())));
        events_ = std::thread([this] {
            const auto followed =
                kyv::shell::follow_events(gateway_->info(), [this](const std::string& message) {
                    watch_.seen(message);
                    return true;
                });
            watch_.gone(followed ? "the gateway closed the connection" : followed.error());
        });
        // A blank say answers with "done" at once: once one arrives, the
        // subscription stands.
        for (;;) {
            const std::string id = next_stream_id();
            watch_.expect(id);
            say(id, " ");
            if (watch_.done_within(200ms)) break;
        }
    }

    ~World() {
        gateway_.reset();  // closes the events connection, so the client ends
        events_.join();
        app_.handle().exit(0);
        loop_.join();
    }

    kyv::testing::TempDir dir_;
    kyv::shell::App app_;
    std::thread loop_;
    std::optional<kyv::shell::Gateway> gateway_;
    std::thread events_;
    StreamWatch watch_;
    std::size_t streams_ = 0;
};

// The first line of a reply held at a gate; the time runs from opening it.
Reply gated_reply(const std::shared_ptr<Gate>& gate) {
    return Reply::ndjson({R"({"model":"qwen3:14b","response":"Hi","done":false})", kDoneLine})
        .held_before_piece(0, gate);
}

const kyv::reasoning::ollama::ReasoningClient& direct_client() {
    static const auto client =
        kyv::reasoning::ollama::new_client(World::get().server.endpoint(), "qwen3:14b", 30s);
    return client;
}

kyv::reasoning::GenerateOptions options() {
    kyv::reasoning::GenerateOptions o;
    o.prompt = "Talk to me";
    return o;
}

void BM_FirstPiece_Direct(benchmark::State& state) {
    auto& server = World::get().server;
    for (auto _ : state) {
        auto gate = std::make_shared<Gate>();
        server.script("POST", "/api/generate", gated_reply(gate));
        const std::size_t before = generations(server);
        std::promise<Clock::time_point> first;
        bool got_first = false;
        std::thread reader([&] {
            (void)direct_client().generate_streaming(
                options(),
                [&](kyv::reasoning::StreamChunk) {
                    if (!std::exchange(got_first, true)) first.set_value(Clock::now());
                },
                [] { return false; });
        });
        await_generation(server, before);
        const auto start = Clock::now();
        gate->open();
        const auto at = first.get_future().get();
        state.SetIterationTime(std::chrono::duration<double>(at - start).count());
        reader.join();
    }
}
BENCHMARK(BM_FirstPiece_Direct)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstPiece_Gateway(benchmark::State& state) {
    auto& world = World::get();
    for (auto _ : state) {
        auto gate = std::make_shared<Gate>();
        world.server.script("POST", "/api/generate", gated_reply(gate));
        const std::size_t before = generations(world.server);
        const std::string id = world.next_stream_id();
        world.watch().expect(id);
        std::thread caller([&] { world.say(id); });
        await_generation(world.server, before);
        const auto start = Clock::now();
        gate->open();
        const auto at = world.watch().first_response();
        state.SetIterationTime(std::chrono::duration<double>(at - start).count());
        caller.join();
    }
}
BENCHMARK(BM_FirstPiece_Gateway)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Pieces_Direct(benchmark::State& state) {
    auto& server = World::get().server;
    const auto lines = reply_lines(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        server.script("POST", "/api/generate", Reply::ndjson(lines));
        state.ResumeTiming();
        std::size_t pieces = 0;
        const auto result = direct_client().generate_streaming(
            options(), [&](kyv::reasoning::StreamChunk) { ++pieces; }, [] { return false; });
        if (!result || pieces != lines.size() - 1)
            state.SkipWithError("the stream did not arrive whole");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Pieces_Direct)->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pieces_Gateway(benchmark::State& state) {
    auto& world = World::get();
    const auto lines = reply_lines(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        world.server.script("POST", "/api/generate", Reply::ndjson(lines));
        const std::string id = world.next_stream_id();
        world.watch().expect(id);
        state.ResumeTiming();
        world.say(id);
        (void)world.watch().done();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Pieces_Gateway)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The first piece, and one more piece: what 3,500 more pieces cost on
    // each side.
    const std::string gateway_more = fmt::format(
        "BM_Pieces_Gateway/{}/real_time - BM_Pieces_Gateway/{}/real_time", kLarge, kSmall);
    const std::string direct_more = fmt::format(
        "BM_Pieces_Direct/{}/real_time - BM_Pieces_Direct/{}/real_time", kLarge, kSmall);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_FirstPiece_Gateway/manual_time", "BM_FirstPiece_Direct/manual_time"},
        {gateway_more, direct_more}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
