// `kyv recover` killed after each step of the swap that puts the recovered
// file in place, in the real binary: the next start finds either the
// damaged file with its journal (and reports the damage) or the recovered
// file, and never the damaged file without the rows only its journal held.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/journal_mark.hpp"
#include "db/own_journal.hpp"
#include "db/recover.hpp"
#include "db/recover_swap.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::size_t kSwapPage = 4096;
constexpr std::int64_t kSwapFileMemories = 400;
constexpr std::int64_t kSwapJournalMemories = 150;

std::int64_t swap_count(const std::filesystem::path& db_path, const char* sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(sql, [](const db::Row& row) { return row.int64(0); }).value();
    conn.close();
    return count;
}

// Memories written last, read through the index of their ids alone: the
// damaged page of the table is never read.
constexpr const char* kJournalMemories =
    "SELECT count(*) FROM agent_memories WHERE memory_id >= 'w' AND memory_id < 'x'";

// A data folder whose database has lost one page of memories in its file
// while kSwapJournalMemories more ("w...") are in its journal alone: the
// files, by name.
std::vector<std::pair<std::string, std::string>> damaged_file_with_journal() {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    {
        KyvProcess kyv(home.path());
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    std::int64_t page = 0;
    {
        auto conn = db::Connection::open(db_path).value();
        testing::seed_memories(conn, "kyv", kSwapFileMemories, util::now_ms());
        EXPECT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const db::Row& row) { return row.int64(0); }));
        const auto leaves = conn.query_all(
                                    "SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND "
                                    "pagetype = 'leaf' ORDER BY pageno",
                                    [](const db::Row& row) { return row.int64(0); })
                                .value();
        page = leaves[leaves.size() / 2];
        const auto columns = conn.query_all(
                                     "SELECT name FROM pragma_table_info('agent_memories') "
                                     "WHERE name != 'memory_id' ORDER BY cid",
                                     [](const db::Row& row) { return row.text(0); })
                                 .value();
        // Into the journal alone: no checkpoint now or when it closes.
        EXPECT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        EXPECT_TRUE(conn.exec_batch("PRAGMA wal_autocheckpoint=0"));
        // Marked as Kyv marks its journal: the journal is the file's own.
        EXPECT_TRUE(db::mark_journal(conn.raw()));
        EXPECT_TRUE(
            conn.execute(fmt::format("INSERT INTO agent_memories (memory_id, {0}) SELECT "
                                     "'w' || memory_id, {0} FROM agent_memories WHERE "
                                     "rowid <= {1}",
                                     fmt::join(columns, ", "), kSwapJournalMemories)));
        conn.close();
    }
    std::string bytes = testing::read_file(db_path);
    for (std::size_t at = static_cast<std::size_t>(page - 1) * kSwapPage;
         at < static_cast<std::size_t>(page) * kSwapPage; ++at)
        bytes[at] = static_cast<char>(at * 7919 % 251);
    testing::write_file(db_path, bytes);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"kyv.db", "kyv.db-wal"})
        files.emplace_back(name, testing::read_file(testing::kyv_data_dir(home.path()) / name));
    return files;
}

void swap_wait_for_damage_report(const KyvProcess& kyv) {
    const nlohmann::json health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kDamageFailureKind);
}

TEST(RecoverSwap, AKillAfterAnyStepLeavesTheDamagedFileWithItsJournalOrTheRecoveredFile) {
    const auto files = damaged_file_with_journal();
    ASSERT_EQ(files[1].first, "kyv.db-wal");
    ASSERT_FALSE(files[1].second.empty());
    const struct {
        const char* step;
        bool recovered;  // else the damaged file with its journal
    } cases[] = {
        {"record", false}, {"keep", false}, {"journal", false}, {"shm", false}, {"swap", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir home;
        const auto data_dir = testing::kyv_data_dir(home.path());
        const auto db_path = data_dir / "kyv.db";
        std::filesystem::create_directories(data_dir);
        for (const auto& [name, bytes] : files) testing::write_file(data_dir / name, bytes);

        const auto stopped = testing::run_kyv_through(
            home.path(), {"/usr/bin/env", fmt::format("KYV_RECOVER_STOP_AFTER={}", c.step)},
            {"recover"});
        ASSERT_EQ(stopped.signal, SIGKILL) << stopped.out << stopped.err;
        {
            KyvProcess kyv(home.path());
            if (c.recovered) {
                // In place, and said to lack the rows of the damaged page.
                kyv.wait_start_settled();
                const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
                ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
                EXPECT_EQ(health["failures"][0]["kind"], app::kPartlyRecoveredFailureKind);
            } else {
                swap_wait_for_damage_report(kyv);
            }
            EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        // The rows only the journal held are there either way, and nothing
        // of the swap is left half done.
        EXPECT_EQ(swap_count(db_path, kJournalMemories), kSwapJournalMemories);
        EXPECT_FALSE(std::filesystem::exists(db::recover::swap_record_path(db_path)));
        EXPECT_EQ(db::recover::kept_copies(db_path).size(), c.recovered ? 1u : 0u);
        if (std::string_view(c.step) != "journal") continue;
        // What was undone, a recover run to its end does.
        const auto recovered = testing::run_kyv(home.path(), {"recover"});
        EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
        EXPECT_EQ(swap_count(db_path, kJournalMemories), kSwapJournalMemories);
        EXPECT_NE(recovered.out.find(
                      fmt::format("  agent_memories: {} row(s) kept, ",
                                  swap_count(db_path, "SELECT count(*) FROM agent_memories"))),
                  std::string::npos)
            << recovered.out;
    }
}

}  // namespace
}  // namespace kyv
