// The fixed cost of one assistant turn before the model is asked, at 0,
// 10,000 and 100,000 memories: from the call of `kyv_say` through the gateway
// to the moment the fake model server has the generation request (it answers
// at once). The turn at 0 memories, in the same run, is the baseline: what
// grows over it is the memories' share.
//
// Each turn is checked to end SPOKE with the fake model's reply. Counters per
// turn: "opened" (SQLite connections the process opened; a first turn warms
// the worker's connections before the timed ones), "memories" (rows at the
// start) and "turn_cpu_ms" (CPU time of the whole turn, the model's reply
// and what follows it included, on every thread but the benchmark's own,
// which only waits: unlike the wall time it hardly moves with the machine's
// load). After the turns, with every connection back idle: "sqlite_mib"
// (what SQLite holds in the whole process, the idle connections' page caches
// included) and "rss_mib" (the process's resident memory). At the end each
// size's ratio to 0 is printed (of the medians too when the run repeats).
//
// The floor at each size, in the same run: one plain C scan of the memory
// table (memory_floor.hpp: SQLite's C API reading the score's five columns
// of every row); the ratio of the turn to it is printed too.
//
// BM_TurnOnCorpus asks on memories as they come to be (seed_corpus_memories:
// a Zipf-distributed vocabulary of 5,000 words, indexed as Kyv's start leaves
// it), on the same texts stored as spoken turns store their replies (all
// EPISODIC, NORMAL, confidence 0.6: CorpusKind::Replies) and on the mixed
// fixture above. Questions: 0 the one above; 1 "What is
// the zither of quokka?", whose words no memory holds; 2 and 3 the corpus's
// questions Natural (stop words, common words and absent ones) and
// NaturalRare (rare and absent words) of testing::corpus_questions. Its floor
// is BM_ListingScan, a plain C scan of the listing's eight columns over the
// listing's rows of the same file (memory_floor.hpp). Goals: turn / scan at
// most 1.0 for every question on the corpus at 100,000 and 500,000; the turn
// for absent words at 500,000 at most 2x the same at 10,000 (printed as a
// ratio too).
//
// Run: taskset -c 6,7 build/bench/bench/turn_cost_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/memory_words.hpp"
#include "db/connection.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/gateway_app.hpp"
#include "fixtures/memories.hpp"
#include "memory_floor.hpp"
#include "ratio_reporter.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSay = R"({"text":"What did I say about the garden meeting on Monday?"})";

struct World {
    kyv::testing::FakeModelServer server;
    kyv::testing::GatewayApp app;
};

constexpr const char* kSayAbsent = R"({"text":"What is the zither of quokka?"})";

// The arguments of a say of question `question` (see the file's head).
const std::string& say_args(std::int64_t question) {
    static const std::vector<std::string> args = [] {
        std::vector<std::string> all{kSay, kSayAbsent};
        for (const std::string_view name : {"Natural", "NaturalRare"}) {
            for (const auto& q : kyv::testing::corpus_questions())
                if (q.name == name) all.push_back(nlohmann::json{{"text", q.text}}.dump());
        }
        return all;
    }();
    return args.at(static_cast<std::size_t>(question));
}

// The memories a world holds: the mixed fixture, the corpus, or the corpus
// stored as replies.
enum class Data { Fixture, Corpus, Replies };

Data data_of(std::int64_t arg) {
    return arg == 0 ? Data::Fixture : arg == 1 ? Data::Corpus : Data::Replies;
}

World& world(std::int64_t memories, Data data = Data::Fixture) {
    static std::map<std::pair<std::int64_t, Data>, std::unique_ptr<World>> built;
    auto& slot = built[{memories, data}];
    if (slot) return *slot;
    slot = std::make_unique<World>();
    slot->server.set_installed({{"qwen3:14b"}});
    auto conn = kyv::db::Connection::open(slot->app.db_path()).value();
    if (!kyv::settings::set(conn, kyv::settings::kEndpointKey, slot->server.endpoint(), 1))
        std::abort();
    if (data != Data::Fixture)
        kyv::testing::seed_corpus_memories(conn, "kyv", memories, kyv::util::now_ms(), 7,
                                           data == Data::Corpus
                                               ? kyv::testing::CorpusKind::Mixed
                                               : kyv::testing::CorpusKind::Replies);
    else
        kyv::testing::seed_memories(conn, "kyv", memories, kyv::util::now_ms());
    // As a start leaves the file: the words of rows not in plain ASCII indexed.
    if (!kyv::agents::memory::refresh_word_index(conn)) std::abort();
    return *slot;
}

// CPU time consumed so far, in seconds: by the whole process, or by the
// calling thread.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's resident memory in MiB, from /proc/self/status (0 when
// unreadable).
double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;  // in kB
    return 0;
}

struct TurnCost {
    Clock::duration before_model;  // from the call to the generation request
    double cpu = 0;                // seconds of CPU the whole turn took off this thread
};

// One turn; its time before the model and its CPU time.
kyv::Result<TurnCost> turn(World& w, const char* say = kSay) {
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const std::size_t before = w.server.request_count("POST", "/api/generate");
    std::atomic<Clock::rep> called{0};
    auto reply = std::async(std::launch::async, [&] {
        called = Clock::now().time_since_epoch().count();
        return w.app.call("kyv_say", say);
    });
    while (w.server.request_count("POST", "/api/generate") <= before) {
        if (reply.wait_for(20us) == std::future_status::ready) break;  // ended without asking
    }
    const auto asked = Clock::now();
    auto outcome = reply.get();
    if (!outcome) return kyv::fail(outcome.error());
    if (!outcome->resolved) return kyv::fail(outcome->rejection);
    if (outcome->reply.find(R"("outcome":"SPOKE","text":"Hello from the fake model.")") ==
        std::string::npos)
        return kyv::fail("the turn did not speak: " + outcome->reply);
    const double cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu) -
                       (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own_cpu);
    return TurnCost{asked - Clock::time_point(Clock::duration(called.load())), cpu};
}

// The turns of `w` (holding `memories` at the start) asked `say`, with their counters.
void measure_turns(benchmark::State& state, World& w, const char* say, std::int64_t memories) {
    if (auto warm = turn(w, say); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    const std::uint64_t opened_before = kyv::db::connections_opened();
    double cpu = 0;
    for (auto _ : state) {
        auto took = turn(w, say);
        if (!took) {
            state.SkipWithError(took.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took->before_model).count());
        cpu += took->cpu;
    }
    state.counters["turn_cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
    state.counters["opened"] = static_cast<double>(kyv::db::connections_opened() - opened_before) /
                               static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = state.counters["turn_cpu_ms"];
    state.counters["memories"] = static_cast<double>(memories);
    state.counters["sqlite_mib"] = static_cast<double>(sqlite3_memory_used()) / (1024 * 1024);
    state.counters["rss_mib"] = rss_mib();
}
void BM_TurnBeforeModel(benchmark::State& state) {
    measure_turns(state, world(state.range(0)), kSay, state.range(0));
}
BENCHMARK(BM_TurnBeforeModel)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) {
    auto& w = world(state.range(0));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.app.db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        return;
    }
    for (auto _ : state) {
        const std::int64_t rows = kyv::bench::plain_scan(db);
        // Every row: the seeded ones and those the measured turns stored.
        if (rows < state.range(0)) state.SkipWithError("the scan did not read every row");
    }
    sqlite3_close(db);
}
BENCHMARK(BM_PlainScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Args: data (0 the fixture, 1 the corpus, 2 its replies), question (see the
// file's head), memories.
void BM_TurnOnCorpus(benchmark::State& state) {
    measure_turns(state, world(state.range(2), data_of(state.range(0))),
                  say_args(state.range(1)).c_str(), state.range(2));
}
BENCHMARK(BM_TurnOnCorpus)
    ->ArgsProduct({{0}, {0, 1}, {10'000, 100'000}})
    ->ArgsProduct({{1}, {0, 1, 2, 3}, {10'000, 100'000, 500'000}})
    ->ArgsProduct({{2}, {1, 2}, {10'000, 100'000, 500'000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Args: data, memories.
void BM_ListingScan(benchmark::State& state) {
    auto& w = world(state.range(1), data_of(state.range(0)));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(w.app.db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        return;
    }
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        if (kyv::bench::listing_scan(db, "kyv") <= 0) state.SkipWithError("the scan failed");
    }
    state.counters["cpu_ms"] = 1000 * (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu) /
                               static_cast<double>(state.iterations());
    sqlite3_close(db);
}
BENCHMARK(BM_ListingScan)
    ->ArgsProduct({{0}, {10'000, 100'000}})
    ->ArgsProduct({{1, 2}, {10'000, 100'000, 500'000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter::Pairs pairs({
        {"BM_TurnBeforeModel/10000/manual_time", "BM_TurnBeforeModel/0/manual_time"},
        {"BM_TurnBeforeModel/100000/manual_time", "BM_TurnBeforeModel/0/manual_time"},
        {"BM_TurnBeforeModel/10000/manual_time", "BM_PlainScan/10000"},
        {"BM_TurnBeforeModel/100000/manual_time", "BM_PlainScan/100000"},
    });
    const auto add_turn = [&](int data, int question, const char* size) {
        const std::string turn =
            fmt::format("BM_TurnOnCorpus/{}/{}/{}/manual_time", data, question, size);
        const std::string scan = fmt::format("BM_ListingScan/{}/{}", data, size);
        pairs.push_back({turn, scan});
        pairs.push_back({turn, scan, "cpu_ms"});
    };
    for (const int question : {0, 1})
        for (const char* size : {"10000", "100000"}) add_turn(0, question, size);
    for (const int question : {0, 1, 2, 3})
        for (const char* size : {"10000", "100000", "500000"}) add_turn(1, question, size);
    for (const int question : {1, 2})
        for (const char* size : {"10000", "100000", "500000"}) add_turn(2, question, size);
    // What grows with the table: the same turns at 500,000 over 10,000.
    for (const auto& [data, question] : {std::pair{1, 1}, std::pair{1, 3}, std::pair{2, 1}})
        pairs.push_back({fmt::format("BM_TurnOnCorpus/{}/{}/500000/manual_time", data, question),
                         fmt::format("BM_TurnOnCorpus/{}/{}/10000/manual_time", data, question)});
    std::printf(
        "BM_TurnOnCorpus/data/question/memories: data 0 fixture, 1 corpus, 2 its replies; "
        "question 0 "
        "the garden meeting, 1 words no memory holds, 2 %s, 3 %s\n",
        nlohmann::json(say_args(2)).dump().c_str(), nlohmann::json(say_args(3)).dump().c_str());
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
