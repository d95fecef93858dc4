// A cold start of the real `kyv` binary on a fresh data folder, against its
// floor measured in the same run.
//
// BM_ColdStart: one cold start of Kyv and one of its floor in each
// iteration, in turns (which of the two goes first alternates), so that a
// change of the machine's load falls on both alike:
//   Kyv     from the spawn of `kyv` (only HOME and TMPDIR set, both a fresh
//           folder) to the first answered `boot_health` through the gateway:
//           the gateway file is polled every 100 us, then the command is
//           called;
//   floor   the same for start_floor (bench/start_floor.c, a C program):
//           exec, Kyv's whole schema (as sqlite_master holds it after a Kyv
//           start) created in one SQLite transaction in WAL mode, its
//           connection and journal kept as Kyv keeps them, and one HTTP
//           round trip on loopback.
// Counters: "kyv_ms" and "floor_ms", the median times of the iterations;
// "kyv_cpu_ms" and "floor_cpu_ms", the mean CPU time the program had used
// when the answer came (all its threads; the floor's up to its exit just
// after), which a loaded machine stretches far less than the time. The
// ratios of the two, in time and in CPU, are printed at the end. Goal: time
// at most 1.5.
//
// BM_StartToIdle/N: the CPU time Kyv uses (all its threads) from its exec
// until the work of its start is done (fixtures' wait_start_settled: the
// first answer, then no thread of the start's deferred work left), over the
// data folder of a home of its own. N = 0: an empty folder, a new one each
// time ("cpu_ms", the mean). N > 0: a folder holding N memories as Kyv
// keeps them (its schema, the assistant, every memory's words in the index,
// the file checkpointed), started once unmeasured but for its CPU
// ("first_cpu_ms": that start finds a file it has not seen), then once per
// iteration, each start stopped with SIGTERM before the next:
// "second_cpu_ms" and "third_cpu_ms", the starts of a file unchanged since
// Kyv's clean stop.
//
// BM_ImportIndexedUnderLoad/N: N memories written by another program (marked
// for indexing, as an import leaves them) in a folder Kyv has run in, and two
// busy loops on the benchmark's cores; "indexed_s" is the time from Kyv's
// exec until no memory is left marked (a read of its file every 250 ms), at
// most 150 s ("all_indexed" 0 when that ran out).
//
// BM_KyvStartSyncs and BM_FloorStartSyncs run each program under strace and
// count the calls that force data to disk (fsync, fdatasync, sync_file_range,
// msync, syncfs, sync): "syncs_answer" up to the first answer, "syncs_idle"
// once the start has settled (2 s later), "syncs_exit" over the whole run
// including a SIGTERM exit. The Kyv run also reports "rss_idle_mib" (VmRSS
// at the settled moment) and "hwm_idle_mib" (the peak so far, VmHWM).
//
// Run: flock /tmp/bench.lock taskset -c 6,7 build/bench/bench/cold_start_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/memory_words.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/build_paths.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "outside.hpp"
#include "ratio_reporter.hpp"
#include "shell/gateway.hpp"
#include "shell/gateway_client.hpp"
#include "util/clock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kyv::testing::TempDir;
namespace fs = std::filesystem;

constexpr auto kPoll = std::chrono::microseconds(100);
constexpr auto kGiveUp = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::seconds(2);

// Starts `argv` with only HOME and TMPDIR (= `home`) in its environment and
// its output in "{home}/out.txt".
pid_t spawn_in(const fs::path& home, std::vector<std::string> argv) {
    std::string home_var = "HOME=" + home.string();
    std::string tmp_var = "TMPDIR=" + home.string();
    std::vector<char*> envp{home_var.data(), tmp_var.data(), nullptr};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = (home / "out.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Polls until `path` exists and is not empty.
void await_file(const fs::path& path) {
    const auto deadline = Clock::now() + kGiveUp;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        if (Clock::now() > deadline) throw std::runtime_error("no " + path.string());
        std::this_thread::sleep_for(kPoll);
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

fs::path kyv_data_dir(const fs::path& home) {
    return home / ".local" / "share" / "com.vemar.kyv-agent";
}

// Waits for the gateway of the Kyv started in `home` and asks boot_health.
void first_answer_of_kyv(const fs::path& home) {
    const fs::path data = kyv_data_dir(home);
    await_file(data / "gateway.json");
    auto info = kyv::shell::read_gateway_file(data);
    if (!info) throw std::runtime_error(info.error());
    auto outcome = kyv::shell::call_command(*info, "boot_health", "{}");
    if (!outcome || !outcome->resolved) throw std::runtime_error("boot_health did not answer");
}

void first_answer_of_floor(const fs::path& folder) {
    await_file(folder / "port");
    std::ifstream in(folder / "port");
    unsigned port = 0;
    in >> port;
    kyv::shell::GatewayInfo info;
    info.port = static_cast<std::uint16_t>(port);
    info.token = std::string(64, '0');
    auto outcome = kyv::shell::call_command(info, "boot_health", "{}");
    if (!outcome || !outcome->resolved) throw std::runtime_error("the floor did not answer");
}

// The schema a Kyv start leaves, as statements in creation order, and its
// schema version: what the floor creates. A virtual table's shadow tables
// are made by its own statement, so theirs are left out.
const fs::path& schema_file() {
    static TempDir dir;
    static const fs::path file = [] {
        TempDir home;
        const pid_t pid = spawn_in(home.path(), {kyv::testing::kyv_binary()});
        first_answer_of_kyv(home.path());
        stop(pid);
        sqlite3* db = nullptr;
        const std::string path = (kyv_data_dir(home.path()) / "kyv.db").string();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot read Kyv's database");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT "
                           "LIKE 'sqlite_%' AND name NOT IN (SELECT name FROM "
                           "pragma_table_list WHERE type = 'shadow') ORDER BY rowid",
                           -1, &stmt, nullptr);
        std::string sql;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            sql += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";\n";
        sqlite3_finalize(stmt);
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            sql += "PRAGMA user_version = " + std::to_string(sqlite3_column_int(stmt, 0)) + ";\n";
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        const fs::path out = dir / "schema.sql";
        std::ofstream(out) << sql;
        return out;
    }();
    return file;
}

// The median of `values`.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_ColdStart(benchmark::State& state) {
    const std::string schema = schema_file().string();
    std::vector<double> kyv_ms, floor_ms;
    double kyv_cpu = 0, floor_cpu = 0;
    // One start of each; the seconds it took to its answer.
    const auto start_kyv = [&] {
        TempDir home;
        const auto began = Clock::now();
        const pid_t pid = spawn_in(home.path(), {kyv::testing::kyv_binary()});
        first_answer_of_kyv(home.path());
        const std::chrono::duration<double> took = Clock::now() - began;
        kyv_cpu += kyv::bench::process_cpu_seconds(pid);
        stop(pid);
        kyv_ms.push_back(took.count() * 1e3);
        return took.count();
    };
    const auto start_floor = [&] {
        TempDir home;
        const fs::path folder = home / "data";
        const auto began = Clock::now();
        const pid_t pid = spawn_in(home.path(), {KYV_START_FLOOR, folder.string(), schema});
        first_answer_of_floor(folder);
        const std::chrono::duration<double> took = Clock::now() - began;
        int status = 0;
        rusage used{};
        ::wait4(pid, &status, 0, &used);
        floor_cpu += static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e-6;
        floor_ms.push_back(took.count() * 1e3);
        return took.count();
    };
    bool kyv_first = true;
    for (auto _ : state) {
        double took = 0;
        if (kyv_first) {
            took = start_kyv();
            took += start_floor();
        } else {
            took = start_floor();
            took += start_kyv();
        }
        kyv_first = !kyv_first;
        state.SetIterationTime(took);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["kyv_ms"] = median(kyv_ms);
    state.counters["floor_ms"] = median(floor_ms);
    state.counters["kyv_cpu_ms"] = kyv_cpu / n * 1e3;
    state.counters["floor_cpu_ms"] = floor_cpu / n * 1e3;
}

// Sync calls in an strace log so far.
double syncs_in(const fs::path& log) {
    static const std::regex call(R"(^\d+ +(fsync|fdatasync|sync_file_range|msync|syncfs|sync)\()");
    std::ifstream in(log);
    double count = 0;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, call)) ++count;
    return count;
}

std::vector<std::string> under_strace(const fs::path& log, std::vector<std::string> argv) {
    std::vector<std::string> all{"/usr/bin/strace",
                                 "-f",
                                 "-qq",
                                 "-e",
                                 "trace=fsync,fdatasync,sync_file_range,msync,syncfs,sync",
                                 "-o",
                                 log.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

void BM_KyvStartSyncs(benchmark::State& state) {
    double answer = 0, idle = 0, exit = 0, rss = 0, hwm = 0;
    for (auto _ : state) {
        TempDir home;
        const fs::path log = home / "strace.txt";
        const pid_t tracer = spawn_in(home.path(), under_strace(log, {kyv::testing::kyv_binary()}));
        first_answer_of_kyv(home.path());
        answer += syncs_in(log);
        std::this_thread::sleep_for(kSettle);
        idle += syncs_in(log);
        auto info = kyv::shell::read_gateway_file(kyv_data_dir(home.path()));
        const auto kyv_pid = static_cast<pid_t>(info->pid);
        rss += kyv::bench::status_mib(kyv_pid, "VmRSS");
        hwm += kyv::bench::status_mib(kyv_pid, "VmHWM");
        ::kill(kyv_pid, SIGTERM);
        int status = 0;
        ::waitpid(tracer, &status, 0);
        exit += syncs_in(log);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["syncs_answer"] = answer / n;
    state.counters["syncs_idle"] = idle / n;
    state.counters["syncs_exit"] = exit / n;
    state.counters["rss_idle_mib"] = rss / n;
    state.counters["hwm_idle_mib"] = hwm / n;
}

void BM_FloorStartSyncs(benchmark::State& state) {
    const std::string schema = schema_file().string();
    double exit = 0;
    for (auto _ : state) {
        TempDir home;
        const fs::path log = home / "strace.txt";
        const fs::path folder = home / "data";
        const pid_t tracer =
            spawn_in(home.path(), under_strace(log, {KYV_START_FLOOR, folder.string(), schema}));
        first_answer_of_floor(folder);
        int status = 0;
        ::waitpid(tracer, &status, 0);
        exit += syncs_in(log);
    }
    state.counters["syncs_exit"] = exit / static_cast<double>(state.iterations());
}

// A home whose Kyv data folder holds `count` memories as Kyv keeps them, or
// with `indexed` false, every memory marked for indexing as rows another
// program wrote are; everything checkpointed into the file.
void populate_home(const fs::path& home, std::int64_t count, bool indexed) {
    const fs::path data = kyv_data_dir(home);
    fs::create_directories(data);
    const fs::path db_path = data / "kyv.db";
    auto conn = kyv::db::Connection::open(db_path);
    if (!conn || !kyv::db::migrations::bring_up_to_date(*conn, db_path) ||
        !kyv::agents::assistant::ensure_assistant(*conn))
        throw std::runtime_error("cannot make Kyv's schema");
    kyv::testing::seed_corpus_memories(*conn, "kyv", count, kyv::util::now_ms(), 7,
                                       kyv::testing::CorpusKind::Replies);
    if (indexed && !kyv::agents::memory::refresh_word_index(*conn))
        throw std::runtime_error("cannot index the memories");
    if (!conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"))
        throw std::runtime_error("cannot checkpoint");
    conn->close();
}

// One start of Kyv in `home`: the CPU seconds from its exec until its
// start's work is done; stopped with SIGTERM afterwards.
double start_to_idle(const fs::path& home) {
    kyv::testing::KyvProcess kyv(home);
    kyv.wait_start_settled();
    const double cpu = kyv::bench::process_cpu_seconds(kyv.pid());
    if (kyv.stop(SIGTERM).exit_code != 0) throw std::runtime_error("kyv did not stop cleanly");
    return cpu;
}

void BM_StartToIdle(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    if (count == 0) {
        double cpu = 0;
        for (auto _ : state) {
            TempDir home;
            cpu += start_to_idle(home.path());
        }
        state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
        return;
    }
    TempDir home;
    populate_home(home.path(), count, true);
    state.counters["first_cpu_ms"] = start_to_idle(home.path()) * 1e3;
    const char* names[] = {"second_cpu_ms", "third_cpu_ms"};
    std::size_t at = 0;
    for (auto _ : state) state.counters[names[at++ % 2]] = start_to_idle(home.path()) * 1e3;
}

// A busy loop on the cores this process may run on, until the object goes.
class BusyLoop {
  public:
    BusyLoop() {
        const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start a busy loop");
    }
    ~BusyLoop() { stop(pid_); }
    BusyLoop(const BusyLoop&) = delete;
    BusyLoop& operator=(const BusyLoop&) = delete;

  private:
    pid_t pid_ = -1;
};

// Memories still marked for indexing in the file at `db_path`; -1 when it
// cannot be read now.
std::int64_t marked_memories(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM agent_memory_unindexed", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

void BM_ImportIndexedUnderLoad(benchmark::State& state) {
    constexpr auto kLongest = std::chrono::seconds(150);
    double took = 0, all = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir home;
        // A start and a clean stop first: the folder is one Kyv ran in.
        start_to_idle(home.path());
        populate_home(home.path(), state.range(0), false);
        const fs::path db_path = kyv_data_dir(home.path()) / "kyv.db";
        BusyLoop one, two;
        state.ResumeTiming();
        const auto began = Clock::now();
        kyv::testing::KyvProcess kyv(home.path());
        bool done = false;
        while (!done && Clock::now() - began < kLongest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            done = marked_memories(db_path) == 0;
        }
        const std::chrono::duration<double> seconds = Clock::now() - began;
        took += seconds.count();
        all += done ? 1 : 0;
        state.PauseTiming();
        kyv.stop(SIGTERM);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["indexed_s"] = took / n;
    state.counters["all_indexed"] = all / n;
}

BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartToIdle)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToIdle)->Arg(100000)->Arg(500000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportIndexedUnderLoad)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_KyvStartSyncs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FloorStartSyncs)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)schema_file();  // one Kyv start before the timed ones
    const std::string start = "BM_ColdStart/iterations:20/manual_time";
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {start + "@kyv_ms", start + "@floor_ms"},
        {start + "@kyv_cpu_ms", start + "@floor_cpu_ms"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
