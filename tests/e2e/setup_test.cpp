// The setup hook in the real binary: a fresh start, and starts on databases
// whose schema makes one install step fail. In every case the application
// keeps running, answers `boot_health` through its gateway and ends with 0 on
// SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

// The start-up log without its time stamps ("YYYY-MM-DD hh:mm:ssZ ").
std::vector<std::string> log_lines(const std::filesystem::path& data_dir) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(data_dir / "startup.log"));
    // The stamp takes 21 characters: ten for the date, a blank, eight for the time, the Z and a
    // blank. A line of exactly 21 becomes "", and a shorter one is kept whole, so an empty line
    // stays in the list as "".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() >= 21 ? line.substr(21) : line);
    return lines;
}

// The data folder as text, for tests that must fill it before any process exists to ask for
// data_dir(). It has to name the folder the binary itself uses, or the prepared database would go
// unnoticed and the start would be a fresh one.
std::string data_dir_text(const TempDir& home) {
    return (home / ".local/share/com.vemar.kyv-agent").string();
}

// A database at the current schema version in the data folder of `home`,
// then `sql` run on it.
void prepare_database(const TempDir& home, std::string_view sql) {
    const std::filesystem::path dir = data_dir_text(home);
    std::filesystem::create_directories(dir);
    auto conn = db::Connection::open(dir / "kyv.db");
    // A failed ASSERT returns from this helper only. The calling test goes on, so the first
    // failure reported is the one to read.
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::migrations::run(*conn, dir / "kyv.db"));
    ASSERT_TRUE(conn->exec_batch(sql)) << sql;
}

// Nothing is thrown on failure: the text of the open or query error becomes the only element of
// the list, where a failed check can print it.
std::vector<std::string> tables(const std::filesystem::path& db_path) {
    auto conn = db::Connection::open(db_path);
    if (!conn) return {conn.error()};
    auto names =
        conn->query_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                        [](const db::Row& row) { return row.text(0); });
    return names ? *names : std::vector<std::string>{names.error()};
}

bool has_assistant(const std::filesystem::path& db_path) {
    auto conn = db::Connection::open(db_path);
    auto n = conn->query_one("SELECT COUNT(*) FROM agents WHERE agent_id = 'kyv'",
                             [](const db::Row& row) { return row.int64(0); });
    // A query that fails gives false, the same as a count of 0.
    return n && *n == 1;
}

// Compares whole elements, not parts of them: a log line must match from its first character after
// the stamp to its last.
bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string failure_json(std::string_view kind, std::string_view summary,
                         std::string_view technical) {
    // ordered_json keeps the keys in the order written here, and dump() without an indent adds no
    // blanks, so the result can be set into an expected reply and compared character by character.
    return nlohmann::ordered_json{{"kind", kind}, {"summary", summary}, {"technical", technical}}
        .dump();
}

TEST(Setup, FreshStartMigratesInstallsTheAssistantAndIsHealthy) {
    // Declared before the process, so it is destroyed after it: the folder outlives the program
    // that writes in it. The tests below keep the same order.
    TempDir home;
    KyvProcess kyv(home.path());
    const auto dir = kyv.data_dir();

    // The gateway file is private, and the listener on loopback only.
    struct stat st {};
    // There is no wait here: the test relies on the KyvProcess constructor returning only once the
    // gateway file exists.
    ASSERT_EQ(::stat((dir / "gateway.json").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The doubled braces are fmt's escape for single ones. The whole reply is compared, so a
    // further key or another order of keys fails too.
    EXPECT_EQ(kyv.call("boot_health"),
              fmt::format(R"(resolved {{"healthy":true,"failures":[],"logPath":"{}"}})",
                          (dir / "startup.log").string()));
    // The command line client, through the same gateway file.
    auto client = testing::run_kyv(home.path(), {"call", "boot_health"});
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_TRUE(client.out.starts_with(R"({"healthy":true,"failures":[],)")) << client.out;
    auto rejected = testing::run_kyv(home.path(), {"call", "settings_set", "{}"});
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_EQ(rejected.out, "");
    // The client prints the bare message and a newline on stderr. substr(9) cuts "rejected "
    // (eight letters and a blank) from the helper's answer to leave that same message.
    EXPECT_EQ(rejected.err, kyv.call("settings_set").substr(9) + "\n");
    EXPECT_TRUE(has_assistant(dir / "kyv.db"));

    auto run = kyv.stop(SIGTERM);
    // Signal 0 with exit code 0 means the process handled SIGTERM and exited by itself; one killed
    // by the signal would show its number here.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The gateway goes with the process.
    EXPECT_FALSE(std::filesystem::exists(dir / "gateway.json"));

    // stdout: the migrations, then where the gateway listened.
    const std::string migrations =
        "[db] migration 1 (adopt_baseline_schema) applied\n[db] migration 2 (task_schedules) "
        "applied\n"
        "[db] migration 3 (agent_identity) applied\n[db] migration 4 (app_settings) applied\n"
        "[db] migration 5 (notifications) applied\n[db] migration 6 (office_layout) applied\n"
        "[db] migration 7 (memory_rank_index) applied\n"
        "[db] migration 8 (memory_damage_index) applied\n"
        "[db] migration 9 (memory_word_index) applied\n"
        "[db] migration 10 (memory_word_taken_guard) applied\n[db] schema 0 -> 10\n";
    EXPECT_TRUE(
        run.out.starts_with(migrations + "[gateway] listening on " + kyv.gateway().origin() + "\n"))
        << run.out;
    // The start-up log: the migrations as printed, then the setup hook's lines.
    std::vector<std::string> logged{"", "── Kyv 0.8.1 starting ── linux x86_64 ──"};
    // The text expected on stdout is split again, so both places are held to the same eleven
    // lines: ten migrations and the schema summary.
    std::istringstream printed(migrations);
    for (std::string line; std::getline(printed, line);) logged.push_back(line);
    logged.insert(logged.end(),
                  {"[db] journal mode: wal", "[db] schema v10 -> v10 (0 migration(s) applied)",
                   "[agents] Kyv ready (kyv)",
                   R"([hotkeys] Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" })"});
    // Compared in full and read after the stop, so a line added anywhere fails, one written during
    // shutdown included. A new migration changes both the list above and the v10 numbers.
    EXPECT_EQ(log_lines(dir), logged);
}

// A start on the file an earlier start made runs every pass on it again and
// logs what the first start's passes logged, after its own report.
TEST(Setup, ASecondStartLogsEveryPassAgain) {
    TempDir home;
    // The temporary process is gone at the end of this statement, before the second one starts on
    // the same folder. Its clean stop matters: the second start's log is expected to refer to it.
    ASSERT_EQ(KyvProcess(home.path()).stop(SIGTERM).exit_code, 0);
    KyvProcess kyv(home.path());
    const auto dir = kyv.data_dir();
    EXPECT_EQ(kyv.call("boot_health"),
              fmt::format(R"(resolved {{"healthy":true,"failures":[],"logPath":"{}"}})",
                          (dir / "startup.log").string()));
    auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = log_lines(dir);
    const std::vector<std::string> second{
        "",
        "── Kyv 0.8.1 starting ── linux x86_64 ──",
        "[db] the database is as Kyv's last clean stop left it, after checks that passed: it is "
        "not checked again",
        "[db] schema up to date at version 10",
        "[db] journal mode: wal",
        "[db] schema v10 -> v10 (0 migration(s) applied)",
        "[agents] Kyv ready (kyv)",
        R"([hotkeys] Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" })"};
    // Guards the subtraction below: with fewer lines than expected, the iterator would point
    // before the beginning of the list. Only the tail is compared, as lines of the first start may
    // stand before it.
    ASSERT_GE(lines.size(), second.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(second.size()),
                                       lines.end()),
              second)
        << testing::read_file(dir / "startup.log");
}

// A start that upgrades the database records the migrations it applied in
// its start-up log, not only the second pass that finds none left.
TEST(Setup, AnUpgradeRecordsTheMigrationsItAppliedInTheStartUpLog) {
    TempDir home;
    const std::filesystem::path dir = data_dir_text(home);
    std::filesystem::create_directories(dir);
    {
        auto conn = db::Connection::open(dir / "kyv.db").value();
        // Only the first six entries of the registry are run, which leaves the database at version
        // 6 and migrations 7 to 10 for the binary to apply.
        ASSERT_TRUE(db::migrations::run(conn, dir / "kyv.db",
                                        {.registry = db::migrations::kMigrations.first(6)}));
        // Closed before the binary starts, so the test holds no connection to the file during the
        // upgrade.
        conn.close();
    }
    KyvProcess kyv(home.path());
    ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    const auto lines = log_lines(dir);
    const std::vector<std::string> upgrade{"[db] migration 7 (memory_rank_index) applied",
                                           "[db] migration 8 (memory_damage_index) applied",
                                           "[db] migration 9 (memory_word_index) applied",
                                           "[db] migration 10 (memory_word_taken_guard) applied",
                                           "[db] schema 6 -> 10",
                                           "[db] journal mode: wal",
                                           "[db] schema v10 -> v10 (0 migration(s) applied)"};
    // search() finds the lines only as one unbroken run in this order; what comes before or after
    // is free. It returns end() when there is no such run.
    EXPECT_NE(std::search(lines.begin(), lines.end(), upgrade.begin(), upgrade.end()), lines.end())
        << testing::read_file(dir / "startup.log");
}

TEST(Setup, FailingAgentsSchemaIsDiagnosedAndSkipsTheSecondConnection) {
    TempDir home;
    // An index of the agents batch names a column this table lacks; without
    // agent_identity, a second connection would show by creating it again.
    prepare_database(
        home,
        "DROP TABLE agent_messages; CREATE TABLE agent_messages (message_id TEXT PRIMARY KEY);"
        "DROP TABLE agent_identity;");
    KyvProcess kyv(home.path());
    const auto dir = kyv.data_dir();
    const std::string health = kyv.call("boot_health");
    const std::string journal = failure_json(app::kJournalFailureKind, app::kJournalFailureSummary,
                                             "no such column: recipient");
    const std::string schema = failure_json(app::kSchemaFailureKind, app::kSchemaFailureSummary,
                                            "no such column: recipient");
    const std::string tail = fmt::format(R"(],"logPath":"{}"}})", (dir / "startup.log").string());
    // The broken index may be reported under either kind, with the same technical text. The tail
    // starts with the closing bracket, so exactly one failure is accepted.
    EXPECT_TRUE(health == R"(resolved {"healthy":false,"failures":[)" + journal + tail ||
                health == R"(resolved {"healthy":false,"failures":[)" + schema + tail)
        << health;
    EXPECT_FALSE(contains(tables(dir / "kyv.db"), "agent_identity"));
    EXPECT_FALSE(has_assistant(dir / "kyv.db"));
    auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = log_lines(dir);
    EXPECT_FALSE(contains(lines, "[agents] Kyv ready (kyv)"));
}

TEST(Setup, FailingOfficeBatchRecordsInstallFailureAndKeepsEarlierTables) {
    TempDir home;
    // office_objects comes back without zone_id, which makes the office batch fail. The two agent
    // tables are dropped so that finding them afterwards proves this start created them.
    prepare_database(
        home,
        "DROP TABLE office_objects;"
        "CREATE TABLE office_objects (object_id TEXT PRIMARY KEY, layout_id TEXT NOT NULL);"
        "DROP TABLE agent_capabilities; DROP TABLE agent_identity;");
    KyvProcess kyv(home.path());
    const auto dir = kyv.data_dir();
    EXPECT_EQ(kyv.call("boot_health"),
              fmt::format(R"(resolved {{"healthy":false,"failures":[{}],"logPath":"{}"}})",
                          failure_json(app::kInstallFailureKind, app::kInstallFailureSummary,
                                       "no such column: zone_id"),
                          (dir / "startup.log").string()));
    const auto names = tables(dir / "kyv.db");
    // The tables made before the failing batch stay: its failure does not undo them. The
    // assistant's row is still missing, as the check below shows.
    EXPECT_TRUE(contains(names, "agent_capabilities"));
    EXPECT_TRUE(contains(names, "agent_identity"));
    EXPECT_FALSE(has_assistant(dir / "kyv.db"));
    auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The log line joins the summary and the technical text that boot_health gave as separate
    // fields.
    EXPECT_TRUE(contains(log_lines(dir), fmt::format("[agents.install] {}: no such column: zone_id",
                                                     app::kInstallFailureSummary)));
}

}  // namespace
}  // namespace kyv
