// A damaged database at start, in the real binary: one page of a populated
// file overwritten is found by the start's check and reported by
// boot_health, writes are refused while reads go on, and Kyv leaves the file
// as it found it. A file that is no database, or is cut short, stops the
// start cleanly, untouched, and `kyv recover` makes a file Kyv starts on.
// An index that no longer matches its table is found by the full check in
// the background; an emptied database where Kyv ran before is reported.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>

#include <fmt/format.h>

#include "agents/assistant.hpp"
#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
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
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    populate(db_path);
    const std::string damaged = damage_last_page(db_path);

    KyvProcess kyv(home.path());
    const auto health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    const auto& failure = health["failures"][0];
    EXPECT_EQ(failure["kind"], app::kDamageFailureKind);
    EXPECT_EQ(failure["summary"], app::damaged_summary(db_path));
    const std::string summary = failure["summary"];
    EXPECT_NE(summary.find(db_path.string()), std::string::npos) << summary;
    EXPECT_NE(summary.find("`kyv recover`"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("sqlite3"), std::string::npos) << summary;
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
    const std::string log = testing::read_file(testing::kyv_data_dir(home.path()) / "startup.log");
    EXPECT_NE(log.find("[db.damaged] " + app::damaged_summary(db_path) + ": "), std::string::npos)
        << log;
    // Not a byte of the file was written, the damaged page included.
    EXPECT_TRUE(testing::read_file(db_path) == damaged);
}

TEST(DamagedDatabase, AFileThatIsNoDatabaseOrIsCutShortIsRefusedUntouched) {
    const struct {
        const char* what;
        const char* found;
        const char* error;
    } cases[] = {
        {"not a database", "its header is not that of a database", "file is not a database"},
        {"cut short", "its list of tables cannot be read", "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        populate(db_path);
        std::string bytes = testing::read_file(db_path);
        if (std::string_view(c.what) == "not a database")
            bytes.replace(0, 100, std::string(100, 'x'));
        else
            bytes.resize(bytes.size() / 2 / kPage * kPage);
        testing::write_file(db_path, bytes);

        // A clean stop, no core dump, that says what was found, where, and
        // what to do; the log keeps it.
        const auto run = testing::run_kyv(home.path(), {});
        EXPECT_EQ(run.exit_code, app::kUnreadableDatabaseExitCode);
        EXPECT_EQ(run.signal, 0);
        const std::string text =
            app::unreadable_text({.path = db_path, .found = c.found, .cause = c.error});
        EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        EXPECT_NE(text.find(db_path.string()), std::string::npos);
        EXPECT_NE(text.find("`kyv recover`"), std::string::npos);
        EXPECT_EQ(run.err.find("newer schema"), std::string::npos) << run.err;
        EXPECT_NE(testing::read_file(testing::kyv_data_dir(home.path()) / "startup.log")
                      .find("[db] " + text),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(testing::kyv_data_dir(home.path()) / "gateway.json"));
        EXPECT_TRUE(testing::read_file(db_path) == bytes);

        // What `kyv recover` makes of it starts, with the assistant in it;
        // of a file cut short, the rows of its lost half are missing.
        const auto recovered = testing::run_kyv(home.path(), {"recover"});
        ASSERT_EQ(recovered.exit_code, std::string_view(c.what) == "not a database"
                                           ? app::kRecoverDone
                                           : app::kRecoverPartial)
            << recovered.out << recovered.err;
        KyvProcess kyv(home.path());
        const auto agents = kyv.call_resolved("agents_list", nlohmann::json::object());
        ASSERT_EQ(agents.size(), 1u) << agents.dump();
        EXPECT_EQ(agents[0]["id"], "kyv");
        if (std::string_view(c.what) == "not a database") {
            // Only the header was lost: every memory is still there.
            EXPECT_NE(recovered.out.find("its header was unreadable"), std::string::npos)
                << recovered.out;
            EXPECT_NE(recovered.out.find("  agent_memories: 3000 row(s) kept\n"), std::string::npos)
                << recovered.out;
        }
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
}

// A file a newer Kyv wrote: the start stops without a core dump, naming both
// versions, and leaves the file as it was.
TEST(DamagedDatabase, AFileOfANewerKyvStopsTheStartNamingBothVersions) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    std::filesystem::create_directories(db_path.parent_path());
    const std::int32_t newer = db::migrations::kLatestVersion + 1;
    {
        auto conn = db::Connection::open(db_path).value();
        ASSERT_TRUE(db::migrations::bring_up_to_date(conn, db_path));
        ASSERT_TRUE(conn.exec_batch(fmt::format("PRAGMA user_version = {}", newer)));
        ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const db::Row& row) { return row.int64(0); }));
        conn.close();
    }
    const std::string bytes = testing::read_file(db_path);

    const auto run = testing::run_kyv(home.path(), {});
    EXPECT_EQ(run.exit_code, app::kNewerDatabaseExitCode) << run.err;
    EXPECT_EQ(run.signal, 0);
    const std::string text = app::newer_database_text(
        {.path = db_path, .found = newer, .known = db::migrations::kLatestVersion});
    EXPECT_NE(text.find(fmt::format("schema version {}; this build knows versions up to {}", newer,
                                    db::migrations::kLatestVersion)),
              std::string::npos)
        << text;
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_NE(testing::read_file(testing::kyv_data_dir(home.path()) / "startup.log")
                  .find("[db] " + text),
              std::string::npos);
    EXPECT_TRUE(testing::read_file(db_path) == bytes);
}

// A changed key in an index: the quick check passes it, the full check in
// the background finds it and it is reported like any other damage.
TEST(DamagedDatabase, AnIndexThatNoLongerMatchesItsTableIsFoundInTheBackground) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    populate(db_path);
    std::string largest_id;
    {
        auto conn = db::Connection::open(db_path).value();
        for (const auto& [id, name] : {std::pair("3d0c8e2f9b4a41c6a1e5f70b2c9d8e41", "Cleo"),
                                       std::pair("9f1b2c3d4e5f40718293a4b5c6d7e8f9", "Dan")})
            ASSERT_TRUE(
                conn.execute("INSERT INTO agents (agent_id, name, role, created_at, "
                             "updated_at) VALUES (?1, ?2, 'helper', 1, 1)",
                             {id, name}));
        largest_id = "9f1b2c3d4e5f40718293a4b5c6d7e8f9";
        ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const db::Row& row) { return row.int64(0); }));
        conn.close();
    }
    // In the primary key's index, that id begins with "g" instead: still in
    // order (after every hexadecimal id, before "kyv"), no longer its row's.
    std::int64_t root = 0;
    {
        auto conn = db::Connection::open(db_path).value();
        root = conn.query_one(
                       "SELECT rootpage FROM sqlite_master WHERE name = "
                       "'sqlite_autoindex_agents_1'",
                       [](const db::Row& row) { return row.int64(0); })
                   .value();
        conn.close();
    }
    std::string bytes = testing::read_file(db_path);
    const std::size_t page_at = static_cast<std::size_t>(root - 1) * kPage;
    const std::size_t key_at = bytes.find(largest_id, page_at);
    ASSERT_LT(key_at, page_at + kPage);
    bytes[key_at] = 'g';
    testing::write_file(db_path, bytes);
    ASSERT_TRUE(db::quick_check(db_path).value().empty());
    const auto full = db::integrity_check(db_path).value();
    ASSERT_FALSE(full.empty());

    KyvProcess kyv(home.path());
    const auto health = kyv.unhealthy_boot();
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kDamageFailureKind);
    EXPECT_EQ(health["failures"][0]["summary"], app::damaged_summary(db_path));
    EXPECT_NE(health["failures"][0]["technical"].get<std::string>().find(
                  "missing from index sqlite_autoindex_agents_1"),
              std::string::npos)
        << health.dump();
    EXPECT_EQ(kyv.call("settings_set", R"({"key":"update.channel","value":"beta"})"),
              "rejected " + app::damaged_refusal(db_path));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// A database emptied, removed, or left holding no table in a folder Kyv has
// run in is no new installation: the start says so; a folder Kyv never ran
// in stays silent.
TEST(DamagedDatabase, AnEmptiedOrMissingDatabaseWhereKyvRanBeforeIsReported) {
    {
        TempDir home;
        KyvProcess kyv(home.path());
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        EXPECT_EQ(health["healthy"], true) << health.dump();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    enum class Left { Emptied, Removed, NoTable };
    const std::pair<Left, const char*> cases[] = {
        {Left::Emptied, " empty (0 bytes),"},
        {Left::Removed, " missing,"},
        {Left::NoTable, " holding no table,"},
    };
    for (const auto& [left, words] : cases) {
        SCOPED_TRACE(words);
        TempDir home;
        const auto data_dir = testing::kyv_data_dir(home.path());
        const auto db_path = data_dir / "kyv.db";
        {
            KyvProcess kyv(home.path());
            ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(db_path.string() + side);
        std::filesystem::remove(db_path);
        if (left == Left::Emptied) testing::write_file(db_path, "");
        if (left == Left::NoTable) {
            // A valid database file, as SQLite leaves one whose tables were dropped.
            auto conn = db::Connection::open(db_path).value();
            ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (x); DROP TABLE t; VACUUM;"));
            conn.close();
            ASSERT_GT(std::filesystem::file_size(db_path), 0u);
        }

        KyvProcess kyv(home.path());
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
        const auto& failure = health["failures"][0];
        EXPECT_EQ(failure["kind"], app::kEmptiedFailureKind);
        const std::string summary = failure["summary"];
        EXPECT_NE(summary.find(db_path.string()), std::string::npos) << summary;
        EXPECT_NE(summary.find(words), std::string::npos) << summary;
        EXPECT_NE(summary.find("is not in it"), std::string::npos) << summary;
        EXPECT_NE(summary.find("kyv.db.damaged-"), std::string::npos) << summary;
        EXPECT_NE(failure["technical"].get<std::string>().find("start-up log"), std::string::npos)
            << failure.dump();
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        const std::string log = testing::read_file(data_dir / "startup.log");
        EXPECT_NE(log.find("[db.emptied] " + summary + ": "), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace kyv
