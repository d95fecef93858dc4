// The context, task and entity commands on a real database: what each stores
// and replies, their refusals, and that a database failure is a rejection
// with the database's text, never an empty answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "context/commands.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::context {
namespace {

using namespace std::chrono_literals;
using kyv::testing::TempDb;

// A database with the baseline core tables and the handle on it.
struct CoreDb {
    // Must stay above db: members are built in this order, and db is opened from tmp. They are
    // destroyed in reverse, so the handle goes before the temporary database does.
    TempDb tmp;
    db::Db db{prepare(tmp)};

    // Static because it runs while the members are still being initialised.
    static db::Connection prepare(const TempDb& tmp) {
        auto conn = tmp.connect();
        // ASSERT macros need a function returning void, so a failure here throws, which fails the
        // test using the fixture.
        if (!conn.exec_batch(db::schema::kCoreTables)) throw std::runtime_error("no core tables");
        return conn;
    }
};

template <class T>
nlohmann::ordered_json as_json(const T& value) {
    return nlohmann::ordered_json(value);
}
// The more specialised overload, so it is chosen for optionals. An empty one becomes JSON null.
template <class T>
nlohmann::ordered_json as_json(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The reply as the front end sees it.
template <class T>
std::string shown(const Result<T>& reply) {
    if (!reply) return "rejected " + reply.error();
    // A Result<void> has no value to dereference, so success alone is shown as null.
    if constexpr (std::is_void_v<T>) {
        return "resolved null";
    } else {
        return "resolved " + as_json(*reply).dump();
    }
}

// Reads the table by SQL instead of through the commands, because the history gives only the json
// column. Sorting by id keeps the text stable.
std::string tasks(db::Db& db) {
    auto all = db.with([](db::Connection& conn) {
        return conn.query_all(
            "SELECT id, raw_input, state, json, created_at FROM tasks ORDER BY id",
            [](const db::Row& r) {
                // Columns are joined by bars and each row ends in a semicolon, as in t1|open the
                // report|DONE|{"step":2}|100;
                return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3) + "|" +
                       std::to_string(r.int64(4)) + ";";
            });
    });
    std::string out;
    for (const auto& row : all.value()) out += row;
    return out;
}

TEST(Context, StoresAndReadsValues) {
    CoreDb c;
    EXPECT_EQ(shown(get_context(c.db, "theme")), "resolved null");
    EXPECT_EQ(shown(set_context(c.db, "theme", "dark")), "resolved null");
    // A second write to the same key replaces the value and is not refused.
    EXPECT_EQ(shown(set_context(c.db, "theme", "light")), "resolved null");
    EXPECT_EQ(shown(get_context(c.db, "theme")), R"(resolved "light")");
    // Keys are case-sensitive, and a key that was never set reads as null, not as an error.
    EXPECT_EQ(shown(get_context(c.db, "Theme")), "resolved null");
}

TEST(Tasks, ASecondRecordKeepsTheFirstRawInputAndCreationTime) {
    CoreDb c;
    ASSERT_TRUE(record_task(c.db, "t1", "open the report", "RUNNING", R"({"step":1})", 100));
    ASSERT_TRUE(record_task(c.db, "t1", "something else", "DONE", R"({"step":2})", 200));
    // The second call updated state and json in the same row, while its raw input and its time of
    // 200 were dropped.
    EXPECT_EQ(tasks(c.db), R"(t1|open the report|DONE|{"step":2}|100;)");
}

TEST(Tasks, HistoryIsNewestFirstAndSkipsJsonThatIsNotText) {
    CoreDb c;
    EXPECT_EQ(shown(get_task_history(c.db)), "resolved []");
    ASSERT_TRUE(record_task(c.db, "a", "", "", "first", 1));
    // Stored in the order a, c, b with times 1, 3, 2, so neither insertion order nor id order
    // could pass for newest first.
    ASSERT_TRUE(record_task(c.db, "c", "", "", "third", 3));
    ASSERT_TRUE(record_task(c.db, "b", "", "", "second", 2));
    // Inserted by SQL because record_task only takes text. Their times, 5 and 4, are the newest,
    // so the NULL and the blob would head the list if they were not skipped.
    ASSERT_TRUE(c.db.with([](db::Connection& conn) {
        return conn.exec_batch(
            "INSERT INTO tasks (id, json, created_at) VALUES ('n', NULL, 5);"
            "INSERT INTO tasks (id, json, created_at) VALUES ('x', X'00', 4);");
    }));
    EXPECT_EQ(shown(get_task_history(c.db)), R"(resolved ["third","second","first"])");
}

TEST(Entities, RecordingRefusesUnknownTypesAndCountsIds) {
    CoreDb c;
    // Type names must match exactly: other case, a leading space and the empty string are all
    // refused.
    for (const char* type : {"file", "FILE", " File", "Disk", ""}) {
        EXPECT_EQ(shown(record_entity(c.db, type, "/tmp/a", "t1", 1)),
                  std::string("rejected invalid entity_type: ") + type);
    }
    // The id is 1 after five refusals, so none of them took one.
    EXPECT_EQ(shown(record_entity(c.db, "File", "/tmp/a", "t1", 1)), "resolved 1");
    EXPECT_EQ(shown(record_entity(c.db, "File", "/tmp/b", "t1", 2)), "resolved 2");
}

TEST(Entities, MostRecentOfTheAllowedTypes) {
    CoreDb c;
    EXPECT_EQ(shown(get_most_recent_entity(c.db, {})), "resolved null");
    EXPECT_EQ(shown(get_most_recent_entity(c.db, {"File"})), "resolved null");
    ASSERT_TRUE(record_entity(c.db, "File", "/home/a.txt", "t1", 10));
    // Recorded after the file but with an earlier time, -5 against 10, so the two possible
    // meanings of "most recent" disagree.
    ASSERT_TRUE(record_entity(c.db, "Folder", "/home/docs", "t2", -5));
    ASSERT_TRUE(record_entity(c.db, "Application", "editor", "t3", 30));
    // The folder wins, so the latest recorded row counts and not the largest createdAt.
    EXPECT_EQ(
        shown(get_most_recent_entity(c.db, {"File", "Folder"})),
        R"(resolved {"id":2,"entityType":"Folder","value":"/home/docs","taskId":"t2","createdAt":-5})");
    EXPECT_EQ(
        shown(get_most_recent_entity(c.db, {"File"})),
        R"(resolved {"id":1,"entityType":"File","value":"/home/a.txt","taskId":"t1","createdAt":10})");
    // A known type with no rows gives null; only an unknown type is an error.
    EXPECT_EQ(shown(get_most_recent_entity(c.db, {"Command"})), "resolved null");
    // One bad entry refuses the whole list, even though Folder has a row to return. The first bad
    // entry, Disk, is the one named.
    EXPECT_EQ(shown(get_most_recent_entity(c.db, {"Folder", "Disk", "Tape"})),
              "rejected invalid entity_type in allowed_types: Disk");
    // Repeated types are harmless.
    EXPECT_EQ(
        shown(get_most_recent_entity(c.db, {"Application", "Application", "File"})),
        R"(resolved {"id":3,"entityType":"Application","value":"editor","taskId":"t3","createdAt":30})");
}

TEST(ContextCommands, AnswerThroughTheDispatcher) {
    CoreDb c;
    kyv::testing::CommandHarness harness;
    // The commands called below find their database through the handle, so this has to come before
    // the first call. As c is declared ahead of the harness, it is also destroyed after it.
    harness.handle().manage(c.db);
    auto call = [&](std::string name, nlohmann::json args) {
        return kyv::testing::show(harness.call(std::move(name), std::move(args)));
    };
    EXPECT_EQ(call("get_context", {{"key", "k"}}), "resolved null");
    EXPECT_EQ(call("set_context", {{"key", "k"}, {"value", "v"}}), "resolved null");
    EXPECT_EQ(call("get_context", {{"key", "k"}}), R"(resolved "v")");
    EXPECT_EQ(
        call("record_task",
             {{"id", "t"}, {"rawInput", "r"}, {"state", "s"}, {"json", "{}"}, {"createdAt", 5}}),
        "resolved null");
    EXPECT_EQ(call("get_task_history", nlohmann::json::object()), R"(resolved ["{}"])");
    // The smallest 64-bit time has to pass through the JSON arguments, the database and the reply
    // below without losing a digit.
    EXPECT_EQ(call("record_entity", {{"entityType", "Command"},
                                     {"value", "ls"},
                                     {"taskId", "t"},
                                     {"createdAt", INT64_MIN}}),
              "resolved 1");
    EXPECT_EQ(call("record_entity",
                   {{"entityType", "command"}, {"value", "ls"}, {"taskId", "t"}, {"createdAt", 1}}),
              "rejected invalid entity_type: command");
    EXPECT_EQ(
        call("get_most_recent_entity", {{"allowedTypes", {"File", "Command"}}}),
        R"(resolved {"id":1,"entityType":"Command","value":"ls","taskId":"t","createdAt":-9223372036854775808})");
    // An empty list allows no type at all, so the reply is null although an entity is stored by
    // now.
    EXPECT_EQ(call("get_most_recent_entity", {{"allowedTypes", nlohmann::json::array()}}),
              "resolved null");
}

TEST(DatabaseFailures, RejectWithTheDatabasesText) {
    // A locked database: another connection holds an exclusive lock, and the
    // handle waits no time for it.
    {
        SCOPED_TRACE("locked");
        CoreDb c;
        // Both writes must come before the lock is taken. With real rows present, an empty answer
        // below would plainly be wrong.
        ASSERT_TRUE(record_task(c.db, "t1", "", "", "{}", 1));
        ASSERT_TRUE(set_context(c.db, "k", "v"));
        db::Db impatient(c.tmp.connect(0ms));
        auto holder = c.tmp.connect();
        // The transaction is never committed, so the lock lasts while holder lives and the reads
        // below are refused as well as the writes.
        ASSERT_TRUE(holder.exec_batch("BEGIN EXCLUSIVE; UPDATE tasks SET json = '{}'"));
        EXPECT_EQ(shown(get_context(impatient, "k")), "rejected database is locked");
        EXPECT_EQ(shown(get_task_history(impatient)), "rejected database is locked");
        EXPECT_EQ(shown(set_context(impatient, "k", "w")), "rejected database is locked");
        EXPECT_EQ(shown(record_entity(impatient, "File", "x", "t", 1)),
                  "rejected database is locked");
        EXPECT_EQ(shown(get_most_recent_entity(impatient, {"File"})),
                  "rejected database is locked");
    }
    // An unreadable database: the file is not a database at all.
    {
        SCOPED_TRACE("not a database");
        TempDb tmp;
        // Written before connecting. SQLite reads the file only when it first needs it, so opening
        // succeeds and the error appears with the first statement.
        kyv::testing::write_file(tmp.path(), std::string(4096, 'z'));
        db::Db broken(tmp.connect());
        EXPECT_EQ(shown(get_context(broken, "k")), "rejected file is not a database");
        EXPECT_EQ(shown(get_task_history(broken)), "rejected file is not a database");
        EXPECT_EQ(shown(record_task(broken, "t", "", "", "", 1)),
                  "rejected file is not a database");
    }
    // A database without the tables.
    {
        SCOPED_TRACE("no tables");
        TempDb tmp;
        // Connects without CoreDb's preparation, so the database is valid but empty, and each
        // error names the table its command needs.
        db::Db bare(tmp.connect());
        EXPECT_EQ(shown(get_context(bare, "k")), "rejected no such table: context");
        EXPECT_EQ(shown(get_task_history(bare)), "rejected no such table: tasks");
    }
}

}  // namespace
}  // namespace kyv::context
