// A damaged database at start, in the real binary: one page of a populated
// file overwritten is found by the start's check and reported by
// boot_health, writes are refused while reads go on, and Kyv leaves the file
// as it found it. A file that is no database, or is cut short, is refused as
// it always was and left untouched.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>

#include "agents/assistant.hpp"
#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::size_t kPage = 4096;

std::filesystem::path damaged_data_dir(const TempDir& home) {
    return home / ".local/share/com.vemar.kyv-agent";
}

// A database as a Kyv that ran for a while leaves it: this build's schema,
// the assistant and a few thousand memories, everything checkpointed into
// the file. Closed when it returns.
void populate(const std::filesystem::path& db_path) {
    std::filesystem::create_directories(db_path.parent_path());
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(db::migrations::bring_up_to_date(conn, db_path));
    ASSERT_TRUE(agents::assistant::ensure_assistant(conn));
    testing::seed_memories(conn, "kyv", 3000, util::now_ms());
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const db::Row& row) { return row.int64(0); }));
    conn.close();
}

// The file with its last page (memories, which were written last) replaced
// by random bytes.
std::string damage_last_page(const std::filesystem::path& db_path) {
    std::string bytes = testing::read_file(db_path);
    EXPECT_EQ(bytes.size() % kPage, 0u);
    std::mt19937 random(69);
    for (std::size_t at = bytes.size() - kPage; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>(random());
    testing::write_file(db_path, bytes);
    return bytes;
}

TEST(DamagedDatabase, IsReportedWritesAreRefusedAndTheFileIsLeftAlone) {
    TempDir home;
    const auto db_path = damaged_data_dir(home) / "kyv.db";
    populate(db_path);
    const std::string damaged = damage_last_page(db_path);

    KyvProcess kyv(home.path());
    // The check runs once the gateway listens.
    nlohmann::json health;
    testing::wait_until(
        [&] {
            health = kyv.call_resolved("boot_health", nlohmann::json::object());
            return health["healthy"] == false;
        },
        "boot_health to report the damage");
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    const auto& failure = health["failures"][0];
    EXPECT_EQ(failure["kind"], app::kDamageFailureKind);
    EXPECT_EQ(failure["summary"], app::damaged_summary(db_path));
    const std::string summary = failure["summary"];
    EXPECT_NE(summary.find(db_path.string()), std::string::npos) << summary;
    EXPECT_NE(summary.find(".recover"), std::string::npos) << summary;
    EXPECT_FALSE(failure["technical"].get<std::string>().empty());

    // Writes are refused with the text that says why; reads go on.
    EXPECT_EQ(kyv.call("settings_set", R"({"key":"update.channel","value":"beta"})"),
              "rejected " + app::damaged_refusal(db_path));
    EXPECT_EQ(kyv.call("agents_create", R"({"name":"Ann","role":"tester"})"),
              "rejected " + app::damaged_refusal(db_path));
    const auto agents = kyv.call_resolved("agents_list", nlohmann::json::object());
    ASSERT_EQ(agents.size(), 1u) << agents.dump();
    EXPECT_EQ(agents[0]["id"], "kyv");

    const auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string log = testing::read_file(damaged_data_dir(home) / "startup.log");
    EXPECT_NE(log.find("[db.damaged] " + app::damaged_summary(db_path) + ": "), std::string::npos)
        << log;
    // Not a byte of the file was written, the damaged page included.
    EXPECT_TRUE(testing::read_file(db_path) == damaged);
}

TEST(DamagedDatabase, AFileThatIsNoDatabaseOrIsCutShortIsRefusedUntouched) {
    const struct {
        const char* what;
        const char* error;
    } cases[] = {
        {"not a database", "file is not a database"},
        {"cut short", "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = damaged_data_dir(home) / "kyv.db";
        populate(db_path);
        std::string bytes = testing::read_file(db_path);
        if (std::string_view(c.what) == "not a database")
            bytes.replace(0, 100, std::string(100, 'x'));
        else
            bytes.resize(bytes.size() / 2 / kPage * kPage);
        testing::write_file(db_path, bytes);

        const auto run = testing::run_kyv(home.path(), {});
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.err.find(std::string("database migration failed: could not read PRAGMA "
                                           "user_version: ") +
                               c.error),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(damaged_data_dir(home) / "gateway.json"));
        EXPECT_TRUE(testing::read_file(db_path) == bytes);
    }
}

}  // namespace
}  // namespace kyv
