// The start's checks of the database in the real binary, paid once per
// change of the file: a file as Kyv's last clean stop left it is not read
// again, while one changed since (rows another program wrote, a page damaged
// behind a restored time, a copy put in place, a stop that was not clean,
// damage met while Kyv ran) is checked and its damage reported as before;
// memories written while Kyv was stopped are indexed before the full check,
// with the reason said first; and a stop folds the journal into the file.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "agents/assistant.hpp"
#include "agents/memory_words.hpp"
#include "app/db_health.hpp"
#include "db/own_file.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/busy_cores.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::string_view kCheckingLine = "[db] checking the database: ";
constexpr std::string_view kNotCheckedLine =
    "[db] the database is as Kyv's last clean stop left it, after checks that passed: it is not "
    "checked again";
constexpr std::string_view kPassedLine = "[db] the database passed its checks";

// A data folder as a Kyv that ran a while leaves it (400 memories unless
// said otherwise).
void fill_data_folder(const std::filesystem::path& db_path, std::int64_t memories = 400) {
    testing::fill_kyv_database(db_path, memories);
}

// The lines the last start wrote to the start-up log (from its banner on).
std::string last_start_lines(const std::filesystem::path& data_dir) {
    const std::string log = testing::read_file(data_dir / "startup.log");
    const std::size_t banner = log.rfind("── Kyv ");
    return banner == std::string::npos ? log : log.substr(banner);
}

// One start of Kyv in `home`, run until its start's work is done and
// stopped with SIGTERM; its boot_health and the lines it logged.
struct StartSeen {
    nlohmann::json health;
    std::string lines;
};
StartSeen start_and_stop(const std::filesystem::path& home) {
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    StartSeen seen{kyv.call_resolved("boot_health", nlohmann::json::object()), {}};
    const auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    seen.lines = last_start_lines(testing::kyv_data_dir(home));
    return seen;
}

// The first page of the memories' table overwritten with random bytes in
// place, the file's size and modification time kept: a damage another
// program hides. The file's bytes afterwards.
std::string damage_memories_hidden(const std::filesystem::path& path) {
    std::int64_t root = 0;
    {
        auto conn = db::Connection::open(path).value();
        root = conn.query_one("SELECT rootpage FROM sqlite_master WHERE name = 'agent_memories'",
                              [](const db::Row& row) { return row.int64(0); })
                   .value();
        conn.close();
    }
    std::string page(4096, '\0');
    std::mt19937 random(105);
    for (char& byte : page) byte = static_cast<char>(random());
    testing::overwrite_keeping_times(path, (root - 1) * 4096, page);
    return testing::read_file(path);
}

// A start in `home` reports the damage, and that alone, once its check has
// run; it stops cleanly.
void expect_damage_reported_at_start(const std::filesystem::path& home) {
    KyvProcess kyv(home);
    const auto health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kDamageFailureKind);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Memories written into the file by another program: marked for indexing.
// With `journal_alone`, they stay in the journal: its close copies nothing
// into the file.
void write_memories_elsewhere(const std::filesystem::path& db_path, int count,
                              bool journal_alone = false) {
    auto conn = db::Connection::open(db_path).value();
    if (journal_alone) {
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
    }
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, created_at, updated_at) VALUES (?1, 'kyv', "
            "'SEMANTIC', ?2, 'NORMAL', 'USER_STATEMENT', 'PRIVATE', 0.7, 1, 1)",
            {fmt::format("imported{}", i), fmt::format("an imported quokka note {}", i)}));
    // Into the file by a checkpoint of its own: a running Kyv keeps its
    // lock, so this close is never the journal's last.
    if (!journal_alone) {
        ASSERT_TRUE(conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    conn.close();
}

TEST(StartChecks, AFileIsCheckedOncePerChangeAndDamageMadeWhileKyvWasStoppedIsReported) {
    TempDir home;
    const auto data_dir = testing::kyv_data_dir(home.path());
    const auto db_path = data_dir / "kyv.db";
    fill_data_folder(db_path);

    // The first start checks the file it has not seen; its clean stop
    // records it; the next start does not read it again.
    const StartSeen first = start_and_stop(home.path());
    EXPECT_NE(first.lines.find(std::string(kCheckingLine) + std::string(db::kNoCleanStopRecord)),
              std::string::npos)
        << first.lines;
    EXPECT_NE(first.lines.find(kPassedLine), std::string::npos) << first.lines;
    EXPECT_TRUE(std::filesystem::exists(db::clean_stop_record_path(db_path)));
    const StartSeen second = start_and_stop(home.path());
    EXPECT_NE(second.lines.find(kNotCheckedLine), std::string::npos) << second.lines;
    EXPECT_EQ(second.lines.find(kCheckingLine), std::string::npos) << second.lines;
    EXPECT_EQ(second.health["healthy"], true) << second.health.dump();

    // Each change made while Kyv was stopped is found and the file checked.
    const struct {
        const char* change;
        std::string_view reason;
    } changes[] = {
        {"rows written by another program", db::kChangedSinceCleanStop},
        {"a copy put in place", db::kReplacedSinceCleanStop},
        {"a stop that was not clean", db::kChangedSinceCleanStop},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        const std::string change = c.change;
        if (change == "rows written by another program") {
            write_memories_elsewhere(db_path, 3);
        } else if (change == "a copy put in place") {
            const auto copy = data_dir / "kyv.db.copy";
            std::filesystem::copy_file(db_path, copy);
            std::filesystem::rename(copy, db_path);
        } else {
            // A run that wrote nothing, killed: its start's open alone shows.
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
        }
        const StartSeen seen = start_and_stop(home.path());
        EXPECT_NE(seen.lines.find(std::string(kCheckingLine) + std::string(c.reason)),
                  std::string::npos)
            << seen.lines;
        EXPECT_NE(seen.lines.find(kPassedLine), std::string::npos) << seen.lines;
        EXPECT_EQ(seen.health["healthy"], true) << seen.health.dump();
        EXPECT_TRUE(std::filesystem::exists(db::clean_stop_record_path(db_path)));
    }

    // A damaged page, hidden behind its size and time, is reported as damage
    // found at start always was; the file is left as it was, and no clean
    // stop is recorded while it is damaged.
    const std::string damaged = damage_memories_hidden(db_path);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const StartSeen seen = start_and_stop(home.path());
        EXPECT_NE(seen.lines.find(kCheckingLine), std::string::npos) << seen.lines;
        ASSERT_EQ(seen.health["failures"].size(), 1u) << seen.health.dump();
        const auto& failure = seen.health["failures"][0];
        EXPECT_EQ(failure["kind"], app::kDamageFailureKind);
        EXPECT_EQ(failure["summary"], app::damaged_summary(db_path));
        EXPECT_FALSE(failure["technical"].get<std::string>().empty());
        EXPECT_EQ(seen.lines.find(kPassedLine), std::string::npos) << seen.lines;
        // Its journal was empty: the stop had nothing to copy into the file.
        EXPECT_EQ(seen.lines.find("could not checkpoint"), std::string::npos) << seen.lines;
        EXPECT_FALSE(std::filesystem::exists(db::clean_stop_record_path(db_path)));
        EXPECT_TRUE(testing::read_file(db_path) == damaged);
    }
}

// Damage a start did not look for, met by a command while Kyv runs: that
// run records no clean stop, so the next start checks the file and says so.
TEST(StartChecks, DamageMetWhileKyvRunsIsReportedAtTheNextStart) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_data_folder(db_path);
    start_and_stop(home.path());
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        EXPECT_NE(last_start_lines(kyv.data_dir()).find(kNotCheckedLine), std::string::npos);
        damage_memories_hidden(db_path);
        // The listing reads every memory, the damaged page too.
        EXPECT_TRUE(kyv.call("agents_memories", R"({"agentId":"kyv","limit":500})")
                        .starts_with("rejected "));
        // Reported in this run, as a start reports it, and no write goes on.
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
        EXPECT_EQ(health["failures"][0]["kind"], app::kDamageFailureKind);
        EXPECT_EQ(health["failures"][0]["summary"], app::damaged_summary(db_path));
        EXPECT_TRUE(
            kyv.call("kyv_remember_this", R"({"text":"one more"})").starts_with("rejected "));
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(db::clean_stop_record_path(db_path)));
    expect_damage_reported_at_start(home.path());
}

// Damage another program writes into the file while Kyv runs, behind the
// file's size and time, is not vouched for: the clean stop records nothing,
// and the next start checks the file and finds it. The control: a run in
// which only Kyv wrote leaves its record.
TEST(StartChecks, AFileAnotherProgramWroteWhileKyvRanIsCheckedAgain) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_data_folder(db_path);
    start_and_stop(home.path());
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged meanwhile" : "only Kyv wrote");
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            // Kyv's own writes reach the file at the stop; the damage is another's.
            if (damaged)
                damage_memories_hidden(db_path);
            else
                kyv.call_resolved("kyv_remember_this", nlohmann::json{{"text", "a note of Kyv's"}});
            EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        EXPECT_EQ(std::filesystem::exists(db::clean_stop_record_path(db_path)), !damaged);
    }
    expect_damage_reported_at_start(home.path());
}

// Memories another program stores while Kyv runs are indexed at the next
// start saying that the file changed, never that Kyv's last run stored them:
// copied into the file by that program (a checkpoint of its own), the file
// is checked again; left in the journal until Kyv's stop copies them in,
// they are more than Kyv leaves waiting.
TEST(StartChecks, MemoriesAnotherProgramStoredWhileKyvRanAreSaidToBeAnothers) {
    const struct {
        bool journal_alone;
        std::string_view why;
    } cases[] = {
        {false, db::kNoCleanStopRecord},
        {true, "the file changed while Kyv last ran: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal_alone ? "in the journal alone" : "in the file");
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        fill_data_folder(db_path);
        start_and_stop(home.path());
        {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            write_memories_elsewhere(db_path, 40, c.journal_alone);
            EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        const StartSeen seen = start_and_stop(home.path());
        EXPECT_NE(
            seen.lines.find(fmt::format(
                "[agents] indexing the words of 40 memories marked for it ({}", c.why)),
            std::string::npos)
            << seen.lines;
        EXPECT_EQ(seen.lines.find("Kyv's last run"), std::string::npos) << seen.lines;
    }
}

// While the start's quick check of a changed file runs, Kyv neither says it
// is healthy nor acknowledges a write: the first answers come once the check
// has found the damage (a leaf of old memories, which a new one does not
// touch).
TEST(StartChecks, NothingIsSaidHealthyNorWrittenBeforeTheQuickCheck) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_data_folder(db_path, 50000);
    std::int64_t leaf = 0;
    {
        auto conn = db::Connection::open(db_path).value();
        leaf = conn.query_one("SELECT min(pageno) FROM dbstat WHERE name = 'agent_memories' AND "
                              "pagetype = 'leaf'",
                              [](const db::Row& row) { return row.int64(0); })
                   .value();
        conn.close();
    }
    testing::overwrite_keeping_times(db_path, (leaf - 1) * 4096, std::string(4096, 'x'));
    KyvProcess kyv(home.path());
    const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
    EXPECT_EQ(health["healthy"], false) << health.dump();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kDamageFailureKind);
    EXPECT_EQ(kyv.call("kyv_remember_this", R"({"text":"too early"})"),
              "rejected " + app::damaged_refusal(db_path));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Memories another program wrote while Kyv was stopped wait for their words:
// they are indexed, the reason said first, before the full check runs.
TEST(StartChecks, MemoriesWrittenWhileKyvWasStoppedAreIndexedBeforeTheFullCheck) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    fill_data_folder(db_path);
    start_and_stop(home.path());
    write_memories_elsewhere(db_path, 40);

    KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto found = kyv.call_resolved("kyv_recall", nlohmann::json{{"about", "quokka"}});
    EXPECT_EQ(found.size(), 30u) << found.dump();
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    const std::string lines = last_start_lines(kyv.data_dir());
    const std::size_t indexing =
        lines.find(fmt::format("[agents] indexing the words of 40 memories marked for it ({})",
                               db::kChangedSinceCleanStop));
    ASSERT_NE(indexing, std::string::npos) << lines;
    EXPECT_LT(lines.find(std::string(kCheckingLine) + std::string(db::kChangedSinceCleanStop)),
              indexing)
        << lines;
    EXPECT_GT(lines.find(kPassedLine), indexing) << lines;
    auto conn = db::Connection::open(db_path).value();
    EXPECT_EQ(agents::memory::count_unindexed(conn).value(), 0);
    conn.close();
}

// The first core this test may run on.
int first_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// Whether a thread of `pid` named `name` runs at a lowered priority: nice 19
// or SCHED_IDLE (the 19th and 41st fields of its stat).
bool thread_at_lowered_priority(pid_t pid, std::string_view name) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm = testing::read_file(task.path() / "comm");
        if (comm.ends_with('\n')) comm.pop_back();
        if (comm != name) continue;
        const std::string stat = testing::read_file(task.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field, nice;
        for (int at = 3; at <= 41 && fields >> field; ++at) {
            if (at == 19) nice = field;
            if (at == 41) return nice == "19" || field == std::to_string(SCHED_IDLE);
        }
    }
    return false;
}

// Whether `pid` holds a read of the database in `shm` (its "-shm" file): a
// shared lock on one of the journal's read marks (bytes 123 to 127 of the
// file), as /proc/locks lists them.
bool holds_a_read(pid_t pid, const std::filesystem::path& shm) {
    struct stat st {};
    if (::stat(shm.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::istringstream locks(testing::read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, owner, file;
        long long start = 0;
        if (!(fields >> id >> kind >> advisory >> mode >> owner >> file >> start)) continue;
        if (kind == "POSIX" && mode == "READ" && owner == std::to_string(pid) &&
            file.ends_with(inode) && start >= 123 && start <= 127)
            return true;
    }
    return false;
}

// A stop while the full check still reads the file (at the lowest priority,
// a busy loop started beside it on Kyv's one core) and after a write past
// its snapshot:
// the checks end first, so the stop's checkpoint folds the journal, Kyv's
// last write included, into the file, and Kyv ends at once.
TEST(StartChecks, AStopWhileTheFullCheckRunsFoldsTheJournal) {
    TempDir home;
    const auto data_dir = testing::kyv_data_dir(home.path());
    const auto db_path = data_dir / "kyv.db";
    // Enough memories that the full check, once starved, outlasts the stop's
    // wait for other readers.
    fill_data_folder(db_path, 15000);
    const int cpu = first_allowed_cpu();
    {
        KyvProcess kyv(home.path(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
        const auto full_check_reads = [&] {
            return thread_at_lowered_priority(kyv.pid(), "kyv-db-check") &&
                   holds_a_read(kyv.pid(), db_path.string() + "-shm");
        };
        // The check runs at the lowest priority: on a loaded machine it may
        // take long to get as far as its first read.
        testing::wait_until(full_check_reads, "the full check to read the file",
                            std::chrono::seconds(180));
        // From here the check gets the least of Kyv's core: it is still
        // reading when the stop comes.
        const testing::BusyCores hog(1, cpu);
        // Written past the check's snapshot of the file.
        kyv.call_resolved("kyv_remember_this", nlohmann::json{{"text", "the last word"}});
        const auto run = kyv.stop(SIGTERM);
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(db_path.string() + "-wal", ec), 0u);
    const std::string lines = last_start_lines(data_dir);
    EXPECT_EQ(lines.find("could not checkpoint"), std::string::npos) << lines;
    // The check did not finish: the next start checks the file again.
    EXPECT_FALSE(std::filesystem::exists(db::clean_stop_record_path(db_path)));
    std::filesystem::remove(db_path.string() + "-wal");
    std::filesystem::remove(db_path.string() + "-shm");
    auto conn = db::Connection::open(db_path).value();
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM agent_memories WHERE content = 'the last word'",
                             [](const db::Row& row) { return row.int64(0); })
                  .value(),
              1);
    conn.close();
}

}  // namespace
}  // namespace kyv
