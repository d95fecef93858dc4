// Creating and migrating a new kyv.db, against baselines measured in the
// same run:
//   KyvMigrateFresh         Connection::open + migrations::run (a new file:
//                           every migration's schema in one transaction, as
//                           at first start)
//   Sqlite3CliOneTransaction the sqlite3 command-line tool executing the same
//                           statements in one transaction (process start
//                           included, as a tool user would run it): every
//                           table, index, word index and trigger a new file
//                           gets, its migration records and version
//   InProcessOneTransaction the same one-transaction script through one
//                           sqlite3_exec in this process (no process start)
// At the end the ratios of KyvMigrateFresh to each baseline are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "fixtures/temp_dir.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace kyv;

// Every statement the migrations run on a new file, in one transaction.
std::string one_transaction_script() {
    std::string sql = "BEGIN;\n";
    const auto add_columns = [&](std::span<const db::schema::LateColumn> columns) {
        for (const auto& c : columns) {
            sql +=
                fmt::format("ALTER TABLE {} ADD COLUMN {} {};\n", c.table, c.column, c.declaration);
        }
    };
    for (auto batch :
         {db::schema::kCoreTables, db::schema::kAgentsTables, db::schema::kPerceptionTables,
          db::schema::kVisualObservationTable, db::schema::kVisionActivityTable}) {
        sql += batch;
    }
    for (auto batch : db::schema::kPhonePathBatches) sql += batch;
    add_columns(db::schema::kAgentsLateColumns);
    sql += fmt::format("{};\n", db::schema::kStateSinceBackfill);
    sql += db::schema::kTaskSchedulesTable;
    add_columns(db::schema::kScheduleTaskColumns);
    sql += db::schema::kTaskScheduleIndex;
    for (auto batch : {db::schema::kAgentIdentityTable, db::schema::kAppSettingsTable,
                       db::schema::kNotificationsTable, db::schema::kOfficeLayoutTables,
                       db::schema::kMemoryRankIndex, db::schema::kMemoryDamageIndex,
                       db::schema::kMemoryWordIndex, db::schema::kSchemaMigrationsTable}) {
        sql += batch;
    }
    for (const auto& m : db::migrations::kMigrations) {
        sql += fmt::format(
            "INSERT OR REPLACE INTO schema_migrations (id, name, applied_at) VALUES ({}, '{}', "
            "0);\n",
            m.id, m.name);
    }
    sql += fmt::format("PRAGMA user_version = {};\nCOMMIT;\n", db::migrations::kLatestVersion);
    return sql;
}

struct Workspace {
    kyv::testing::TempDir dir;
    std::filesystem::path db = dir / "kyv.db";
    std::filesystem::path script = dir / "migrate.sql";

    Workspace() { kyv::testing::write_file(script, one_transaction_script()); }

    void remove_db() const {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            std::remove((db.string() + suffix).c_str());
    }
};

void KyvMigrateFresh(benchmark::State& state) {
    Workspace ws;
    for (auto _ : state) {
        state.PauseTiming();
        ws.remove_db();
        state.ResumeTiming();
        auto conn = db::Connection::open(ws.db);
        if (!conn || !db::migrations::run(*conn, ws.db)) state.SkipWithError("migration failed");
    }
}

void Sqlite3CliOneTransaction(benchmark::State& state) {
    Workspace ws;
    const std::string db_arg = ws.db.string();
    const std::string read_arg = ".read " + ws.script.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"),
                    const_cast<char*>(db_arg.c_str()), const_cast<char*>(read_arg.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (auto _ : state) {
        state.PauseTiming();
        ws.remove_db();
        state.ResumeTiming();
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

void InProcessOneTransaction(benchmark::State& state) {
    Workspace ws;
    const std::string script = one_transaction_script();
    for (auto _ : state) {
        state.PauseTiming();
        ws.remove_db();
        state.ResumeTiming();
        auto conn = db::Connection::open(ws.db);
        if (!conn || !conn->exec_batch(script)) state.SkipWithError("script failed");
    }
}

// The objects a new file holds, one "type name" a line, in order.
std::string objects_of(const std::filesystem::path& path) {
    auto conn = db::Connection::open(path);
    if (!conn) return conn.error();
    auto names = conn->query_all("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1",
                                 [](const db::Row& row) { return row.text(0) + "\n"; });
    if (!names) return names.error();
    std::string all;
    for (const std::string& name : *names) all += name;
    return all;
}

// True when the script makes every object a migrated new file holds, and no other.
bool script_makes_kyvs_schema() {
    Workspace ws;
    {
        auto conn = db::Connection::open(ws.db);
        if (!conn || !db::migrations::run(*conn, ws.db)) {
            std::fprintf(stderr, "setup failed: the migration of a new file\n");
            return false;
        }
    }
    const std::string kyv = objects_of(ws.db);
    ws.remove_db();
    {
        auto conn = db::Connection::open(ws.db);
        if (!conn || !conn->exec_batch(one_transaction_script())) {
            std::fprintf(stderr, "setup failed: the one-transaction script\n");
            return false;
        }
    }
    const std::string script = objects_of(ws.db);
    if (kyv == script) return true;
    std::fprintf(stderr, "the baseline's schema is not Kyv's:\n--- Kyv\n%s--- script\n%s",
                 kyv.c_str(), script.c_str());
    return false;
}

BENCHMARK(KyvMigrateFresh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(Sqlite3CliOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(InProcessOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!script_makes_kyvs_schema()) return 1;
    // KyvMigrateFresh against each baseline.
    const std::string options = "/min_time:2.000/real_time";
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"KyvMigrateFresh" + options, "Sqlite3CliOneTransaction" + options},
        {"KyvMigrateFresh" + options, "InProcessOneTransaction" + options}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
