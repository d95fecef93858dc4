// Memory listings on memories as they come to be (fixtures/memories.hpp,
// seed_corpus_memories: a Zipf-distributed vocabulary of 5,000 words,
// memories of 8 to 40 words, a year of timestamps), at 10,000, 100,000 and
// 500,000 rows, best 24, for search texts of these kinds:
//   NoText   none;
//   Common   two of the most frequent words that are no stop words (each in
//            about one memory in twelve);
//   Rare     two words of rank 3,000 and 4,000 or a little after, of 8 bytes
//            or more (each in about a hundred memories at 100,000);
//   Absent   two words no memory holds ("zither quokka");
//   Prefix   the two words of rank 3,000 and 4,000 as they come: short ones,
//            whose stems begin many other words, so that a few thousand
//            memories hold a word they begin;
//   Mixed, Natural, NaturalSmall, NaturalRare   the corpus's questions
//            (testing::corpus_questions): two common words and an absent
//            one, and questions as people ask them, mixing common, short,
//            rare and absent words.
// The corpus is indexed as Kyv's start leaves it (its rows that are not plain
// ASCII indexed by agents::memory::refresh_word_index).
//
// Floors in the same run, none of Kyv's code (memory_floor.hpp):
//   BM_ListingScan   a plain C scan of the listing's eight columns over the
//                    listing's rows: what a listing that reads its rows pays
//                    at least. Goal for every kind with a text at 100,000 and
//                    500,000: listing / scan at most 1.0.
//   BM_CorpusFloor   the whole listing in plain C (scan, score, best 24, the
//                    chosen rows read whole); its chosen ids are checked
//                    against Kyv's first, so both do the same job.
// The Cold variants (100,000 rows) start each listing with nothing cached:
// the file's pages dropped from the system's cache (posix_fadvise) and a
// new connection (Kyv's opened and not given back; the floor's its own).
//
// The ratios are printed at the end with the machine's load (of the medians
// too when the run repeats).
//
// Run: taskset -c 6,7 build/bench/bench/memory_search_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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
constexpr const char* kKinds[] = {"NoText", "Common", "Rare", "Absent", "Prefix"};
constexpr int kPlainKinds = 5;  // then the corpus's questions

int kind_count() {
    return kPlainKinds + static_cast<int>(testing::corpus_questions().size());
}

std::string kind_name(int kind) {
    if (kind < kPlainKinds) return kKinds[kind];
    return std::string(
        testing::corpus_questions()[static_cast<std::size_t>(kind - kPlainKinds)].name);
}

// The first word of rank `from` or later at least `bytes` long.
const std::string& long_word(std::size_t from, std::size_t bytes) {
    const auto words = testing::corpus_vocabulary();
    for (std::size_t rank = from; rank < words.size(); ++rank)
        if (words[rank].size() >= bytes) return words[rank];
    std::abort();
}

// The search text of kind `kind` (an index of kKinds); none for NoText.
std::optional<std::string> search_text(std::int64_t kind) {
    const auto words = testing::corpus_vocabulary();
    switch (kind) {
        case 1:
            return "What is the " + words[30] + " of " + words[31] + "?";
        case 2:
            return "What is the " + long_word(3000, 8) + " of " + long_word(4000, 8) + "?";
        case 3:
            return "What is the zither of quokka?";
        case 4:
            return "What is the " + words[3000] + " of " + words[4000] + "?";
        case 0:
            return std::nullopt;
        default:
            return testing::corpus_questions()[static_cast<std::size_t>(kind - kPlainKinds)].text;
    }
}

struct Corpus {
    bench::SchemaFixture base;
    sqlite3* raw = nullptr;
    std::int64_t now = util::now_ms();
    ~Corpus() { sqlite3_close(raw); }
};

Corpus& corpus(std::int64_t size) {
    static std::map<std::int64_t, std::unique_ptr<Corpus>> built;
    auto& slot = built[size];
    if (slot) return *slot;
    slot = std::make_unique<Corpus>();
    testing::seed_corpus_memories(slot->base.conn, "kyv", size, slot->now);
    bench::must(memory::refresh_word_index(slot->base.conn));
    bench::must(slot->base.conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (sqlite3_open_v2(slot->base.db.path().c_str(), &slot->raw, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        std::abort();
    return *slot;
}

MemoryQuery query_of(std::int64_t kind) {
    auto query = MemoryQuery::for_agent("kyv");
    query.text = search_text(kind);
    query.limit = kLimit;
    return query;
}

// Drops the file's pages from the system's cache.
void evict(const std::filesystem::path& path) {
    for (const std::string& file : {path.native(), path.native() + "-wal"}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void BM_CorpusList(benchmark::State& state) {
    Corpus& c = corpus(state.range(1));
    const MemoryQuery query = query_of(state.range(0));
    for (auto _ : state) {
        auto rows = memory::list(c.base.conn, query, c.now);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
}

void BM_CorpusListCold(benchmark::State& state) {
    Corpus& c = corpus(state.range(1));
    const MemoryQuery query = query_of(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        evict(c.base.db.path());
        state.ResumeTiming();
        auto conn = db::Connection::open(c.base.db.path());
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            break;
        }
        (void)conn->raw();  // closed at the end, not kept warm
        auto rows = memory::list(*conn, query, c.now);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
    }
}

void BM_CorpusFloor(benchmark::State& state) {
    Corpus& c = corpus(state.range(1));
    const MemoryQuery query = query_of(state.range(0));
    const std::string* text = query.text ? &*query.text : nullptr;
    std::vector<std::string> kyv_ids;
    for (const Memory& m : bench::must(memory::list(c.base.conn, query, c.now)))
        kyv_ids.push_back(m.id);
    bool ok = false;
    if (bench::floor_listing(c.raw, "kyv", text, kLimit, c.now, ok) != kyv_ids || !ok) {
        state.SkipWithError("the floor chose other memories than the listing");
        return;
    }
    for (auto _ : state) {
        auto ids = bench::floor_listing(c.raw, "kyv", text, kLimit, c.now, ok);
        if (!ok) state.SkipWithError("the floor failed");
        benchmark::DoNotOptimize(ids);
    }
}

void BM_ListingScan(benchmark::State& state) {
    Corpus& c = corpus(state.range(0));
    for (auto _ : state) {
        if (bench::listing_scan(c.raw, "kyv") <= 0) state.SkipWithError("the scan failed");
    }
}

void BM_ListingScanCold(benchmark::State& state) {
    Corpus& c = corpus(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        evict(c.base.db.path());
        state.ResumeTiming();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(c.base.db.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
                SQLITE_OK ||
            bench::listing_scan(db, "kyv") <= 0)
            state.SkipWithError("the scan failed");
        sqlite3_close(db);
    }
}

const std::vector<std::int64_t> kSizes = {10'000, 100'000, 500'000};
const std::vector<std::int64_t> kAllKinds = {0, 1, 2, 3, 4, 5, 6, 7, 8};

BENCHMARK(BM_ListingScan)->ArgsProduct({kSizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusList)->ArgsProduct({kAllKinds, kSizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusFloor)->ArgsProduct({kAllKinds, kSizes})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingScanCold)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusListCold)->ArgsProduct({kAllKinds, {100'000}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter::Pairs pairs;
    if (static_cast<std::size_t>(kind_count()) != kAllKinds.size()) std::abort();
    for (const char* size : {"10000", "100000", "500000"}) {
        for (int kind = 0; kind < kind_count(); ++kind) {
            const std::string list = fmt::format("BM_CorpusList/{}/{}", kind, size);
            pairs.push_back({list, fmt::format("BM_ListingScan/{}", size)});
            pairs.push_back({list, fmt::format("BM_CorpusFloor/{}/{}", kind, size)});
        }
    }
    for (int kind = 0; kind < kind_count(); ++kind)
        pairs.push_back(
            {fmt::format("BM_CorpusListCold/{}/100000", kind), "BM_ListingScanCold/100000"});
    for (int kind = 0; kind < kind_count(); ++kind)
        std::printf("kind %d %s: %s\n", kind, kind_name(kind).c_str(),
                    search_text(kind).value_or("(no text)").c_str());
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
