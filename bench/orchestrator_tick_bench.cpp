// One orchestration pass (orchestrator::tick) over 50 and over 500 agents,
// each with 10 PENDING tasks directed at it: every agent decides, starts one
// task and has its status written. Before each timed pass the tasks and
// statuses are put back, so every pass does the same work. The floor,
// measured in the same run, is the active-agent listing that agents_list
// reads (store::list) over the same agents. A pass that grows linearly with
// the agents shows a ratio near 10 between the two sizes. Each pass is checked
// to leave every agent working (outside the timing). Every claim and status
// is its own commit on connections opened by the house convention
// (synchronous FULL), so the wall time holds one sync per write; the CPU
// column is the pass's own work.
//
// Run: build/bench/bench/orchestrator_tick_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "agents/orchestrator.hpp"
#include "agents/store.hpp"
#include "agents/tasks.hpp"
#include "bench_db.hpp"
#include "db/connection.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;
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
    must(store::ensure_schema(conn));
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
               return step.state.kind == AgentState::Kind::WORK;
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

void BM_ListAgents(benchmark::State& state) {
    Office& o = office(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto listed = store::list(o.base.conn);
        if (!listed) state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}

BENCHMARK(BM_Tick)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAgents)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_Tick/500/real_time", "BM_Tick/50/real_time"},
        {"BM_ListAgents/500/real_time", "BM_ListAgents/50/real_time"},
        {"BM_Tick/50/real_time", "BM_ListAgents/50/real_time"},
        {"BM_Tick/500/real_time", "BM_ListAgents/500/real_time"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
