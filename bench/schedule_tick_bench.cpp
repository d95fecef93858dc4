// The scheduler's tick.
//
// BM_CatchUpTick: 200 DAILY reminders under ALL, each 64 occurrences behind:
// one tick makes and delivers 12,800 tasks (a deliverer that answers
// Delivered at once, so the inbox is not measured) and advances 200
// schedules. Its baseline, in the same run, is the same number of bare
// statements on a raw connection: 12,800 INSERT OR IGNORE of a task row,
// 25,600 UPDATEs (claim and completion) and 200 UPDATEs of a schedule, each
// committing by itself as the tick's do.
//
// BM_IdlePass: a thread pass over 10,000 schedules, none due: opening both
// connections with their schema checks, the due query and the pending query.
// The counter period_fraction is its time as a fraction of the 15 s period.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "ratio_reporter.hpp"
#include "schedule/engine.hpp"
#include "schedule/store.hpp"

namespace {

using namespace kyv;
using namespace kyv::schedule;
using bench::must;

constexpr int kSchedules = 200;
constexpr int kBehind = 64;
constexpr int kIdleSchedules = 10'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'773'392'400'000;  // 2026-03-13 09:00 UTC
constexpr std::int64_t kFirst = kNow - (kBehind - 1) * kDay;

struct Instant final : Deliverer, WorkflowLauncher {
    DeliveryOutcome deliver(const DeliveryRequest&) override { return Delivered{"bench", "ok"}; }
    DeliveryOutcome launch(std::string_view, std::string_view) override {
        return Delivered{"bench", "ok"};
    }
};

std::vector<std::string> add_schedules(db::Connection& conn, int count, std::int64_t first) {
    std::vector<std::string> ids;
    must(conn.exec_batch("BEGIN"));
    for (int i = 0; i < count; ++i) {
        auto draft = store::set_rule(store::new_draft("operator", fmt::format("r{}", i), "UTC"),
                                     "DAILY", "", "09:00");
        draft.catch_up = "ALL";
        draft.first_fire_at = first;
        ids.push_back(must(store::insert(conn, draft, calendar::Calendar("UTC"), 0)).schedule_id);
    }
    must(conn.exec_batch("COMMIT"));
    return ids;
}

void BM_CatchUpTick(benchmark::State& state) {
    bench::Fixture f;
    must(f.conn.exec_batch("PRAGMA journal_mode=WAL"));
    must(engine::open_connection(f.db.path()));
    add_schedules(f.conn, kSchedules, kFirst);
    Instant instant;
    for (auto _ : state) {
        state.PauseTiming();
        must(f.conn.execute("DELETE FROM agent_tasks"));
        must(f.conn.execute("UPDATE task_schedules SET next_fire_at = ?1", {kFirst}));
        ScheduleEngine e{calendar::Calendar("UTC"), instant, instant,
                         must(engine::open_connection(f.db.path())),
                         must(engine::open_connection(f.db.path()))};
        state.ResumeTiming();
        const auto summary = must(engine::tick(e, kNow));
        if (summary.delivered != kSchedules * kBehind)
            state.SkipWithError("not every task delivered");
    }
}

void BM_BareStatements(benchmark::State& state) {
    bench::Fixture f;
    must(f.conn.exec_batch("PRAGMA journal_mode=WAL"));
    must(engine::open_connection(f.db.path()));
    const auto ids = add_schedules(f.conn, kSchedules, kFirst);
    for (auto _ : state) {
        state.PauseTiming();
        must(f.conn.execute("DELETE FROM agent_tasks"));
        state.ResumeTiming();
        for (int s = 0; s < kSchedules; ++s) {
            for (int k = 0; k < kBehind; ++k) {
                const std::string id = fmt::format("t{}-{}", s, k);
                must(f.conn.execute(
                    "INSERT OR IGNORE INTO agent_tasks (task_id, title, description, creator, "
                    "state, priority, created_at) VALUES (?1, 'r', '', 'operator', 'PENDING', "
                    "'NORMAL', 0)",
                    {id}));
                must(
                    f.conn.execute("UPDATE agent_tasks SET state = 'IN_PROGRESS', attempts = "
                                   "attempts + 1 WHERE task_id = ?1 AND state = 'PENDING'",
                                   {id}));
                must(f.conn.execute("UPDATE agent_tasks SET state = 'DONE' WHERE task_id = ?1",
                                    {id}));
            }
            must(f.conn.execute("UPDATE task_schedules SET updated_at = ?2 WHERE schedule_id = ?1",
                                {ids[static_cast<std::size_t>(s)], kNow}));
        }
    }
}

void BM_IdlePass(benchmark::State& state) {
    bench::Fixture f;
    must(f.conn.exec_batch("PRAGMA journal_mode=WAL"));
    must(engine::open_connection(f.db.path()));
    add_schedules(f.conn, kIdleSchedules, kNow + kDay);
    Instant instant;
    for (auto _ : state) {
        ScheduleEngine e{calendar::Calendar("UTC"), instant, instant,
                         must(engine::open_connection(f.db.path())),
                         must(engine::open_connection(f.db.path()))};
        const auto summary = must(engine::tick(e, kNow));
        benchmark::DoNotOptimize(summary);
    }
    state.counters["period_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) *
                               std::chrono::duration<double>(kTickPeriod).count(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CatchUpTick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareStatements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_CatchUpTick/real_time", "BM_BareStatements/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
