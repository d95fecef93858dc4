// Faults of the machine under the real binary: a full disk at start and while
// Kyv runs (a real ENOSPC, from a small tmpfs of the test's own under the
// data folder), where no write Kyv acknowledged is lost to a kill or to a
// stop whose checkpoint failed, and a data folder whose name is not UTF-8.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "db/connection.hpp"
#include "db/journal_judgement.hpp"
#include "db/own_journal.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/small_disk.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using nlohmann::json;
using testing::KyvProcess;
using testing::TempDir;

// Room for a new database, its log and the gateway file, and little more.
constexpr std::size_t kSmallDiskBytes = 4 * 1024 * 1024;

// A start on a full disk stops with a message that names the data folder and
// says the disk is full: no crash, no core dump. Whether Kyv ran there before
// (the database is there, the gateway file cannot be written) or not (the
// database cannot be made).
TEST(MachineFaults, AStartOnAFullDiskStopsWithAMessageNamingTheFolder) {
    for (const bool ran_before : {true, false}) {
        SCOPED_TRACE(ran_before ? "ran there before" : "a new folder");
        TempDir home;
        auto disk = testing::SmallDisk::mount(home / ".local/share", kSmallDiskBytes);
        if (!disk) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
        if (ran_before) {
            KyvProcess kyv(home.path());
            ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        (*disk)->fill();

        const auto run = testing::run_kyv(home.path(), {});
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const std::string said = "Kyv cannot start: the disk that holds its data folder " +
                                 testing::kyv_data_dir(home.path()).string() +
                                 " is full, so Kyv cannot write there (";
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("panicked"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(testing::kyv_data_dir(home.path()) / "gateway.json"));

        // With room again, Kyv starts.
        (*disk)->free();
        KyvProcess kyv(home.path());
        const json after = kyv.call_resolved("boot_health", json::object());
    EXPECT_EQ(after["healthy"], true) << after.dump();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
}

// While the disk refuses every write, boot_health says so (the reason and the
// database's path); the first write that succeeds again takes it back.
TEST(MachineFaults, WritesRefusedWhileRunningShowInBootHealthUntilOneSucceeds) {
    TempDir home;
    auto disk = testing::SmallDisk::mount(home / ".local/share", kSmallDiskBytes);
    if (!disk) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    KyvProcess kyv(home.path());
    kyv.wait_start_settled();
    const auto db_path = kyv.data_dir() / "kyv.db";
    const json remember{{"text", "the spare key is under the blue pot"}};
    kyv.call_resolved("kyv_remember_this", remember);
    // The log emptied into the file, so that the next write must grow it.
    {
        auto conn = db::Connection::open(db_path);
        ASSERT_TRUE(conn) << conn.error();
        const auto busy = conn->query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                          [](const db::Row& row) { return row.int64(0); });
        ASSERT_EQ(busy.value_or(1), 0);
    }
    (*disk)->fill();

    EXPECT_EQ(kyv.call("kyv_remember_this", remember.dump()), "rejected database or disk is full");
    const json health = kyv.call_resolved("boot_health", json::object());
    EXPECT_EQ(health["healthy"], false) << health.dump();
    EXPECT_EQ(health["failures"], json::array({{{"kind", boot::kWritesRefusedKind},
                                                {"summary", boot::writes_refused_summary(db_path)},
                                                {"technical", "database or disk is full"}}}));
    // Reads go on meanwhile.
    EXPECT_EQ(kyv.call_resolved("kyv_recall", json{{"about", "spare key"}}).size(), 1u);

    (*disk)->free();
    kyv.call_resolved("kyv_remember_this", remember);
    const json after = kyv.call_resolved("boot_health", json::object());
    EXPECT_EQ(after["healthy"], true) << after.dump();
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Room for a journal that reaches its checkpoint, with the database beside.
constexpr std::size_t kJournalDiskBytes = 8 * 1024 * 1024;

// A memory long enough that a few hundred fill the journal.
std::string long_memory(std::string_view what, int i) {
    return fmt::format("{} {}: {}", what, i, std::string(300, static_cast<char>('a' + i % 26)));
}

std::int64_t memories_like(const std::filesystem::path& db_path, std::string_view what) {
    auto conn = db::Connection::open(db_path).value();
    const auto count =
        conn.query_one("SELECT count(*) FROM agent_memories WHERE content LIKE ?1",
                       {fmt::format("{} %", what)}, [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

// Kyv writes until its journal has started over, the disk fills, it goes on
// writing (what still fits in the journal is acknowledged, the rest refused
// as the disk's), and it is killed: with room again every acknowledged write
// is there, and the start is healthy.
TEST(MachineFaults, AKillWhileTheDiskIsFullLosesNoAcknowledgedWrite) {
    TempDir home;
    auto disk = testing::SmallDisk::mount(home / ".local/share", kJournalDiskBytes);
    if (!disk) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    int acknowledged = 0;
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        for (int i = 0; i < 400; ++i)
            kyv.call_resolved("kyv_remember_this", json{{"text", long_memory("before", i)}});
        (*disk)->fill();
        for (int i = 0; i < 200; ++i) {
            const std::string reply = kyv.call(
                "kyv_remember_this", json{{"text", long_memory("while full", i)}}.dump());
            if (reply.starts_with("resolved")) ++acknowledged;
        }
        EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
    }
    RecordProperty("acknowledged_while_full", acknowledged);
    (*disk)->free();
    testing::expect_healthy_start(home.path());
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    EXPECT_EQ(memories_like(db_path, "before"), 400);
    EXPECT_EQ(memories_like(db_path, "while full"), acknowledged);
}

// A stop on a full disk whose checkpoint copies part of the journal into the
// file and fails: with room again the next start folds the journal in, and
// every write is there.
TEST(MachineFaults, AStopWhoseCheckpointFailedOnAFullDiskLeavesEveryWriteForTheNextStart) {
    TempDir home;
    auto disk = testing::SmallDisk::mount(home / ".local/share", kJournalDiskBytes);
    if (!disk) GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        for (int i = 0; i < 120; ++i)
            kyv.call_resolved("kyv_remember_this", json{{"text", long_memory("written", i)}});
        (*disk)->fill();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    const auto data_dir = testing::kyv_data_dir(home.path());
    EXPECT_NE(testing::read_file(data_dir / "startup.log")
                  .find("[db] could not checkpoint the journal before exit: "),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "kyv.db.clean-stop"));
    (*disk)->free();
    testing::expect_healthy_start(home.path());
    EXPECT_EQ(memories_like(data_dir / "kyv.db", "written"), 120);
}

// A path is bytes: a data folder whose name is not UTF-8 holds Kyv's files
// like any other, and where its name is shown as text it reads with U+FFFD.
TEST(MachineFaults, ADataFolderWhoseNameIsNotUtf8Works) {
    TempDir base;
    const std::filesystem::path home = base / "h\xffme";
    std::filesystem::create_directories(home);
    KyvProcess kyv(home);
    const std::string shown = base.path().string() + "/h\uFFFDme/.local/share/com.vemar.kyv-agent";
    const json health = kyv.call_resolved("boot_health", json::object());
    EXPECT_EQ(health, json({{"healthy", true},
                            {"failures", json::array()},
                            {"logPath", shown + "/startup.log"}}));
    EXPECT_EQ(kyv.call_resolved("boot_log_path", json::object()), shown + "/startup.log");
    kyv.call_resolved("kyv_remember_this", json{{"text", "the spare key is under the blue pot"}});
    EXPECT_EQ(kyv.call_resolved("kyv_recall", json{{"about", "spare key"}}).size(), 1u);
    const auto client = testing::run_kyv(home, {"call", "settings_runtime"});
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(testing::kyv_data_dir(home) / "kyv.db"));
}

}  // namespace
}  // namespace kyv
