// The migration runner on real database files: the baseline schema against
// its golden copy, partial and newer versions, failures and rollback, legacy
// tables, snapshots, the error texts and the schema's own constraints.
#include <gtest/gtest.h>

#include <vector>

#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "fixtures/temp_db.hpp"
#include "schema_golden.hpp"

namespace kyv::db::migrations {
namespace {

using kyv::testing::TempDb;
using namespace std::chrono_literals;

using kyv::testing::read_int;
using kyv::testing::read_text;

// The clock gives the same `now` at each call, so the recorded times and snapshot names can be
// written out in full: 1000 gives "kyv.db.pre-v2-1000.bak". The registry is a span and owns
// nothing, so a local array passed in must outlive the run.
RunOptions fixed_clock(std::span<const Migration> registry = kMigrations, std::int64_t now = 1000) {
    return {registry, [now] { return now; }};
}

std::vector<std::string> column_names(Connection& conn, const std::string& table) {
    return conn.query_all("SELECT name FROM pragma_table_info(?1)", {table}, read_text).value();
}

// Each entry is written as "id:name" with a space after it, so the expected strings end in a space
// too. The order of the list is kept, so a wrong order of migrations fails the comparison.
std::string applied_text(const MigrationReport& report) {
    std::string out;
    for (const auto& [name, id] : report.applied) out += fmt::format("{}:{} ", id, name);
    return out;
}

TEST(Migrations, NewDatabaseGetsTheWholeBaselineSchema) {
    TempDb tmp;
    auto conn = tmp.connect();
    // This is the chain alone; the tables that no migration makes come with bring_up_to_date and
    // are not counted here.
    auto report = run(conn, tmp.path(), fixed_clock());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->from_version, 0);
    EXPECT_EQ(report->to_version, 10);
    EXPECT_EQ(
        applied_text(*report),
        "1:adopt_baseline_schema 2:task_schedules 3:agent_identity 4:app_settings 5:notifications "
        "6:office_layout 7:memory_rank_index 8:memory_damage_index 9:memory_word_index 10:memory_word_taken_guard ");
    // The whole chain on a new file leaves no snapshot behind; copies are tested further down with
    // a registry that asks for one.
    EXPECT_TRUE(report->snapshots.empty());

    EXPECT_EQ(conn.user_version().value(), 10);
    // The golden text carries one extra character at its start, which substr(1) drops before the
    // comparison.
    EXPECT_EQ(kyv::testing::schema_of(conn), kyv::testing::kSchemaV10Golden.substr(1));
    EXPECT_EQ(
        conn.query_all(
                "SELECT id || ' ' || name || ' ' || applied_at FROM schema_migrations ORDER BY id",
                read_text)
            .value(),
        (std::vector<std::string>{
            "1 adopt_baseline_schema 1000", "2 task_schedules 1000", "3 agent_identity 1000",
            "4 app_settings 1000", "5 notifications 1000", "6 office_layout 1000",
            "7 memory_rank_index 1000", "8 memory_damage_index 1000", "9 memory_word_index 1000",
            "10 memory_word_taken_guard 1000"}));
    // The name filter leaves out the tables SQLite keeps for itself, such as sqlite_sequence.
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                             "AND name NOT LIKE 'sqlite_%'",
                             read_int)
                  .value(),
              42);  // 35, and the word index's seven (its virtual tables and theirs)
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a null sql
    // column, so only those made by a CREATE INDEX statement are counted.
    EXPECT_EQ(conn.query_one(
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL",
                      read_int)
                  .value(),
              37);
    const auto task_columns = column_names(conn, "agent_tasks");
    EXPECT_EQ(task_columns.size(), 21u);
    EXPECT_EQ(task_columns.back(), "not_before");
}

TEST(Migrations, ReRunningOnAnUpToDateFileChangesNothing) {
    TempDb tmp;
    {
        auto conn = tmp.connect();
        // No clock is given, since nothing in this test depends on the recorded times. The
        // connection closes at the end of the block, before the file's bytes are taken.
        ASSERT_TRUE(run(conn, tmp.path()));
    }
    const std::string before = kyv::testing::read_file(tmp.path());
    auto conn = tmp.connect();
    auto report = run(conn, tmp.path());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->from_version, 10);
    EXPECT_EQ(report->to_version, 10);
    EXPECT_TRUE(report->applied.empty());
    // Comparing bytes also catches a write that would leave the version and the schema as they
    // were.
    EXPECT_EQ(kyv::testing::read_file(tmp.path()), before);
}

TEST(Migrations, FileAtVersionThreeAppliesOnlyFourToTen) {
    TempDb tmp;
    auto conn = tmp.connect();
    // The first three entries of the registry make the file that a build knowing only those three
    // would leave.
    ASSERT_TRUE(run(conn, tmp.path(), fixed_clock(kMigrations.first(3))));
    ASSERT_EQ(conn.user_version().value(), 3);
    // Migration 4 makes app_settings, so its absence shows that the first run really stopped at 3.
    // The query gives an empty optional when no row matches, and value() only unwraps the result
    // around it.
    EXPECT_FALSE(
        conn.query_optional("SELECT 1 FROM sqlite_master WHERE name = 'app_settings'", read_int)
            .value());

    auto report = run(conn, tmp.path());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->from_version, 3);
    EXPECT_EQ(report->to_version, 10);
    EXPECT_EQ(applied_text(*report),
              "4:app_settings 5:notifications 6:office_layout 7:memory_rank_index "
              "8:memory_damage_index 9:memory_word_index 10:memory_word_taken_guard ");
    EXPECT_EQ(kyv::testing::schema_of(conn), kyv::testing::kSchemaV10Golden.substr(1));
}

// A file of a build before migration 10 holds the word index's insert
// trigger without its guard: migration 10 makes it again with the guard,
// and the file's schema is this build's.
TEST(Migrations, TheWordIndexInsertTriggerGetsItsGuard) {
    TempDb tmp;
    auto conn = tmp.connect();
    // Stopping at nine leaves migration 10 still to run on this file.
    ASSERT_TRUE(run(conn, tmp.path(), fixed_clock(kMigrations.first(9))));
    // The unguarded trigger is put in by hand, so the test does not depend on the form the first
    // nine migrations write. Before an insert it deletes the index row of a stored memory with the
    // same memory_id and lists that memory's rowid as unindexed, unless it is listed already. With
    // no such memory both statements change nothing.
    ASSERT_TRUE(conn.exec_batch(
        "DROP TRIGGER agent_memory_words_taken_by_insert; "
        "CREATE TRIGGER agent_memory_words_taken_by_insert BEFORE INSERT ON agent_memories BEGIN "
        "DELETE FROM agent_memory_words WHERE rowid = (SELECT rowid FROM agent_memories WHERE "
        "memory_id = new.memory_id); INSERT INTO agent_memory_unindexed (memory_rowid) SELECT "
        "m.rowid FROM agent_memories m WHERE m.memory_id = new.memory_id AND NOT EXISTS (SELECT "
        "1 FROM agent_memory_unindexed WHERE memory_rowid = m.rowid); END;"));
    auto report = run(conn, tmp.path(), fixed_clock());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(applied_text(*report), "10:memory_word_taken_guard ");
    EXPECT_EQ(kyv::testing::schema_of(conn), kyv::testing::kSchemaV10Golden.substr(1));
}

TEST(Migrations, NewerFileIsRefusedUntouched) {
    TempDb tmp;
    {
        auto conn = tmp.connect();
        // The version is one above the last known migration, and the extra table stands for
        // content this build knows nothing of. A new migration must raise the number here as well.
        ASSERT_TRUE(conn.exec_batch("CREATE TABLE future (x); PRAGMA user_version = 11;"));
    }
    const std::string before = kyv::testing::read_file(tmp.path());
    auto conn = tmp.connect();
    auto report = run(conn, tmp.path());
    ASSERT_FALSE(report);
    // get_if gives null when the error is of another kind, so the assertion below fails instead of
    // the access throwing.
    const auto* newer = std::get_if<NewerSchema>(&report.error().kind);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->found, 11);
    EXPECT_EQ(newer->known, 10);
    EXPECT_EQ(kyv::testing::read_file(tmp.path()), before);
}

// A registry whose second migration fails half-way through its step.
TEST(Migrations, FailingStepRollsBackToTheLastWholeVersion) {
    // The first migration succeeds, the second fails after writing, and the third would succeed
    // but must not be reached. The array is a local that fixed_clock only refers to, so it has to
    // stay alive through the run.
    const Migration registry[] = {
        {1, "first", [](Connection& c) { return c.exec_batch("CREATE TABLE one (x)"); }},
        {2, "second",
         [](Connection& c) -> Result<void> {
             // These statements succeed, so by the time the step fails there is a new table, and a
             // row in the first migration's table, to be undone.
             TRY(c.exec_batch("CREATE TABLE two (x); INSERT INTO one VALUES (1);"));
             return c.exec_batch("INSERT INTO nowhere VALUES (1)");
         }},
        {3, "third", [](Connection& c) { return c.exec_batch("CREATE TABLE three (x)"); }},
    };
    TempDb tmp;
    auto conn = tmp.connect();
    auto report = run(conn, tmp.path(), fixed_clock(registry));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(),
              "migration 2 (second) failed and was rolled back; database remains at version 1: "
              "no such table: nowhere");
    // A transaction left open would keep its lock on the file and make the next BEGIN on this
    // connection fail.
    EXPECT_FALSE(conn.in_transaction());
    // Migration 1 was committed in a transaction of its own, so the failure of migration 2 does
    // not take it back.
    EXPECT_EQ(conn.user_version().value(), 1);
    EXPECT_EQ(conn.query_all("SELECT name FROM schema_migrations", read_text).value(),
              std::vector<std::string>{"first"});
    // The table stays, as migration 1 made it, but the row migration 2 put into it is gone.
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM one", read_int).value(), 0);
    EXPECT_EQ(
        conn.query_all("SELECT name FROM sqlite_master WHERE name IN ('two', 'three')", read_text)
            .value(),
        std::vector<std::string>{});

    // The first migration failing leaves a new file at version 0, with nothing.
    TempDb fresh;
    auto conn2 = fresh.connect();
    // The missing table name is a syntax error, so this step fails without having made anything.
    const Migration broken[] = {
        {1, "broken", [](Connection& c) { return c.exec_batch("CREATE TABLE (x)"); }}};
    auto failed = run(conn2, fresh.path(), fixed_clock(broken));
    ASSERT_FALSE(failed);
    // std::get throws if the error is of another kind, which also fails the test.
    EXPECT_EQ(std::get<StepFailed>(failed.error().kind).version, 0);
    EXPECT_EQ(conn2.user_version().value(), 0);
    // The count covers the runner's own table too: not even schema_migrations may be left behind.
    EXPECT_EQ(conn2.query_one("SELECT count(*) FROM sqlite_master", read_int).value(), 0);
}

// What the start runs on a new file: the same schema as the chain and then
// the tables no migration makes, every migration recorded, in WAL mode.
TEST(BringUpToDate, ANewFileEndsAsTheChainAndTheUnversionedTablesLeaveIt) {
    // This file is the yardstick: the chain is run step by step and the unversioned batches after
    // it, and the new file below must end with the same schema text.
    TempDb chain;
    auto by_chain = chain.connect();
    ASSERT_TRUE(run(by_chain, chain.path(), fixed_clock()));
    for (std::string_view batch : schema::kUnversionedBatches)
        ASSERT_TRUE(by_chain.exec_batch(batch));

    TempDb tmp;
    auto conn = tmp.connect();
    auto report = bring_up_to_date(conn, tmp.path(), fixed_clock());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->from_version, 0);
    EXPECT_EQ(report->to_version, 10);
    EXPECT_EQ(applied_text(*report),
              "1:adopt_baseline_schema 2:task_schedules 3:agent_identity 4:app_settings "
              "5:notifications 6:office_layout 7:memory_rank_index 8:memory_damage_index "
              "9:memory_word_index 10:memory_word_taken_guard ");
    EXPECT_EQ(kyv::testing::schema_of(conn), kyv::testing::schema_of(by_chain));
    // The new file's text goes on past the golden one, which covers the chain alone, so only its
    // beginning can be compared.
    EXPECT_TRUE(kyv::testing::schema_of(conn).starts_with(kyv::testing::kSchemaV10Golden.substr(1)));
    EXPECT_EQ(conn.user_version().value(), 10);
    // Each migration has its own row although the file is new, so a later start finds the same
    // history as on a file that walked the chain.
    EXPECT_EQ(conn.query_all("SELECT id || ' ' || applied_at FROM schema_migrations ORDER BY id",
                             read_text)
                  .value(),
              (std::vector<std::string>{"1 1000", "2 1000", "3 1000", "4 1000", "5 1000", "6 1000",
                                        "7 1000", "8 1000", "9 1000", "10 1000"}));
    // SQLite stores WAL mode in the file itself, so later connections find it without asking for
    // it.
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode", read_text).value(), "wal");

    // Again: an up-to-date file, nothing to do.
    auto again = bring_up_to_date(conn, tmp.path(), fixed_clock());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->from_version, 10);
    EXPECT_TRUE(again->applied.empty());
}

// All or nothing on a new file: a failing migration leaves it empty, and the
// next start begins again from nothing. An older file walks the chain, each
// migration in its own transaction, as `run` does.
TEST(BringUpToDate, ANewFileGetsAllOrNothingAnOlderOneWalksTheChain) {
    // The first migration works and the second fails, so a new file shows whether the work of the
    // first is kept or undone.
    const Migration registry[] = {
        {1, "first", [](Connection& c) { return c.exec_batch("CREATE TABLE one (x)"); }},
        {2, "second", [](Connection& c) { return c.exec_batch("INSERT INTO nowhere VALUES (1)"); }},
    };
    TempDb fresh;
    auto conn = fresh.connect();
    auto failed = bring_up_to_date(conn, fresh.path(), fixed_clock(registry));
    ASSERT_FALSE(failed);
    // The remaining version is 0 here, while `run` would stay at 1 after the same failure: on a
    // new file the migrations share one transaction.
    EXPECT_EQ(failed.error().display(),
              "migration 2 (second) failed and was rolled back; database remains at version 0: "
              "no such table: nowhere");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(conn.user_version().value(), 0);
    // Even table one, whose migration succeeded, is gone.
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM sqlite_master", read_int).value(), 0);

    TempDb older;
    auto old_conn = older.connect();
    // With three migrations recorded the file is no longer new, so the rest are applied to it one
    // by one.
    ASSERT_TRUE(run(old_conn, older.path(), fixed_clock(kMigrations.first(3))));
    auto report = bring_up_to_date(old_conn, older.path(), fixed_clock());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->from_version, 3);
    EXPECT_EQ(applied_text(*report),
              "4:app_settings 5:notifications 6:office_layout 7:memory_rank_index "
              "8:memory_damage_index 9:memory_word_index 10:memory_word_taken_guard ");
    // The match is exact here, not just at the beginning: the older file gets the chain's schema
    // without the unversioned tables a new file ends with.
    EXPECT_EQ(kyv::testing::schema_of(old_conn), kyv::testing::kSchemaV10Golden.substr(1));
}

// A new file's first rows come in the transaction that makes it; rows that
// fail are taken back alone, the file is made all the same; a file that
// exists already never gets them.
TEST(BringUpToDate, FirstRowsComeWithANewFileAlone) {
    const auto count_context = [](Connection& c) {
        return c.query_one("SELECT count(*) FROM context", read_int).value();
    };
    // Makes a callback that inserts one row and then, if asked, fails, so that there is something
    // to take back. The inner lambda copies fail_after, because the outer call has returned by the
    // time the callback runs.
    const auto rows_then = [](bool fail_after) {
        return [fail_after](Connection& c) -> Result<void> {
            TRY(c.execute("INSERT INTO context (key, value) VALUES ('first', 'row')"));
            if (fail_after) return fail("refused");
            return {};
        };
    };
    for (const bool fail_after : {false, true}) {
        TempDb fresh;
        auto conn = fresh.connect();
        RunOptions options = fixed_clock();
        options.first_rows = rows_then(fail_after);
        auto report = bring_up_to_date(conn, fresh.path(), options);
        // The report is a success in both rounds: a failure in the first rows does not fail the
        // start.
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_FALSE(conn.in_transaction());
        EXPECT_EQ(conn.user_version().value(), 10);
        EXPECT_TRUE(
            kyv::testing::schema_of(conn).starts_with(kyv::testing::kSchemaV10Golden.substr(1)));
        // Without the failure the row is there and the count is 1. With it the insert had already
        // succeeded, yet the count is 0 while the version is still 10.
        EXPECT_EQ(count_context(conn), fail_after ? 0 : 1) << fail_after;
    }

    TempDb older;
    auto conn = older.connect();
    ASSERT_TRUE(run(conn, older.path(), fixed_clock(kMigrations.first(3))));
    RunOptions options = fixed_clock();
    // These rows would succeed if they were run, so a count of 0 can only mean that the older file
    // did not get them.
    options.first_rows = rows_then(false);
    ASSERT_TRUE(bring_up_to_date(conn, older.path(), options));
    EXPECT_EQ(count_context(conn), 0);
}

// Another writer holds the lock past the runner's busy timeout: the
// migration cannot begin, and the file stays where it was.
TEST(Migrations, LockedFileFailsTheStepWithoutChangingIt) {
    TempDb tmp;
    auto holder = tmp.connect();
    // BEGIN IMMEDIATE takes the write lock at once. Others can still read, so the runner gets as
    // far as the version and fails only when it wants to write.
    ASSERT_TRUE(holder.exec_batch("BEGIN IMMEDIATE; CREATE TABLE held (x);"));
    // The short timeout makes the wait for the lock end after about ten milliseconds.
    auto conn = tmp.connect(10ms);
    auto report = run(conn, tmp.path());
    ASSERT_FALSE(report);
    // The text is that of any failed step, with SQLite's own message at its end, although no
    // statement of the migration was run.
    EXPECT_EQ(report.error().display(),
              "migration 1 (adopt_baseline_schema) failed and was rolled back; database remains at "
              "version 0: "
              "database is locked");
    ASSERT_TRUE(holder.exec_batch("ROLLBACK"));
    EXPECT_EQ(conn.user_version().value(), 0);
}

// Tables made before the migrations existed: late columns are added where
// missing (wherever the others stand) and old agents get state_since.
TEST(Migrations, LegacyTablesGetTheLateColumnsAndTheBackFill) {
    TempDb tmp;
    auto conn = tmp.connect();
    // An older build's agents table (archived_at in the middle, no
    // state_since), then that build's other tables as its store made them.
    ASSERT_TRUE(conn.exec_batch(R"sql(
        CREATE TABLE agents (agent_id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL,
            archived_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
        INSERT INTO agents (agent_id, name, role, archived_at, created_at, updated_at)
            VALUES ('a1', 'Ada', 'r', NULL, 111, 5), ('a2', 'Bo', 'r', 9, 222, 5);
    )sql"));
    // The batch runs with the older agents table already in place and leaves it alone: the columns
    // checked below still have archived_at in the middle.
    ASSERT_TRUE(conn.exec_batch(schema::kAgentsTables));
    // The row names no recipient_kind, so the value read back after the run has to come from the
    // migration.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO agent_messages (message_id, thread_id, sender, recipient, kind, "
        "priority, content, state, created_at) VALUES ('m', 't', 's', 'r', 'k', 'p', 'c', "
        "'NEW', 1)"));
    auto report = run(conn, tmp.path());
    ASSERT_TRUE(report) << report.error().display();
    // archived_at is found where it stands and not added again; state_since is new and goes to the
    // end.
    EXPECT_EQ(column_names(conn, "agents"),
              (std::vector<std::string>{"agent_id", "name", "role", "archived_at", "created_at",
                                        "updated_at", "state_since"}));
    EXPECT_EQ(column_names(conn, "agent_messages").back(), "recipient_kind");
    // The row stored before the column was added reads as AGENT, not as null.
    EXPECT_EQ(conn.query_one("SELECT recipient_kind FROM agent_messages", read_text).value(),
              "AGENT");
    // state_since is taken from created_at: 111 and 222, where updated_at is 5 in both rows and a2
    // was archived at 9. coalesce is needed because joining a null with || would make the whole
    // text null.
    EXPECT_EQ(
        conn.query_all("SELECT agent_id || '=' || state_since || '/' || coalesce(archived_at, '-') "
                       "FROM agents ORDER BY agent_id",
                       read_text)
            .value(),
        (std::vector<std::string>{"a1=111/-", "a2=222/9"}));
    EXPECT_EQ(column_names(conn, "agent_tasks").back(), "not_before");
}

TEST(Migrations, AddColumnIfMissingAddsOnceAndTakesOnlyPlainNames) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (a TEXT)"));
    // True means the column was added, false that it was there already. A second plain ALTER TABLE
    // would fail with a duplicate column name instead, so a migration can make this call on a
    // table in either state.
    EXPECT_EQ(add_column_if_missing(conn, "t", "b", "INTEGER NOT NULL DEFAULT 0").value(), true);
    EXPECT_EQ(add_column_if_missing(conn, "t", "b", "INTEGER NOT NULL DEFAULT 0").value(), false);
    EXPECT_EQ(column_names(conn, "t"), (std::vector<std::string>{"a", "b"}));

    // A missing table is an error, not false, so a caller cannot take it for a column that is
    // already there.
    EXPECT_EQ(add_column_if_missing(conn, "missing", "b", "TEXT").error(),
              "no such table: missing");
    // SQL cannot bind a table or column name as a parameter, so names become part of the
    // statement's text. One with a quote, space or semicolon would change what the statement says
    // and is refused, with the name in the message.
    EXPECT_EQ(add_column_if_missing(conn, "t') --", "b", "TEXT").error(),
              "not a plain table name: t') --");
    EXPECT_EQ(add_column_if_missing(conn, "t", "c; DROP TABLE t", "TEXT").error(),
              "not a plain column name: c; DROP TABLE t");
}

TEST(Migrations, EnableWalSwitchesTheJournal) {
    TempDb tmp;
    auto conn = tmp.connect();
    EXPECT_EQ(enable_wal(conn).value(), "wal");
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE t (x)"));
    // The connection has to be open still: SQLite removes the -wal file when the last connection
    // closes normally.
    EXPECT_TRUE(std::filesystem::exists(tmp.path().string() + "-wal"));
    // A second connection that asks for nothing sees WAL as well, since the mode belongs to the
    // file.
    EXPECT_EQ(tmp.connect().query_one("PRAGMA journal_mode", read_text).value(), "wal");
}

// A registry that asks for a copy before its second migration.
TEST(Migrations, SnapshotsAreWrittenBeforeTheirMigrationUnderAFreeName) {
    // The last field, true on the second entry, asks for the copy; the first entry leaves it at
    // its default and gets none.
    const Migration registry[] = {
        {1, "first", [](Connection& c) { return c.exec_batch("CREATE TABLE one (x)"); }},
        {2, "second", [](Connection& c) { return c.exec_batch("CREATE TABLE two (x)"); }, true},
    };
    struct Case {
        std::vector<std::string> taken;  // names that exist beforehand
        std::string expected;
    };
    // The name holds the migration's number and the clock's time: v2 and 1000. If it is taken, -1
    // is tried and then -2, so with two names taken the copy ends in -1000-2.bak.
    const Case cases[] = {
        {{}, "kyv.db.pre-v2-1000.bak"},
        {{"kyv.db.pre-v2-1000.bak"}, "kyv.db.pre-v2-1000-1.bak"},
        {{"kyv.db.pre-v2-1000.bak", "kyv.db.pre-v2-1000-1.bak"}, "kyv.db.pre-v2-1000-2.bak"},
    };
    for (const auto& c : cases) {
        TempDb tmp;
        for (const auto& name : c.taken) kyv::testing::write_file(tmp.dir() / name, "taken");
        auto conn = tmp.connect();
        auto report = run(conn, tmp.path(), fixed_clock(registry));
        ASSERT_TRUE(report) << report.error().display();
        // Two migrations ran but only one copy was made, the one before migration 2.
        ASSERT_EQ(report->snapshots.size(), 1u);
        EXPECT_EQ(report->snapshots[0], tmp.dir() / c.expected);
        // The copy holds the file as it was just before migration 2.
        auto copy = Connection::open(report->snapshots[0]).value();
        // The copy is a database of its own at version 1, so it can be opened and used as it is.
        EXPECT_EQ(copy.user_version().value(), 1);
        // The pattern t% would find table two if the copy had been taken too late; only table one
        // may be there.
        EXPECT_EQ(
            copy.query_all("SELECT name FROM sqlite_master WHERE name LIKE 't%' OR name = 'one'",
                           read_text)
                .value(),
            std::vector<std::string>{"one"});
        // The files that held the names before must keep their content: a copy does not overwrite
        // an earlier one.
        for (const auto& name : c.taken)
            EXPECT_EQ(kyv::testing::read_file(tmp.dir() / name), "taken");
    }

    // The copy cannot be written: the migration is not attempted.
    TempDb tmp;
    auto conn = tmp.connect();
    // The connection works on the file in tmp, while the path given to run decides where the copy
    // goes. Pointing it at a folder that does not exist makes the copy fail and leaves the
    // database itself usable.
    const auto elsewhere = tmp.dir() / "no-such-folder" / "kyv.db";
    auto report = run(conn, elsewhere, fixed_clock(registry));
    ASSERT_FALSE(report);
    EXPECT_EQ(
        report.error().display(),
        fmt::format(
            "could not write the pre-migration snapshot for migration 2 (second) to {}; migration "
            "NOT attempted, database remains at version 1: unable to open database: {}",
            (tmp.dir() / "no-such-folder" / "kyv.db.pre-v2-1000.bak").string(),
            (tmp.dir() / "no-such-folder" / "kyv.db.pre-v2-1000.bak").string()));
    // Migration 1 needed no copy and was committed; migration 2 was not begun, so the version
    // stays at 1.
    EXPECT_EQ(conn.user_version().value(), 1);
}

TEST(Migrations, ErrorTextsAndFailureReports) {
    const std::string rule(70, '=');
    const std::string head = "\n" + rule + "\nKYV DATABASE MIGRATION FAILED\n" + rule + "\n";
    const std::string tail = rule + "\n";
    const std::string newer_tail =
        "  Do not run a build that expects a newer schema against it.\n" + rule + "\n";
    // The middle part of the report names the version the file is at, for the errors that know it.
    const auto intact = [](int v) {
        return fmt::format(
            "  The database was NOT left half-migrated: it is at schema\n"
            "  version {} and every earlier migration is fully applied.\n",
            v);
    };
    struct Case {
        MigrationError error;
        std::string display;
        std::string middle;
        // Set for a newer schema alone, whose report ends with one more line of advice before the
        // closing rule.
        bool newer = false;
    };
    // The version in the middle part is the one the file stays at: 3 when step 4 fails, 1 when the
    // copy before step 2 fails, and for a newer file the 7 that was found, not the 6 that is
    // known. When the version cannot be read there is none to name, so that part is empty.
    const Case cases[] = {
        {{StepFailed{4, "app_settings", 3, "disk I/O error"}},
         "migration 4 (app_settings) failed and was rolled back; database remains at version 3: "
         "disk I/O error",
         intact(3)},
        {{SnapshotFailed{2, "task_schedules", "/d/kyv.db.pre-v2-5.bak", 1, "disk full"}},
         "could not write the pre-migration snapshot for migration 2 (task_schedules) to "
         "/d/kyv.db.pre-v2-5.bak; "
         "migration NOT attempted, database remains at version 1: disk full",
         intact(1)},
        {{NewerSchema{7, 6}},
         "database is at schema version 7 but this build only knows up to 6; it was written by a "
         "newer build "
         "of Kyv and will not be touched",
         intact(7),
         true},
        {{UserVersionUnreadable{"file is not a database"}},
         "could not read PRAGMA user_version: file is not a database",
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(failure_report(c.error),
                  head + "  " + c.display + "\n" + c.middle + (c.newer ? newer_tail : tail));
    }
}

TEST(Migrations, UnreadableVersionIsReported) {
    TempDb tmp;
    // One page of x bytes has no SQLite header. Connecting still works, because SQLite reads the
    // file only when it is first used, so the error comes from the runner's first query.
    kyv::testing::write_file(tmp.path(), std::string(4096, 'x'));
    auto conn = tmp.connect();
    auto report = run(conn, tmp.path());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(),
              "could not read PRAGMA user_version: file is not a database");
}

// The constraints the schema itself enforces.
TEST(Schema, ConstraintsHold) {
    TempDb tmp;
    auto conn = tmp.connect();
    ASSERT_TRUE(run(conn, tmp.path()));
    struct Case {
        const char* setup;
        const char* statement;
        std::string error;  // empty: must succeed
    };
    // The cases share one database, so rows stay for those that follow and the ids must differ
    // between cases. Each setup must succeed and leaves the row that its statement collides with
    // or, in the plant case, does not: those objects name no agent, so two of them may stand in
    // layout L, while agent a may have only one object there.
    const Case cases[] = {
        {"INSERT INTO agent_model_lease (id) VALUES (1)",
         "INSERT INTO agent_model_lease (id) VALUES (2)", "CHECK constraint failed: id = 1"},
        {"INSERT INTO office_objects (object_id, layout_id, kind, x, y, w, h, agent_id, "
         "created_at, updated_at) "
         "VALUES ('o1', 'L', 'desk', 0, 0, 1, 1, 'a', 0, 0)",
         "INSERT INTO office_objects (object_id, layout_id, kind, x, y, w, h, agent_id, "
         "created_at, updated_at) "
         "VALUES ('o2', 'L', 'desk', 0, 0, 1, 1, 'a', 0, 0)",
         "UNIQUE constraint failed: office_objects.layout_id, office_objects.agent_id"},
        {"INSERT INTO office_objects (object_id, layout_id, kind, x, y, w, h, created_at, "
         "updated_at) "
         "VALUES ('n1', 'L', 'plant', 0, 0, 1, 1, 0, 0)",
         "INSERT INTO office_objects (object_id, layout_id, kind, x, y, w, h, created_at, "
         "updated_at) "
         "VALUES ('n2', 'L', 'plant', 0, 0, 1, 1, 0, 0)",
         ""},
        {"INSERT INTO notifications (notification_id, kind, source_id, title, fired_at, "
         "created_at) "
         "VALUES ('n1', 'task', 's', 't', 0, 0)",
         "INSERT INTO notifications (notification_id, kind, source_id, title, fired_at, "
         "created_at) "
         "VALUES ('n2', 'task', 's', 't', 0, 0)",
         "UNIQUE constraint failed: notifications.kind, notifications.source_id"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn.execute(c.setup)) << c.setup;
        auto got = conn.execute(c.statement);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            // The assertion stops the test when the statement unexpectedly succeeds, since there
            // would then be no error to read on the next line.
            ASSERT_FALSE(got) << c.statement;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace kyv::db::migrations
