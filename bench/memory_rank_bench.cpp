// The memory listing at 10,000 and 100,000 memories (mixed as
// fixtures/memories.hpp makes them), with and without a search text. Every
// spoken turn adds a memory, so this grows without bound. The baseline is reading the same rows
// without ranking (the listing's statement and row reader alone, each row dropped), measured in the
// same run: the listing's cost over it is the ranking's.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "agents/memory.hpp"
#include "agents/memory_rank.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;

struct Fixture {
    testing::TempDb db;
    db::Connection conn = db.connect();
};

// One database per size, filled once with mixed memories (fixtures/memories.hpp).
Fixture& fixture(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> built;
    auto& slot = built[size];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    if (!store::ensure_schema(slot->conn)) std::abort();
    testing::seed_memories(slot->conn, "kyv", size, util::now_ms());
    return *slot;
}

void BM_ReadRowsBaseline(benchmark::State& state) {
    auto& conn = fixture(state.range(0)).conn;
    const std::string sql =
        "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
        "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
        "created_at, updated_at, access_count, last_accessed, rowid FROM agent_memories"
        " NOT INDEXED WHERE (agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL'))"
        " AND superseded_by IS NULL";
    for (auto _ : state) {
        auto stmt = conn.prepare_cached(sql).value();
        if (!stmt.bind({"kyv"})) std::abort();
        while (stmt.step().value()) {
            auto row = memory::read_row(stmt.row());
            benchmark::DoNotOptimize(row);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void list_with(benchmark::State& state, std::optional<std::string> text, std::uint64_t limit) {
    auto& conn = fixture(state.range(0)).conn;
    auto query = MemoryQuery::for_agent("kyv");
    query.text = std::move(text);
    query.limit = limit;
    for (auto _ : state) {
        auto rows = memory::list(conn, query);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListNoText(benchmark::State& state) {
    list_with(state, std::nullopt, 24);
}
void BM_ListWithText(benchmark::State& state) {
    list_with(state, "Meetings in the Garden?", 24);
}
void BM_ListWithUnicodeText(benchmark::State& state) {
    list_with(state, "Straße café", 24);
}

}  // namespace

BENCHMARK(BM_ReadRowsBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNoText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWithText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWithUnicodeText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
