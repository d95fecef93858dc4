// One orchestration pass (orchestrator::tick) over 50 and over 500 agents,
// each with 10 PENDING tasks directed at it: every agent decides, starts one
// task and has its status written. Before each timed pass the tasks and
// statuses are put back, so every pass does the same work. A pass that grows
// linearly with the agents shows a ratio near 10 between the two sizes. Each
// pass is checked to leave every agent working (outside the timing). Every
// claim and status is its own commit on connections opened by the house
// convention (synchronous FULL), so the wall time holds one sync per write;
// the CPU column is the pass's own work.
//
// The floor, measured in the same run on the same file, is what a plain C
// program over SQLite's C API does for the same pass: list the active
// agents; for each, pick its first PENDING task and claim it with a guarded
// UPDATE (one commit), then write its status (one commit), on a connection
// with synchronous FULL like Kyv's. The active-agent listing that agents_list
// reads (store::list) is measured too, as it always was.
//
// Run: build/bench/bench/orchestrator_tick_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "agents/store.hpp"
#include "bench_db.hpp"
#include "collab/orchestrator.hpp"
#include "collab/tasks.hpp"
#include "db/connection.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;
using namespace kyv::collab;
using bench::must;

constexpr int kTasksPerAgent = 10;

struct Office {
    bench::Fixture base;
    AgentStores stores{base.db.connect(), base.db.connect(), base.db.connect()};
};

Office& office(int agents) {
    static std::map<int, std::unique_ptr<Office>> built;
    auto& slot = built[agents];
    if (slot) return *slot;
    slot = std::make_unique<Office>();
    auto& conn = slot->base.conn;
    must(conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"));
    bench::make_schema(conn, slot->base.db.path());
    for (int a = 0; a < agents; ++a) {
        Agent record = store::new_record(fmt::format("Agent {}", a), "worker");
        record.id = fmt::format("agent{}", a);
        must(store::insert(conn, record));
        for (int t = 0; t < kTasksPerAgent; ++t) {
            NewTask task = NewTask::make("operator", fmt::format("work {} of agent {}", t, a));
            task.task_id = fmt::format("t{}-{}", a, t);
            task.for_agent(record.id);
            must(tasks::create(conn, task));
        }
    }
    return *slot;
}

void reset(Office& o) {
    must(o.base.conn.exec_batch(
        "UPDATE agent_tasks SET state = 'PENDING', assignee = NULL, attempts = 0, "
        "started_at = NULL; UPDATE agents SET status = 'IDLE'"));
}

// True when every agent of the pass started one of its tasks.
bool all_started(const std::vector<AgentStep>& steps, std::size_t agents) {
    return steps.size() == agents &&
           std::all_of(steps.begin(), steps.end(), [](const AgentStep& step) {
               return step.state.kind == AgentState::Kind::Work;
           });
}

void BM_Tick(benchmark::State& state) {
    const auto agents = static_cast<std::size_t>(state.range(0));
    Office& o = office(static_cast<int>(agents));
    for (auto _ : state) {
        state.PauseTiming();
        reset(o);
        state.ResumeTiming();
        auto steps = orchestrator::tick(o.stores);
        state.PauseTiming();
        if (!steps) {
            state.SkipWithError(steps.error().c_str());
            break;
        }
        if (!all_started(*steps, agents)) {
            state.SkipWithError("a pass left an agent without work");
            break;
        }
        state.ResumeTiming();
    }
}

// The floor's pass: the same claims and statuses, one commit each.
bool floor_tick(sqlite3* db) {
    sqlite3_stmt* agents = nullptr;
    sqlite3_stmt* pick = nullptr;
    sqlite3_stmt* claim = nullptr;
    sqlite3_stmt* status = nullptr;
    bool ok =
        sqlite3_prepare_v2(db, "SELECT agent_id FROM agents WHERE archived_at IS NULL", -1, &agents,
                           nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT task_id FROM agent_tasks WHERE assigned_to = ?1 AND state = "
                           "'PENDING' ORDER BY priority_rank DESC, seq LIMIT 1",
                           -1, &pick, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "UPDATE agent_tasks SET state = 'IN_PROGRESS', assignee = ?2, attempts "
                           "= attempts + 1, started_at = COALESCE(started_at, ?3) WHERE task_id "
                           "= ?1 AND state = 'PENDING'",
                           -1, &claim, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "UPDATE agents SET status = 'WORKING', updated_at = ?2, state_since = "
                           "CASE WHEN status = 'WORKING' THEN state_since ELSE ?2 END WHERE "
                           "agent_id = ?1",
                           -1, &status, nullptr) == SQLITE_OK;
    std::vector<std::string> ids;
    while (ok && sqlite3_step(agents) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(agents, 0)));
    const std::int64_t now = 1'700'000'000'000;
    for (const std::string& id : ids) {
        if (!ok) break;
        sqlite3_bind_text(pick, 1, id.c_str(), -1, SQLITE_STATIC);
        ok = sqlite3_step(pick) == SQLITE_ROW;
        if (!ok) break;
        const std::string task(reinterpret_cast<const char*>(sqlite3_column_text(pick, 0)));
        sqlite3_reset(pick);
        sqlite3_bind_text(claim, 1, task.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(claim, 2, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(claim, 3, now);
        ok = sqlite3_step(claim) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(claim);
        sqlite3_bind_text(status, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(status, 2, now);
        ok = ok && sqlite3_step(status) == SQLITE_DONE;
        sqlite3_reset(status);
    }
    for (sqlite3_stmt* s : {agents, pick, claim, status}) sqlite3_finalize(s);
    return ok;
}

void BM_TickFloor(benchmark::State& state) {
    Office& o = office(static_cast<int>(state.range(0)));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(o.base.db.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        reset(o);
        state.ResumeTiming();
        if (!floor_tick(db)) {
            state.SkipWithError("the floor's pass failed");
            break;
        }
    }
    sqlite3_close(db);
}

void BM_ListAgents(benchmark::State& state) {
    Office& o = office(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto listed = store::list(o.base.conn);
        if (!listed) state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}

BENCHMARK(BM_Tick)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickFloor)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAgents)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_Tick/500/real_time", "BM_Tick/50/real_time"},
        {"BM_ListAgents/500/real_time", "BM_ListAgents/50/real_time"},
        {"BM_Tick/50/real_time", "BM_TickFloor/50/real_time"},
        {"BM_Tick/500/real_time", "BM_TickFloor/500/real_time"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
