// The write path of a memory: agents::memory::insert (what remembering and
// every spoken turn run) on a file of 100,000 memories as they come to be
// (fixtures/memories.hpp), each insert its own transaction on Kyv's
// connection (WAL, synchronous FULL: every commit on disk), against the same
// INSERT in plain C (SQLite's C API) at the same durability in the same run.
//
// The content is a memory of 24 corpus words, "Plain" in ASCII and "Curly"
// with a curly apostrophe. The word index's trigger marks each new row
// unindexed; every sixteenth insert also writes the words of the rows marked
// so far, in a transaction of its own (agents/memory_words.hpp): its cost is
// spread over the inserts measured.
//
// Floors:
//   BM_RawInsert          the row into the table as first made (its primary
//                         key and its two indexes, agent and visibility),
//                         filled with the same 100,000 rows: the least a
//                         memory store must write. Goal: insert / this at
//                         most 1.3.
//   BM_RawInsertSameFile  the row into Kyv's own file: its indexes and the
//                         word index's trigger are paid, Kyv's code is not.
// The NoSync variants run both sides with synchronous OFF, so that the
// fsync, which dominates a durable commit, no longer hides the CPU.
//
// Run: taskset -c 6,7 build/bench/bench/memory_write_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "agents/memory.hpp"
#include "agents/memory_words.hpp"
#include "bench_db.hpp"
#include "fixtures/memories.hpp"
#include "ratio_reporter.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace {

using namespace kyv;

constexpr std::int64_t kRows = 100'000;

// The table as the memory store first made it, with its two indexes.
constexpr const char* kBaseTable =
    "CREATE TABLE agent_memories (memory_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, "
    "class TEXT NOT NULL, content TEXT NOT NULL, importance TEXT NOT NULL, "
    "provenance TEXT NOT NULL, visibility TEXT NOT NULL, confidence REAL NOT NULL, "
    "tags TEXT NOT NULL DEFAULT '[]', task_id TEXT, related_agent TEXT, "
    "pinned INTEGER NOT NULL DEFAULT 0, superseded_by TEXT, "
    "contradicts TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, access_count INTEGER NOT NULL DEFAULT 0, "
    "last_accessed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_mem_agent ON agent_memories (agent_id);"
    "CREATE INDEX idx_mem_visibility ON agent_memories (visibility);";

constexpr const char* kRawInsert =
    "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, provenance, "
    "visibility, confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
    "created_at, updated_at, access_count, last_accessed) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,0,NULL,'[]',?12,?13,0,0)";

struct Files {
    bench::SchemaFixture kyv;
    testing::TempDb base;
    sqlite3* raw_base = nullptr;
    sqlite3* raw_same = nullptr;
    ~Files() {
        sqlite3_close(raw_base);
        sqlite3_close(raw_same);
    }
};

sqlite3* open_raw(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        std::abort();
    return db;
}

Files& files() {
    static Files* built = [] {
        auto* f = new Files;
        testing::seed_corpus_memories(f->kyv.conn, "kyv", kRows, util::now_ms());
        bench::must(agents::memory::refresh_word_index(f->kyv.conn));
        {
            auto base = f->base.connect();
            bench::must(base.exec_batch(kBaseTable));
            bench::must(base.exec_batch("PRAGMA journal_mode=WAL"));
            bench::must(base.execute("ATTACH ?1 AS kyv", {f->kyv.db.path().native()}));
            bench::must(base.exec_batch(
                "INSERT INTO main.agent_memories SELECT * FROM kyv.agent_memories"));
        }
        f->raw_base = open_raw(f->base.path());
        f->raw_same = open_raw(f->kyv.db.path());
        return f;
    }();
    return *built;
}

std::string memory_text(bool plain, std::int64_t n) {
    const auto words = testing::corpus_vocabulary();
    std::string text = "Remember";
    for (std::int64_t i = 0; i < 24; ++i) {
        text += ' ';
        text += words[static_cast<std::size_t>(30 + (n * 7919 + i * 104729) % 4900)];
    }
    if (!plain) text += " — Ada’s";
    return text + ".";
}

void set_sync(bool durable) {
    Files& f = files();
    const char* pragma = durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF";
    bench::must(f.kyv.conn.exec_batch(pragma));
    for (sqlite3* db : {f.raw_base, f.raw_same})
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void remember(benchmark::State& state, bool durable) {
    Files& f = files();
    set_sync(durable);
    const bool plain = state.range(0) != 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        agents::NewMemory input;
        input.agent_id = "kyv";
        input.content = memory_text(plain, n++);
        input.confidence = 0.7;
        auto stored = agents::memory::insert(f.kyv.conn, std::move(input));
        if (!stored) state.SkipWithError(stored.error().c_str());
    }
}

void raw_insert(benchmark::State& state, sqlite3* db, bool durable) {
    set_sync(durable);
    const bool plain = state.range(0) != 0;
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, kRawInsert, -1, &insert, nullptr) != SQLITE_OK) std::abort();
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string id = util::new_id();
        const std::string content = memory_text(plain, n++);
        const std::int64_t now = util::now_ms();
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "kyv", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "SEMANTIC", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, "NORMAL", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "AGENT_OBSERVATION", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, "PRIVATE", -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 8, 0.7);
        sqlite3_bind_text(insert, 9, "[]", -1, SQLITE_STATIC);
        sqlite3_bind_null(insert, 10);
        sqlite3_bind_null(insert, 11);
        sqlite3_bind_int64(insert, 12, now);
        sqlite3_bind_int64(insert, 13, now);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
}

void BM_Remember(benchmark::State& state) {
    remember(state, true);
}
void BM_RawInsert(benchmark::State& state) {
    raw_insert(state, files().raw_base, true);
}
void BM_RawInsertSameFile(benchmark::State& state) {
    raw_insert(state, files().raw_same, true);
}
void BM_RememberNoSync(benchmark::State& state) {
    remember(state, false);
}
void BM_RawInsertNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_base, false);
}
void BM_RawInsertSameFileNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_same, false);
}

// Arg: 1 Plain, 0 Curly.
#define KYV_KINDS ->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Remember) KYV_KINDS;
BENCHMARK(BM_RawInsert) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFile) KYV_KINDS;
BENCHMARK(BM_RememberNoSync) KYV_KINDS;
BENCHMARK(BM_RawInsertNoSync) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFileNoSync) KYV_KINDS;
#undef KYV_KINDS

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter::Pairs pairs;
    for (const char* sync : {"", "NoSync"}) {
        for (const char* kind : {"1", "0"}) {
            const std::string kyv = fmt::format("BM_Remember{}/{}", sync, kind);
            pairs.push_back({kyv, fmt::format("BM_RawInsert{}/{}", sync, kind)});
            pairs.push_back({kyv, fmt::format("BM_RawInsertSameFile{}/{}", sync, kind)});
        }
    }
    std::printf("kinds: 1 Plain (ASCII), 0 Curly (not ASCII)\n");
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
