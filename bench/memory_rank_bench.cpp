// The memory listing at 10,000 and 100,000 visible memories, with and
// without a search text. Every spoken turn adds a memory, so this grows
// without bound. The baseline is reading the same rows without ranking
// (the listing's statement and row reader alone, each row dropped), measured
// in the same run: the listing's cost over it is the ranking's.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "agents/memory.hpp"
#include "agents/memory_rank.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;

constexpr std::string_view kWords[] = {
    "the",      "operator", "asked",   "about",    "meeting", "garden",  "tea",     "project",
    "schedule", "Monday",   "report",  "deadline", "likes",   "prefers", "coffee",  "review",
    "budget",   "travel",   "Berlin",  "weekly",   "notes",   "draft",   "email",   "call",
    "friend",   "birthday", "reminds", "music",    "quiet",   "morning", "evening", "plan",
    "straße",   "café",     "naïve",   "résumé",   "weather", "sunny",   "rain",    "book"};

struct Fixture {
    testing::TempDb db;
    db::Connection conn = db.connect();
};

// One database per size, filled once: memories of 8 to 40 words, a spread of
// importances and confidences, ages up to a year, a tag on every tenth.
Fixture& fixture(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> built;
    auto& slot = built[size];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    auto& conn = slot->conn;
    if (!store::ensure_schema(conn)) std::abort();
    std::mt19937_64 rng(42);
    const std::int64_t now = util::now_ms();
    auto tx = conn.transaction().value();
    for (std::int64_t i = 0; i < size; ++i) {
        std::vector<std::string_view> words(8 + rng() % 33);
        for (auto& word : words) word = kWords[rng() % std::size(kWords)];
        const std::string content = fmt::format("{}", fmt::join(words, " "));
        const char* importance[] = {"EPHEMERAL", "LOW", "NORMAL", "HIGH", "CRITICAL"};
        const std::int64_t created = now - static_cast<std::int64_t>(rng() % 31'536'000'000ULL);
        const std::string tags = i % 10 == 0 ? R"(["garden","home"])" : "[]";
        auto done = conn.execute(
            "INSERT INTO agent_memories VALUES (?1, 'kyv', 'EPISODIC', ?2, ?3, "
            "'AGENT_OBSERVATION', "
            "'PRIVATE', ?4, ?5, NULL, NULL, 0, NULL, '[]', ?6, ?6, 0, 0)",
            {fmt::format("m{}", i), content, importance[rng() % 5],
             0.5 + static_cast<double>(rng() % 50) / 100.0, tags, created});
        if (!done) std::abort();
    }
    if (!tx.commit()) std::abort();
    return *slot;
}

void BM_ReadRowsBaseline(benchmark::State& state) {
    auto& conn = fixture(state.range(0)).conn;
    const std::string sql =
        "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
        "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
        "created_at, updated_at, access_count, last_accessed FROM agent_memories"
        " WHERE (agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL'))"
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
