// The task queue of one agent (tasks::next_ready) over 10,000 PENDING tasks,
// 2,000 of them with dependencies, directed at 200 agents and restricted to
// 50 teams in a spread. The baseline, measured in the same run, is a bare
// SELECT of the same columns of every PENDING row, each row read and dropped:
// the queue's cost over it is visibility, readiness and ordering. The query
// plan of the queue's statement is printed once before the runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "agents/store.hpp"
#include "bench_db.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "db/connection.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;
using namespace kyv::collab;

constexpr int kAgents = 200;
constexpr int kTeams = 50;
constexpr int kDone = 500;
constexpr int kPending = 10'000;
// Has to divide kPending evenly, because the fixture gives dependencies to each task whose number
// is a multiple of kPending / kWithDeps: 10,000 / 2,000 = 5, so p0, p5, ... p9995.
constexpr int kWithDeps = 2'000;
// Must name an agent the fixture makes; its ids run from agent0 to agent199.
constexpr std::string_view kAgent = "agent0";

using bench::Fixture;
using bench::must;

// Built on the first call and then shared, so both benchmarks read the same rows through the same
// connection. The generator has a fixed seed and is used with plain remainders, so each run gets
// the same data.
Fixture& fixture() {
    static const std::unique_ptr<Fixture> built = [] {
        auto f = std::make_unique<Fixture>();
        auto& conn = f->conn;
        // With synchronous off, the many small commits of the setup do not wait for the disk.
        must(conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"));
        bench::make_schema(conn, f->db.path());
        std::mt19937_64 rng(42);
        for (int t = 0; t < kTeams; ++t) {
            const std::string id = fmt::format("team{}", t);
            must(teams::create(conn, {.name = id, .description = "", .team_id = id}));
        }
        for (int a = 0; a < kAgents; ++a) {
            Agent record = store::new_record(fmt::format("Agent {}", a), "worker");
            record.id = fmt::format("agent{}", a);
            must(store::insert(conn, record));
            // Agent 1 joins teams 1, 7 and 13. For multiples of 25 the three products fall on one
            // team, so agent0 belongs to team0 alone.
            for (int k : {1, 7, 13})
                must(teams::add_member(conn, fmt::format("team{}", a * k % kTeams), record.id, ""));
        }
        std::int64_t now = 1'700'000'000'000;
        // Captures `now` by reference: assigning `now` before a create changes the time that
        // create sees.
        const util::Clock clock = [&] { return now; };
        for (int d = 0; d < kDone; ++d) {
            NewTask task = NewTask::make("operator", "finished work");
            task.task_id = fmt::format("d{}", d);
            must(tasks::create(conn, task, clock));
        }
        // There is no WHERE clause, so this must run before the pending tasks are added, or they
        // would become DONE too.
        must(conn.exec_batch("UPDATE agent_tasks SET state = 'DONE', completed_at = 1"));
        const Priority priorities[] = {Priority::Low, Priority::Normal, Priority::High,
                                       Priority::Urgent};
        for (int p = 0; p < kPending; ++p) {
            NewTask task = NewTask::make("operator", fmt::format("pending work {}", p));
            task.task_id = fmt::format("p{}", p);
            task.description = "something to do, described at some length for realism";
            task.priority = priorities[rng() % 4];
            // The agent and the team are drawn independently, so about a quarter of the tasks have
            // both and a quarter have neither.
            if (rng() % 2) task.for_agent(fmt::format("agent{}", rng() % kAgents));
            if (rng() % 2) task.for_team(fmt::format("team{}", rng() % kTeams));
            if (p % (kPending / kWithDeps) == 0) {
                for (std::uint64_t n = 1 + rng() % 3; n > 0; --n) {
                    // p0 has no earlier pending task to depend on, and the test also keeps `rng()
                    // % p` from dividing by zero.
                    const bool on_done = p == 0 || rng() % 2;
                    // A pending dependency always has a lower number than its task, so it already
                    // exists and no cycle can form.
                    task.depends_on.push_back(on_done ? fmt::format("d{}", rng() % kDone)
                                                      : fmt::format("p{}", rng() % p));
                }
            }
            // Spreads the times over the hour before the base time, out of step with the order of
            // insertion.
            now = 1'700'000'000'000 - static_cast<std::int64_t>(rng() % 3'600'000);
            must(tasks::create(conn, task, clock));
        }
        return f;
    }();
    return *built;
}

// The plan of the statement tasks::next_ready prepared on `conn`.
void print_queue_plan(db::Connection& conn) {
    // Run for its side effect: it leaves the queue's statement on the connection, where the walk
    // below finds it.
    must(tasks::next_ready(conn, kAgent));
    std::string sql;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn.raw(), s)) {
        const std::string text = sqlite3_sql(s);
        // The statement is recognised by this piece of its text; if the ORDER BY in the queue's
        // query changes, `sql` stays empty and there is no plan to explain.
        if (text.find("ORDER BY (t.priority_rank") != std::string::npos) sql = text;
    }
    std::printf("EXPLAIN QUERY PLAN of the queue:\n%s\n", sql.c_str());
    // The plan does not depend on the values bound, but every parameter needs one.
    const auto lines = must(conn.query_all(
        "EXPLAIN QUERY PLAN " + sql, {kAgent, std::int64_t{0}}, [](const db::Row& r) {
            // Column 2 of SQLite's plan output is unused; 0, 1 and 3 are the step, its parent and
            // the description.
            return fmt::format("{:>4} {:>4} {}", r.int64(0), r.int64(1), r.text(3));
        }));
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::printf("\n");
}

void BM_BarePendingSelect(benchmark::State& state) {
    auto& conn = fixture().conn;
    const std::string sql =
        fmt::format("SELECT {} FROM agent_tasks t WHERE t.state = 'PENDING'", tasks::kColumns);
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto stmt = must(conn.prepare_cached(sql));
        // Reset on each pass, so the counter shows the rows of one pass and not a running total.
        rows = 0;
        while (must(stmt.step())) {
            auto task = tasks::read_row(stmt.row());
            benchmark::DoNotOptimize(task);
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_NextReady(benchmark::State& state) {
    auto& conn = fixture().conn;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto queue = tasks::next_ready(conn, kAgent);
        if (!queue) state.SkipWithError(queue.error().c_str());
        // SkipWithError does not leave the loop body, so a failed result must still be tested
        // before its size is read.
        rows = queue ? queue->size() : 0;
        benchmark::DoNotOptimize(queue);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// UseRealTime adds the "/real_time" suffix that the names paired in main rely on.
BENCHMARK(BM_BarePendingSelect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NextReady)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Also builds the fixture here, before any benchmark is timed.
    print_queue_plan(fixture().conn);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_NextReady/real_time", "BM_BarePendingSelect/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
