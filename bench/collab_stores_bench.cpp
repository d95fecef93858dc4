// The message queue and the relationship list, each against a baseline
// measured in the same run.
//
// Messages: 20,000 messages among 100 agents in 20 teams (one in five
// addressed to a team, states mixed: QUEUED, DELIVERED, ACKNOWLEDGED,
// EXPIRED). messaging::pending_count and messaging::next_for of one agent
// are compared with a bare "SELECT COUNT(*) ... WHERE recipient = ?1": their
// cost over it is the visibility rule (team membership, active agent), the
// state filter and, for the list, reading and ordering the rows.
//
// Relationships: 50 agents, 50,000 messages and 5,000 tasks between them.
// relationships::all is compared with its first statement alone, the GROUP
// BY over every message: the rest is the three grouped statements of the
// other counts and the ordering.
//
// The query plans of the statements are printed once before the runs.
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
#include "collab/messaging.hpp"
#include "collab/relationships.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "db/connection.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;
using namespace kyv::agents;
using namespace kyv::collab;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kAgent = "agent0";
constexpr std::string_view kBareCount = "SELECT COUNT(*) FROM agent_messages WHERE recipient = ?1";

using bench::Fixture;
using bench::must;

// A database with `agents` agents "agent0", "agent1", ... and `teams` teams
// "team0", ... of which every agent joins two.
std::unique_ptr<Fixture> agents_and_teams(int agents, int teams) {
    auto f = std::make_unique<Fixture>();
    must(f->conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"));
    bench::make_schema(f->conn, f->db.path());
    for (int t = 0; t < teams; ++t) {
        const std::string id = fmt::format("team{}", t);
        must(teams::create(f->conn, {.name = id, .description = "", .team_id = id}));
    }
    for (int a = 0; a < agents; ++a) {
        Agent record = store::new_record(fmt::format("Agent {}", a), "worker");
        record.id = fmt::format("agent{}", a);
        must(store::insert(f->conn, record));
        for (int k : {1, 7})
            must(teams::add_member(f->conn, fmt::format("team{}", a * k % teams), record.id, ""));
    }
    return f;
}

// Sends `count` messages between random agents (a fifth to a team), created
// over the hour before kNow, and gives them mixed states.
void send_messages(db::Connection& conn, int count, int agents, int teams, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::int64_t now = kNow;
    const util::Clock clock = [&] { return now; };
    constexpr MessageKind kinds[] = {MessageKind::Request, MessageKind::Answer, MessageKind::Status,
                                     MessageKind::Disagreement};
    must(conn.exec_batch("BEGIN"));
    for (int i = 0; i < count; ++i) {
        const bool to_team = rng() % 5 == 0;
        const std::string to =
            to_team ? fmt::format("team{}", rng() % teams) : fmt::format("agent{}", rng() % agents);
        OutgoingMessage m =
            OutgoingMessage::make(fmt::format("agent{}", rng() % agents), to, kinds[rng() % 4],
                                  "a message of some ordinary length, for realism");
        m.priority = static_cast<Priority>(rng() % 4);
        m.thread_id = fmt::format("thread{}", rng() % (count / 4));
        now = kNow - static_cast<std::int64_t>(rng() % 3'600'000);
        must(messaging::send(conn, m, to_team, clock));
    }
    must(conn.exec_batch(
        "UPDATE agent_messages SET state = CASE seq % 4 WHEN 0 THEN 'QUEUED' "
        "WHEN 1 THEN 'DELIVERED' WHEN 2 THEN 'ACKNOWLEDGED' ELSE 'EXPIRED' END; COMMIT"));
}

Fixture& messages() {
    static const std::unique_ptr<Fixture> built = [] {
        auto f = agents_and_teams(100, 20);
        send_messages(f->conn, 20'000, 100, 20, 42);
        return f;
    }();
    return *built;
}

Fixture& relationships_db() {
    static const std::unique_ptr<Fixture> built = [] {
        auto f = agents_and_teams(50, 10);
        send_messages(f->conn, 50'000, 50, 10, 7);
        std::mt19937_64 rng(9);
        const util::Clock clock = [] { return kNow; };
        // Each creation is a transaction of its own.
        for (int i = 0; i < 5'000; ++i) {
            NewTask task = NewTask::make(fmt::format("agent{}", rng() % 50), "work");
            if (rng() % 4 != 0) task.for_agent(fmt::format("agent{}", rng() % 50));
            must(tasks::create(f->conn, task, clock));
        }
        must(f->conn.exec_batch(
            "UPDATE agent_tasks SET assignee = 'agent' || (seq * 7 % 50), "
            "state = CASE seq % 3 WHEN 0 THEN 'DONE' WHEN 1 THEN 'FAILED' ELSE 'PENDING' END"));
        return f;
    }();
    return *built;
}

// The plan of `sql` with `params` bound.
void print_plan(db::Connection& conn, std::string_view title, const std::string& sql,
                db::Params params) {
    std::printf("EXPLAIN QUERY PLAN of %.*s:\n", static_cast<int>(title.size()), title.data());
    const auto lines =
        must(conn.query_all("EXPLAIN QUERY PLAN " + sql, params, [](const db::Row& r) {
            return fmt::format("{:>4} {:>4} {}", r.int64(0), r.int64(1), r.text(3));
        }));
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::printf("\n");
}

// The text of the statement prepared on `conn` that contains `marker`.
std::string prepared_with(db::Connection& conn, std::string_view marker) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn.raw(), s)) {
        const std::string text = sqlite3_sql(s);
        if (text.find(marker) != std::string::npos) return text;
    }
    std::fprintf(stderr, "no prepared statement holds %.*s\n", static_cast<int>(marker.size()),
                 marker.data());
    std::abort();
}

void print_plans() {
    // A side connection: raw() keeps a connection out of the warm cache.
    auto conn = must(db::Connection::open(messages().db.path()));
    must(messaging::next_for(conn, kAgent));
    must(messaging::pending_count(conn, kAgent));
    print_plan(conn, "next_for", prepared_with(conn, "ORDER BY (priority_rank"), {kAgent, kNow});
    print_plan(conn, "pending_count",
               prepared_with(conn, "SELECT COUNT(*) FROM agent_messages WHERE "), {kAgent});
    auto other = must(db::Connection::open(relationships_db().db.path()));
    print_plan(other, "the first GROUP BY", std::string(relationships::kMessagePairs), {});
}

void BM_BareRecipientCount(benchmark::State& state) {
    auto& conn = messages().conn;
    for (auto _ : state) {
        auto n =
            must(conn.query_one(kBareCount, {kAgent}, [](const db::Row& r) { return r.int64(0); }));
        benchmark::DoNotOptimize(n);
    }
}

void BM_PendingCount(benchmark::State& state) {
    auto& conn = messages().conn;
    std::int64_t n = 0;
    for (auto _ : state) {
        n = must(messaging::pending_count(conn, kAgent));
        benchmark::DoNotOptimize(n);
    }
    state.counters["pending"] = static_cast<double>(n);
}

void BM_NextFor(benchmark::State& state) {
    auto& conn = messages().conn;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = must(messaging::next_for(conn, kAgent));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_MessagePairsGroupBy(benchmark::State& state) {
    auto& conn = relationships_db().conn;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto stmt = must(conn.prepare_cached(relationships::kMessagePairs));
        rows = 0;
        while (must(stmt.step())) {
            const db::Row row = stmt.row();
            benchmark::DoNotOptimize(row.text(0));
            ++rows;
        }
    }
    state.counters["pairs"] = static_cast<double>(rows);
}

void BM_RelationshipsAll(benchmark::State& state) {
    auto& conn = relationships_db().conn;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto list = must(relationships::all(conn));
        rows = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["pairs"] = static_cast<double>(rows);
}

BENCHMARK(BM_BareRecipientCount)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PendingCount)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NextFor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MessagePairsGroupBy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelationshipsAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    print_plans();
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_PendingCount/real_time", "BM_BareRecipientCount/real_time"},
        {"BM_NextFor/real_time", "BM_BareRecipientCount/real_time"},
        {"BM_RelationshipsAll/real_time", "BM_MessagePairsGroupBy/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
