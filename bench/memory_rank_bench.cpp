// The memory listing at 1,000, 10,000 and 100,000 memories (mixed as
// fixtures/memories.hpp makes them, indexed as Kyv's start leaves them), with
// and without a search text, best 24. Every spoken turn adds a memory, so
// this grows without bound. memory_search_bench lists memories as they come
// to be, for common, rare and absent words.
//
// The floor, measured in the same run on the same file, is a plain C scan
// (memory_floor.hpp: SQLite's C API, the same score and best 24, the chosen
// rows read in full); before the timing each floor's chosen ids are checked
// against the listing's, so both do the same job. The ratios listing / floor
// are printed at the end.
//
// Run: build/bench/bench/memory_rank_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "agents/memory.hpp"
#include "agents/memory_words.hpp"
#include "bench_db.hpp"
#include "fixtures/memories.hpp"
#include "memory_floor.hpp"
#include "ratio_reporter.hpp"
#include "util/clock.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;

constexpr std::uint64_t kLimit = 24;
const std::string kText = "Meetings in the Garden?";

struct Fixture {
    bench::SchemaFixture base;
    sqlite3* raw = nullptr;
    std::int64_t now = util::now_ms();
    ~Fixture() { sqlite3_close(raw); }
};

// One database per size, filled once with mixed memories.
Fixture& fixture(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> built;
    auto& slot = built[size];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    testing::seed_memories(slot->base.conn, "kyv", size, slot->now);
    // As a start leaves the file: every row's words in the word index.
    bench::must(memory::refresh_word_index(slot->base.conn));
    if (sqlite3_open_v2(slot->base.db.path().c_str(), &slot->raw, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        std::abort();
    return *slot;
}

std::vector<std::string> kyv_ids(Fixture& f, const std::string* text) {
    auto query = MemoryQuery::for_agent("kyv");
    if (text) query.text = *text;
    query.limit = kLimit;
    std::vector<std::string> ids;
    for (const Memory& m : bench::must(memory::list(f.base.conn, query, f.now)))
        ids.push_back(m.id);
    return ids;
}

void list_with(benchmark::State& state, const std::string* text) {
    Fixture& f = fixture(state.range(0));
    auto query = MemoryQuery::for_agent("kyv");
    if (text) query.text = *text;
    query.limit = kLimit;
    for (auto _ : state) {
        auto rows = memory::list(f.base.conn, query, f.now);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void floor_with(benchmark::State& state, const std::string* text) {
    Fixture& f = fixture(state.range(0));
    bool ok = false;
    if (bench::floor_listing(f.raw, "kyv", text, kLimit, f.now, ok) != kyv_ids(f, text) || !ok) {
        state.SkipWithError("the floor chose other memories than the listing");
        return;
    }
    for (auto _ : state) {
        auto ids = bench::floor_listing(f.raw, "kyv", text, kLimit, f.now, ok);
        if (!ok) state.SkipWithError("the floor failed");
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListNoText(benchmark::State& state) {
    list_with(state, nullptr);
}
void BM_FloorNoText(benchmark::State& state) {
    floor_with(state, nullptr);
}
void BM_ListWithText(benchmark::State& state) {
    list_with(state, &kText);
}
void BM_FloorWithText(benchmark::State& state) {
    floor_with(state, &kText);
}
void BM_ListWithUnicodeText(benchmark::State& state) {
    static const std::string unicode = "Straße café";
    list_with(state, &unicode);
}

#define KYV_SIZES ->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ListNoText) KYV_SIZES;
BENCHMARK(BM_FloorNoText) KYV_SIZES;
BENCHMARK(BM_ListWithText) KYV_SIZES;
BENCHMARK(BM_FloorWithText) KYV_SIZES;
BENCHMARK(BM_ListWithUnicodeText) KYV_SIZES;
#undef KYV_SIZES

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter::Pairs pairs;
    for (const char* size : {"1000", "10000", "100000"}) {
        for (const char* kind : {"NoText", "WithText"})
            pairs.emplace_back(fmt::format("BM_List{}/{}", kind, size),
                               fmt::format("BM_Floor{}/{}", kind, size));
    }
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
