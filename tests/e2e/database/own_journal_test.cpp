// Only the file's own journal is folded into it, in the real binary: a
// journal Kyv did not write for this file (another Kyv's, another database's,
// one of another page size, any journal after a clean stop) is set aside
// before the start opens the file, which it leaves byte for byte as it was,
// and boot_health names where it lies; `kyv recover` keeps every row of the
// file and keeps the journal beside its copy. Kyv's own journal after a kill
// is still folded in. A start that stops on its file copies no journal into
// it on the way out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "app/db_health.hpp"
#include "app/recover.hpp"
#include "db/connection.hpp"
#include "db/own_journal.hpp"
#include "db/recover.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

constexpr std::int64_t kJournalHomeMemories = 300;

std::int64_t journal_count(const std::filesystem::path& db_path, std::string_view sql) {
    auto conn = db::Connection::open(db_path).value();
    const auto count = conn.query_one(sql, [](const db::Row& row) { return row.int64(0); });
    conn.close();
    return count.value_or(-1);
}

// Kyv started in `home`, made to remember `texts`, and killed: its journal
// holds them.
void journal_remember_and_kill(const std::filesystem::path& home,
                               const std::vector<std::string>& texts) {
    KyvProcess kyv(home);
    kyv.wait_start_settled();
    for (const auto& text : texts)
        kyv.call_resolved("kyv_remember_this", nlohmann::json{{"text", text}});
    EXPECT_EQ(kyv.stop(SIGKILL).signal, SIGKILL);
}

// The journal of another Kyv that remembered 20 things and was killed.
std::string journal_of_another_kyv() {
    TempDir other;
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) texts.push_back(fmt::format("the other Kyv's note {}", i));
    journal_remember_and_kill(other.path(), texts);
    return testing::read_file(testing::kyv_data_dir(other.path()) / "kyv.db-wal");
}

// The journal of a database that is not Kyv's, of pages of `page` bytes.
std::string journal_of_another_database(int page) {
    TempDir other;
    const auto path = other.path() / "other.db";
    auto conn = db::Connection::open(path).value();
    EXPECT_TRUE(
        conn.exec_batch(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; "
                                    "CREATE TABLE notes (body TEXT)",
                                    page)));
    EXPECT_TRUE(conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Into its journal alone: no checkpoint now or when it closes.
    EXPECT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
              SQLITE_OK);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(conn.execute("INSERT INTO notes VALUES (?1)", {fmt::format("note {}", i)}));
    conn.close();
    return testing::read_file(path.string() + "-wal");
}

constexpr std::string_view kOwnJournalMemories = "SELECT count(*) FROM agent_memories";
constexpr std::string_view kOwnJournalMine =
    "SELECT count(*) FROM agent_memories WHERE content = 'mine, remembered before the kill'";

TEST(OwnJournal, AJournalThatIsNotTheFilesOwnIsSetAsideAndTheFileLeftAsItWas) {
    const std::string other_kyv = journal_of_another_kyv();
    ASSERT_FALSE(other_kyv.empty());
    enum class Before { Nothing, CleanStop, Kill };
    const struct {
        const char* what;
        Before before;  // what Kyv did on the file before the journal came
        std::string journal;
        std::string why;  // empty: the file's own, folded in
    } cases[] = {
        {"another Kyv's journal after a kill", Before::Kill, other_kyv,
         "it is not the journal Kyv last wrote"},
        {"another Kyv's journal after a clean stop", Before::CleanStop, other_kyv,
         "the file is as Kyv's last clean stop left it, with no journal"},
        {"another database's journal", Before::Nothing, journal_of_another_database(4096),
         "Kyv has no record of writing it"},
        {"a journal of 8192-byte pages", Before::CleanStop, journal_of_another_database(8192),
         "its pages are of 8192 bytes, and those of the database file of 4096"},
        // The control: Kyv's own journal after a kill, folded in.
        {"Kyv's own journal after a kill", Before::Kill, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
        testing::fill_kyv_database(db_path, kJournalHomeMemories);
        if (c.before != Before::Nothing) {
            KyvProcess kyv(home.path());
            kyv.wait_start_settled();
            EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        if (c.before == Before::Kill)
            journal_remember_and_kill(home.path(), {"mine, remembered before the kill"});
        if (!c.journal.empty()) testing::write_file(db_path.string() + "-wal", c.journal);
        const std::string before = testing::read_file(db_path);

        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        const auto aside = db::journals_set_aside(db_path);
        if (c.why.empty()) {
            EXPECT_EQ(health["healthy"], true) << health.dump();
            EXPECT_TRUE(aside.empty());
        } else {
            // Nothing of it reached the file, and the user is told where it is.
            EXPECT_TRUE(testing::read_file(db_path) == before);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(testing::read_file(aside[0]) == c.journal);
            ASSERT_EQ(health["failures"].size(), 1u) << health.dump();
            const auto& failure = health["failures"][0];
            EXPECT_EQ(failure["kind"], app::kForeignJournalFailureKind);
            EXPECT_EQ(failure["summary"], app::journal_set_aside_summary(db_path, aside[0]));
            EXPECT_TRUE(failure["technical"].get<std::string>().starts_with(c.why))
                << failure.dump();
        }
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        // Every memory of the file is there, and those of its own journal.
        EXPECT_EQ(journal_count(db_path, kOwnJournalMemories),
                  kJournalHomeMemories + (c.why.empty() ? 1 : 0));
        EXPECT_EQ(journal_count(db_path, kOwnJournalMine), c.why.empty() ? 1 : 0);
        if (c.why.empty()) continue;
        // Said at every start while it is there.
        KyvProcess again(home.path());
        const auto later = again.unhealthy_boot();
        ASSERT_EQ(later["failures"].size(), 1u) << later.dump();
        EXPECT_EQ(later["failures"][0]["kind"], app::kForeignJournalFailureKind);
        EXPECT_EQ(again.stop(SIGTERM).exit_code, 0);
    }
}

// A journal another program holds open while Kyv starts is live: the two
// share it, as SQLite shares a journal, and nothing is set aside.
TEST(OwnJournal, AJournalAProgramHoldsOpenIsLiveAndShared) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    testing::fill_kyv_database(db_path, kJournalHomeMemories);
    auto conn = db::Connection::open(db_path).value();
    ASSERT_TRUE(conn.execute(
        "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
        "provenance, visibility, confidence, created_at, updated_at) VALUES ('held', 'kyv', "
        "'SEMANTIC', 'mine, remembered before the kill', 'NORMAL', 'USER_STATEMENT', 'PRIVATE', "
        "0.7, 1, 1)"));
    ASSERT_FALSE(testing::read_file(db_path.string() + "-wal").empty());
    {
        KyvProcess kyv(home.path());
        kyv.wait_start_settled();
        const auto health = kyv.call_resolved("boot_health", nlohmann::json::object());
        EXPECT_EQ(health["healthy"], true) << health.dump();
        EXPECT_TRUE(db::journals_set_aside(db_path).empty());
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    conn.close();
    EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), kJournalHomeMemories + 1);
    EXPECT_EQ(journal_count(db_path, kOwnJournalMine), 1);
}

// `kyv recover` run before any start: the journal of another Kyv beside the
// file is not folded in; every row of the file is kept, the journal beside
// the kept copy.
TEST(OwnJournal, RecoverKeepsEveryRowOfTheFileAndTheJournalBesideItsCopy) {
    const std::string other_kyv = journal_of_another_kyv();
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    testing::fill_kyv_database(db_path, kJournalHomeMemories);
    journal_remember_and_kill(home.path(), {"mine, remembered before the kill"});
    testing::write_file(db_path.string() + "-wal", other_kyv);

    const auto recovered = testing::run_kyv(home.path(), {"recover"});
    EXPECT_EQ(recovered.exit_code, app::kRecoverPartial) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("  its journal could not be folded in (it is not the journal "
                                 "Kyv last wrote)"),
              std::string::npos)
        << recovered.out;
    EXPECT_NE(
        recovered.out.find(fmt::format("  agent_memories: {} row(s) kept\n", kJournalHomeMemories)),
        std::string::npos)
        << recovered.out;
    const auto kept = db::recover::kept_copies(db_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(testing::read_file(kept[0].string() + "-wal") == other_kyv);
    EXPECT_EQ(journal_count(db_path, kOwnJournalMemories), kJournalHomeMemories);
}

// A start that stops on its file (a page of its list of tables overwritten,
// Kyv's own journal beside it) copies nothing of the journal into it on the
// way out: the file and the journal are as they were.
TEST(OwnJournal, AStartThatStopsOnADamagedFileLeavesItByteForByte) {
    TempDir home;
    const auto db_path = testing::kyv_data_dir(home.path()) / "kyv.db";
    testing::fill_kyv_database(db_path, kJournalHomeMemories);
    journal_remember_and_kill(home.path(), {"mine, remembered before the kill"});
    std::int64_t page = 0;
    {
        auto conn = db::Connection::open(db_path).value();
        ASSERT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        page = conn.query_one("SELECT max(pageno) FROM dbstat WHERE name = 'sqlite_schema' AND "
                              "pagetype = 'leaf'",
                              [](const db::Row& row) { return row.int64(0); })
                   .value();
        conn.close();
    }
    ASSERT_GT(page, 1);
    std::string bytes = testing::read_file(db_path);
    bytes.replace(static_cast<std::size_t>(page - 1) * 4096, 4096, std::string(4096, 'x'));
    testing::write_file(db_path, bytes);
    const std::string journal = testing::read_file(db_path.string() + "-wal");
    ASSERT_FALSE(journal.empty());

    const auto run = testing::run_kyv(home.path(), {});
    EXPECT_EQ(run.exit_code, app::kUnreadableDatabaseExitCode) << run.err;
    EXPECT_NE(run.err.find("Kyv has changed nothing in it"), std::string::npos) << run.err;
    EXPECT_TRUE(testing::read_file(db_path) == bytes);
    EXPECT_TRUE(testing::read_file(db_path.string() + "-wal") == journal);
}

}  // namespace
}  // namespace kyv
