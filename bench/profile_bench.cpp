// agents_profile against agents_list, both as the front end calls them (the
// command body: opening the database with its schema ensured, then the
// reads), in databases with 100 and 1,000 relationship pairs.
//
// The dossier computes the relationship list over every pair of the database
// and keeps its agent's: its cost over the floor (the listing of agents) is
// its nine other reads and that list. Each database holds the pairs (one or
// two messages each, some with a task), the profiled agent "agent0" in about
// one pair in twenty, and a little of everything else the dossier shows:
// tasks it finished, messages it sent, memories.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>

#include "agents/assistant.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "bench_db.hpp"
#include "collab/commands/profile.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;
using namespace kyv::collab;
using bench::Fixture;
using bench::must;

// A database whose first `pairs` pairs of agents (agent0-agent1,
// agent0-agent2, ..., agent1-agent2, ... in the order of a triangle walk)
// exchanged messages.
std::unique_ptr<Fixture> with_pairs(int pairs) {
    auto f = std::make_unique<Fixture>();
    must(f->conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"));
    bench::make_schema(f->conn, f->db.path());
    int agents = 2;
    while (agents * (agents - 1) / 2 < pairs) ++agents;
    for (int a = 0; a < agents; ++a) {
        Agent record = store::new_record(fmt::format("Agent {}", a), "worker");
        record.id = fmt::format("agent{}", a);
        must(store::insert(f->conn, record));
    }
    std::mt19937_64 rng(31);
    // Each send and create commits on its own (they open their own
    // transactions); with synchronous=OFF that costs no sync.
    int made = 0;
    for (int gap = 1; gap < agents && made < pairs; ++gap) {
        for (int a = 0; a + gap < agents && made < pairs; ++a, ++made) {
            const std::string x = fmt::format("agent{}", a);
            const std::string y = fmt::format("agent{}", a + gap);
            must(messaging::send(
                f->conn, OutgoingMessage::make(x, y, MessageKind::Request, "a question"), false));
            if (rng() % 2 == 0) {
                must(messaging::send(
                    f->conn, OutgoingMessage::make(y, x, MessageKind::Answer, "an answer"), false));
            }
            if (rng() % 3 == 0) {
                NewTask task = NewTask::make(x, "work");
                task.assigned_to = y;
                must(tasks::create(f->conn, task));
            }
        }
    }
    for (int i = 0; i < 60; ++i) {
        NewTask task = NewTask::make("operator", fmt::format("task {}", i));
        task.assigned_to = "agent0";
        must(tasks::create(f->conn, task));
        NewMemory memory;
        memory.agent_id = "agent0";
        memory.content = fmt::format("memory {}", i);
        must(memory::insert(f->conn, std::move(memory)));
    }
    must(f->conn.exec_batch(
        "UPDATE agent_tasks SET state = 'DONE', assignee = assigned_to, completed_at = seq "
        "WHERE creator = 'operator'"));
    return f;
}

Fixture& database(int pairs) {
    static const std::unique_ptr<Fixture> hundred = with_pairs(100);
    static const std::unique_ptr<Fixture> thousand = with_pairs(1'000);
    return pairs == 100 ? *hundred : *thousand;
}

void BM_AgentsList(benchmark::State& state) {
    const std::filesystem::path path = database(static_cast<int>(state.range(0))).db.path();
    for (auto _ : state) {
        auto conn = must(agents::assistant::open_db(path));
        auto list = must(store::list(conn));
        benchmark::DoNotOptimize(list);
    }
}

void BM_AgentsProfile(benchmark::State& state) {
    const command::DbPath db{database(static_cast<int>(state.range(0))).db.path()};
    std::size_t pairs = 0;
    for (auto _ : state) {
        auto dossier = must(collab::commands::agents_profile(db, "agent0"));
        pairs = dossier->relationships.size();
        benchmark::DoNotOptimize(dossier);
    }
    state.counters["agent_pairs"] = static_cast<double>(pairs);
}

BENCHMARK(BM_AgentsList)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentsProfile)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_AgentsProfile/100/real_time", "BM_AgentsList/100/real_time"},
        {"BM_AgentsProfile/1000/real_time", "BM_AgentsList/1000/real_time"},
        {"BM_AgentsProfile/1000/real_time", "BM_AgentsProfile/100/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
