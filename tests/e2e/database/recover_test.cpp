// `kyv recover` in the real binary: a database that Kyv filled and that then
// lost one page of memories is recovered row by row (every agent, setting,
// schedule and every memory not on that page), the damaged file is kept,
// and Kyv starts on the result, saying what it lacks, for as long as the
// kept copy is there, whatever recoveries follow; recover refuses while Kyv
// or another recover runs, on a link, and when there is nothing to recover.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/memory_words.hpp"
#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/recover.hpp"
#include "platform/files.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::run_kyv;
using testing::TempDir;

constexpr std::size_t kRecoverPage = 4096;
constexpr std::int64_t kRecoverMemories = 3000;

// One SQLite variable-length integer at `at`, which moves past it.
std::uint64_t read_varint(const std::string& bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
    }
    return (value << 8) | static_cast<unsigned char>(bytes[at++]);
}

// The rowids of the cells on the table leaf page `page` (counted from 1).
std::set<std::int64_t> rowids_on_leaf(const std::string& file, std::int64_t page) {
    const std::string bytes =
        file.substr(static_cast<std::size_t>(page - 1) * kRecoverPage, kRecoverPage);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0D) << "not a table leaf";
    const auto be16 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 8) |
               static_cast<unsigned char>(bytes[at + 1]);
    };
    std::set<std::int64_t> rowids;
    for (int cell = 0; cell < be16(3); ++cell) {
        std::size_t at = static_cast<std::size_t>(be16(8 + 2 * static_cast<std::size_t>(cell)));
        (void)read_varint(bytes, at);  // the payload's size
        rowids.insert(static_cast<std::int64_t>(read_varint(bytes, at)));
    }
    return rowids;
}

std::vector<std::string> recover_column(const std::filesystem::path& db_path, const char* sql) {
    auto conn = db::Connection::open(db_path).value();
    auto values = conn.query_all(sql, [](const db::Row& row) { return row.text(0); }).value();
    conn.close();
    return values;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
    std::ranges::sort(values);
    return values;
}

// What boot_health of a Kyv started on a partly recovered database says,
// once its start has settled: that it lacks `lacks`, which may be in `kept`.
void expect_partly_recovered(const KyvProcess& kyv, const std::filesystem::path& db_path,
                             const db::recover::Lacks& lacks, const std::filesystem::path& kept) {
    kyv.wait_start_settled();
    const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
    ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
    EXPECT_EQ(health["failures"][0]["kind"], app::kPartlyRecoveredFailureKind);
    EXPECT_EQ(health["failures"][0]["summary"],
              app::partly_recovered_summary(db_path, lacks, kept));
}

TEST(Recover, ADamagedPageOfMemoriesCostsOnlyTheRowsOnIt) {
    TempDir home;
    const auto data_dir = testing::kyv_data_dir(home.path());
    const auto db_path = data_dir / "kyv.db";
    {
        // What the operator made through Kyv.
        KyvProcess kyv(home.path());
        for (const char* name : {"Ann", "Bo"})
            ASSERT_TRUE(
                kyv.call("agents_create", nlohmann::json{{"name", name}, {"role", "helper"}}.dump())
                    .starts_with("resolved "));
        ASSERT_TRUE(kyv.call("settings_set", R"({"key":"update.channel","value":"beta"})")
                        .starts_with("resolved "));
        const nlohmann::json reminder{{"title", "Water the plants"},
                                      {"rule", "once"},
                                      {"ruleDetail", "2099-01-01"},
                                      {"localTime", "09:00"},
                                      {"tz", "UTC"},
                                      {"firstFireAt", util::now_ms() + 86'400'000}};
        ASSERT_TRUE(kyv.call("schedules_create", reminder.dump()).starts_with("resolved "));
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    {
        // A long while of memories after it, all in the file.
        auto conn = db::Connection::open(db_path).value();
        testing::seed_memories(conn, "kyv", kRecoverMemories, util::now_ms());
        ASSERT_TRUE(agents::memory::refresh_word_index(conn));
        ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const db::Row& row) { return row.int64(0); }));
        conn.close();
    }
    const auto agents = sorted(recover_column(db_path, "SELECT agent_id FROM agents"));
    const auto settings =
        sorted(recover_column(db_path, "SELECT key || '=' || value FROM app_settings"));
    const auto schedules = recover_column(db_path, "SELECT title FROM task_schedules");
    ASSERT_EQ(agents.size(), 3u);
    ASSERT_EQ(schedules, std::vector<std::string>{"Water the plants"});

    // One leaf page of agent_memories in the middle of the table, overwritten.
    const auto leaves = recover_column(
        db_path,
        "SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND pagetype = 'leaf' "
        "ORDER BY pageno");
    ASSERT_GT(leaves.size(), 10u);
    const std::int64_t page = std::stoll(leaves[leaves.size() / 2]);
    std::string bytes = testing::read_file(db_path);
    const auto lost = rowids_on_leaf(bytes, page);
    ASSERT_FALSE(lost.empty());
    std::vector<std::string> surviving;
    {
        auto conn = db::Connection::open(db_path).value();
        const auto rows =
            conn.query_all("SELECT rowid, memory_id FROM agent_memories",
                           [](const db::Row& row) { return std::pair(row.int64(0), row.text(1)); })
                .value();
        for (const auto& [rowid, id] : rows)
            if (!lost.contains(rowid)) surviving.push_back(id);
        conn.close();
    }
    std::mt19937 random(80);
    for (std::size_t at = static_cast<std::size_t>(page - 1) * kRecoverPage;
         at < static_cast<std::size_t>(page) * kRecoverPage; ++at)
        bytes[at] = static_cast<char>(random());
    testing::write_file(db_path, bytes);

    const auto recovered = run_kyv(home.path(), {"recover"});
    ASSERT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find(fmt::format(
                  "  agent_memories: {} row(s) kept, {} could not be read\n",
                  kRecoverMemories - static_cast<std::int64_t>(lost.size()), lost.size())),
              std::string::npos)
        << recovered.out;
    EXPECT_NE(recovered.out.find("  agents: 3 row(s) kept\n"), std::string::npos) << recovered.out;
    EXPECT_NE(recovered.out.find("  task_schedules: 1 row(s) kept\n"), std::string::npos)
        << recovered.out;

    // The damaged file is kept beside it, byte for byte, under a name that says so.
    const auto kept = db::recover::kept_copies(db_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("kyv.db.damaged-")) << kept[0];
    EXPECT_TRUE(testing::read_file(kept[0]) == bytes);
    // The rows on that page are what the new file lacks: it says so last.
    EXPECT_TRUE(recovered.out.ends_with(fmt::format(
        "Only part of the damaged file was recovered: the database in place of {} lacks {} "
        "row(s) that could not be read, which may still be in {}. Kyv can start on it, and says "
        "so at every start until that copy is removed: remove it once nothing in it is "
        "wanted.\n",
        db_path.string(), lost.size(), kept[0].string())))
        << recovered.out;
    EXPECT_EQ(recover_column(db_path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The word index is made anew, not copied: every memory is marked for the
    // start to index, and the report names none of the index's tables.
    EXPECT_EQ(recovered.out.find("agent_memory_"), std::string::npos) << recovered.out;
    EXPECT_EQ(recover_column(db_path,
                             "SELECT (SELECT count(*) FROM agent_memory_words) || ' ' || "
                             "(SELECT count(*) FROM agent_memory_unindexed) || ' ' || "
                             "(SELECT count(*) FROM agent_memories)"),
              std::vector<std::string>{fmt::format("0 {0} {0}", surviving.size())});

    // Kyv starts on it with everything but the lost page, and says what it lacks.
    KyvProcess kyv(home.path());
    expect_partly_recovered(kyv, db_path, db::recover::Lacks{.unreadable = lost.size()}, kept[0]);
    std::vector<std::string> listed;
    for (const auto& agent : kyv.call_resolved("agents_list", nlohmann::json::object()))
        listed.push_back(agent["id"]);
    EXPECT_EQ(sorted(listed), agents);
    EXPECT_EQ(kyv.call_resolved("schedules_list", nlohmann::json::object()).size(), 1u);
    EXPECT_EQ(sorted(recover_column(db_path, "SELECT key || '=' || value FROM app_settings")),
              settings);
    EXPECT_EQ(sorted(recover_column(db_path, "SELECT memory_id FROM agent_memories")),
              sorted(surviving));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    // Indexed as a start indexes it, every memory is in the index once.
    {
        auto conn = db::Connection::open(db_path).value();
        ASSERT_TRUE(agents::memory::refresh_word_index(conn));
        conn.close();
    }
    EXPECT_EQ(recover_column(db_path,
                             "SELECT (SELECT count(*) FROM agent_memory_unindexed) || ' ' || "
                             "(SELECT count(*) FROM agent_memories WHERE rowid IN "
                             "(SELECT rowid FROM agent_memory_words))"),
              std::vector<std::string>{fmt::format("0 {}", surviving.size())});
}

// A file cut to half its length: the rows of the lost half cannot be counted
// from what is left (their index pages went with them), so the count says it
// is unknown rather than give a number that looks exact; the rows kept are
// counted exactly.
TEST(Recover, RowsThatCannotBeCountedAreSaidToBeUnknown) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    {
        KyvProcess kyv(home.path());
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    {
        auto conn = db::Connection::open(db_path).value();
        testing::seed_memories(conn, "kyv", kRecoverMemories, util::now_ms());
        ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                                   [](const db::Row& row) { return row.int64(0); }));
        conn.close();
    }
    std::filesystem::resize_file(db_path, std::filesystem::file_size(db_path) / 2);

    const auto recovered = run_kyv(home.path(), {"recover"});
    const auto at = recovered.out.find("  agent_memories: ");
    ASSERT_NE(at, std::string::npos) << recovered.out << recovered.err;
    const std::string line = recovered.out.substr(at, recovered.out.find('\n', at) - at);
    const auto kept = std::stoll(line.substr(std::string_view("  agent_memories: ").size()));
    EXPECT_LT(kept, kRecoverMemories) << line;
    EXPECT_EQ(static_cast<std::int64_t>(
                  recover_column(db_path, "SELECT memory_id FROM agent_memories").size()),
              kept);
    // Either the exact number lost, or said to be unknown.
    const std::string exact = fmt::format("{} could not be read", kRecoverMemories - kept);
    EXPECT_TRUE(line.ends_with(exact) || line.find("an unknown number") != std::string::npos)
        << line;
}

// A database as a Kyv that ran a while leaves it, with `memories` memories,
// everything in the file.
void recover_populate(const std::filesystem::path& db_path, std::int64_t memories) {
    std::filesystem::create_directories(db_path.parent_path());
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(db::migrations::bring_up_to_date(conn, db_path));
    ASSERT_TRUE(agents::assistant::ensure_assistant(conn));
    testing::seed_memories(conn, "kyv", memories, util::now_ms());
    ASSERT_TRUE(conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const db::Row& row) { return row.int64(0); }));
    conn.close();
}

// The page of agent_memories that dbstat finds by `which`, overwritten.
void overwrite_memories_page(const std::filesystem::path& db_path, const char* which) {
    const auto pages = recover_column(
        db_path, fmt::format("SELECT pageno FROM dbstat WHERE name = 'agent_memories' AND {} "
                             "ORDER BY pageno",
                             which)
                     .c_str());
    ASSERT_FALSE(pages.empty());
    const std::int64_t page = std::stoll(pages[pages.size() / 2]);
    std::string bytes = testing::read_file(db_path);
    std::mt19937 random(static_cast<unsigned>(page));
    for (std::size_t at = static_cast<std::size_t>(page - 1) * kRecoverPage;
         at < static_cast<std::size_t>(page) * kRecoverPage; ++at)
        bytes[at] = static_cast<char>(random());
    testing::write_file(db_path, bytes);
}

TEST(Recover, ASecondRecoveryKeepsWhatTheFirstTold) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    recover_populate(db_path, 300);
    // A leaf lost: the first recovery is partial.
    overwrite_memories_page(db_path, "pagetype = 'leaf'");
    const auto first = run_kyv(home.path(), {"recover"});
    ASSERT_EQ(first.exit_code, app::kRecoverPartial) << first.out << first.err;
    const auto kept = db::recover::kept_copies(db_path);
    ASSERT_EQ(kept.size(), 1u);
    const auto lost =
        300 - static_cast<std::int64_t>(recover_column(db_path, "SELECT rowid FROM agent_memories")
                                            .size());
    ASSERT_GT(lost, 0);
    // Then the root page of the recovered file's memories: a whole recovery.
    overwrite_memories_page(db_path, "path = '/'");
    const auto second = run_kyv(home.path(), {"recover"});
    ASSERT_EQ(second.exit_code, app::kRecoverDone) << second.out << second.err;
    ASSERT_EQ(db::recover::kept_copies(db_path).size(), 2u);

    // The next start names the first kept copy, as every start does until
    // that copy is removed.
    {
        KyvProcess kyv(home.path());
        expect_partly_recovered(
            kyv, db_path, db::recover::Lacks{.unreadable = static_cast<std::uint64_t>(lost)},
            kept[0]);
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    ASSERT_EQ(db::recover::partial_recoveries(db_path).size(), 1u);
    std::filesystem::remove(kept[0]);
    EXPECT_TRUE(db::recover::partial_recoveries(db_path).empty());
}

// A journal file that holds no frame (what a start that could not
// checkpoint leaves) holds nothing: the damaged file is kept without it, and
// the report names no journal.
TEST(Recover, AJournalThatHoldsNothingIsNotKeptNorNamed) {
    const struct {
        const char* what;
        std::optional<std::string> journal;
    } cases[] = {
        {"no journal file", std::nullopt},
        {"a journal of 0 bytes", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        recover_populate(db_path, 300);
        overwrite_memories_page(db_path, "pagetype = 'leaf'");
        if (c.journal) testing::write_file(db_path.string() + "-wal", *c.journal);

        const auto recovered = run_kyv(home.path(), {"recover"});
        ASSERT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
        const auto kept = db::recover::kept_copies(db_path);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(recovered.out.find(fmt::format("The damaged file is kept as {}.\n",
                                                 kept[0].string())),
                  std::string::npos)
            << recovered.out;
        EXPECT_EQ(recovered.out.find("journal"), std::string::npos) << recovered.out;
        EXPECT_FALSE(std::filesystem::exists(kept[0].string() + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));
    }
}

TEST(Recover, RefusesWhileKyvRunsOrWhenThereIsNothingToRecover) {
    {
        TempDir home;
        KyvProcess kyv(home.path());
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        const auto refused = run_kyv(home.path(), {"recover"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err,
                  fmt::format("kyv recover wrote nothing: Kyv is running in {}: stop it first, "
                              "then run `kyv recover` again\n",
                              testing::kyv_data_dir(home.path()).string()));
        EXPECT_EQ(kyv.call_resolved("boot_health", nlohmann::json::object())["healthy"], true);
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    const struct {
        const char* what;
        const char* error;
    } cases[] = {
        {"no database", "there is no database at {}"},
        {"an empty one", "{} is empty: there is nothing in it to recover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        std::filesystem::create_directories(db_path.parent_path());
        if (std::string_view(c.what) == "an empty one") testing::write_file(db_path, "");
        const auto refused = run_kyv(home.path(), {"recover"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("kyv recover wrote nothing: " +
                                            fmt::format(fmt::runtime(c.error), db_path.string())))
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }
}

// A recover that finds another one holding the folder says so, and goes on
// once it is let go; a database that is a symbolic link is left as it is,
// saying why.
TEST(Recover, RefusesWhileAnotherRecoverRunsAndOnALink) {
    {
        SCOPED_TRACE("another recover");
        TempDir home;
        const auto data_dir = testing::kyv_data_dir(home.path());
        recover_populate(data_dir / "kyv.db", 10);
        {
            // Held as a running recover holds it.
            const auto held = platform::FileLock::try_take(data_dir / app::kRecoverLockFileName);
            ASSERT_TRUE(held && *held);
            const auto refused = run_kyv(home.path(), {"recover"});
            EXPECT_EQ(refused.exit_code, app::kRecoverNothingWritten);
            EXPECT_EQ(refused.err,
                      fmt::format("kyv recover wrote nothing: another `kyv recover` is running in "
                                  "{}: let it finish, then run `kyv recover` again if it is "
                                  "still needed\n",
                                  data_dir.string()));
        }
        const auto after = run_kyv(home.path(), {"recover"});
        EXPECT_EQ(after.exit_code, app::kRecoverDone) << after.err;
        EXPECT_NE(after.out.find(" is healthy "), std::string::npos) << after.out;
    }
    {
        SCOPED_TRACE("a link");
        TempDir home;
        const auto data_dir = testing::kyv_data_dir(home.path());
        const auto target = home.path() / "elsewhere" / "kyv.db";
        recover_populate(target, 10);
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_symlink(target, data_dir / "kyv.db");
        const std::string bytes = testing::read_file(target);
        const auto refused = run_kyv(home.path(), {"recover"});
        EXPECT_EQ(refused.exit_code, app::kRecoverNothingWritten);
        EXPECT_TRUE(refused.err.starts_with(
            fmt::format("kyv recover wrote nothing: {} is a symbolic link to {}: ",
                        (data_dir / "kyv.db").string(), target.string())))
            << refused.err;
        EXPECT_TRUE(std::filesystem::is_symlink(data_dir / "kyv.db"));
        EXPECT_TRUE(testing::read_file(target) == bytes);
        EXPECT_TRUE(db::recover::kept_copies(data_dir / "kyv.db").empty());
    }
}

TEST(Recover, IsListedByTheCommandLinesHelp) {
    TempDir home;
    for (const auto& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
        const auto help = run_kyv(home.path(), args);
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_NE(help.out.find("\n  recover "), std::string::npos) << help.out;
    }
}

}  // namespace
}  // namespace kyv
