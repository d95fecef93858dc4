// The setup state commands through the dispatcher on a settings database in a
// temp folder: a fresh state, completion and its stored text, how stored
// values read, and the assistant's name from its identity row.
#include "setup/commands/setup_state.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {
namespace {

using nlohmann::ordered_json;

// The runtime part of the expected replies. It holds for this file because the tests store only
// the completion time and the identity, never a runtime setting, so isDefault stays true.
const std::string kFreshRuntime =
    R"({"endpoint":"http://127.0.0.1:11434","reasoningModel":"qwen3:14b","visionModel":"qwen2.5vl:7b",)"
    R"("cognitionMode":"NORMAL","isDefault":true})";

// Repeats whole pieces, so a character of several bytes is never split and the count is in pieces,
// not bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each test gets its own database and harness, so rows stored by one are not seen by another.
// Commands and direct connections work on the same file, which lets a test plant a row and then
// read it through the dispatcher.
class SetupStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(harness_.handle().manage(command::DbPath{db_.path()})); }

    std::string call(const std::string& command) { return testing::show(harness_.call(command)); }
    // Writes the completion row around the store, as any value.
    void store_completed_at(const std::string& value) {
        // The connection closes when the helper returns, before the command opens its own.
        // Replacing the row lets a loop store one value after another under the same key.
        auto conn = db_.connect();
        ASSERT_TRUE(conn.execute(
            "INSERT OR REPLACE INTO app_settings VALUES ('setup.completed_at', ?1, 0)", {value}));
    }
    void store_identity(const std::string& name, const std::string& settings = "{}") {
        auto conn = db_.connect();
        // Runs on each call, including repeated ones in a loop, so the schema text has to tolerate
        // a table that already exists.
        ASSERT_TRUE(conn.exec_batch(db::schema::kAgentIdentityTable));
        ASSERT_TRUE(
            conn.execute("INSERT OR REPLACE INTO agent_identity (agent_id, assistant_name, "
                         "settings, updated_at) "
                         "VALUES ('kyv', ?1, ?2, 0)",
                         {name, settings}));
    }

    testing::SchemaDb db_;
    testing::CommandHarness harness_;
};

TEST_F(SetupStateTest, FreshDatabase) {
    EXPECT_EQ(
        call("setup_state"),
        R"(resolved {"completed":false,"completedAt":null,"completionPersistable":true,"runtime":)" +
            kFreshRuntime + R"(,"assistantName":"Kyv","kyvAgentId":"kyv"})");
    // The identity table now exists, empty.
    auto conn = db_.connect();
    // The query also fails if the table is absent, so a count of 0 shows both that the table is
    // there and that falling back to "Kyv" stored no row.
    EXPECT_EQ(*conn.query_one("SELECT count(*) FROM agent_identity",
                              [](const db::Row& r) { return r.int64(0); }),
              0);
}

// The time cannot be known in advance, so it is bracketed by clock readings before and after the
// call and then used to build the exact reply.
TEST_F(SetupStateTest, CompleteThenStateShowsTheTimeWritten) {
    const std::int64_t before = util::now_ms();
    const std::string completed = call("setup_complete");
    const std::int64_t after = util::now_ms();
    ASSERT_TRUE(completed.starts_with("resolved ")) << completed;
    const auto reply = ordered_json::parse(completed.substr(9));
    const std::int64_t at = reply["completedAt"];
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(completed, std::string(R"(resolved {"completed":true,"completedAt":)") +
                             std::to_string(at) + R"(,"completionPersistable":true,"runtime":)" +
                             kFreshRuntime + R"(,"assistantName":"Kyv","kyvAgentId":"kyv"})");
    // A later read must give the identical text, which shows that the time comes from the stored
    // row and is not taken anew.
    EXPECT_EQ(call("setup_state"), completed);

    auto conn = db_.connect();
    const auto row = conn.query_one(
        "SELECT value, updated_at FROM app_settings WHERE key = 'setup.completed_at'",
        [](const db::Row& r) { return std::make_pair(r.text(0), r.int64(1)); });
    ASSERT_TRUE(row);
    // The value column holds the time as text and updated_at holds it as a number; both must be
    // the same instant.
    EXPECT_EQ(*row, std::make_pair(std::to_string(at), at));

    // A second completion replaces the first.
    store_completed_at("5");
    // The stored 5 would come back if completion kept an existing value, and it lies far below the
    // first time. Equality is allowed because both completions can fall in the same millisecond.
    const auto again = ordered_json::parse(call("setup_complete").substr(9));
    EXPECT_GE(again["completedAt"].get<std::int64_t>(), at);
}

TEST_F(SetupStateTest, StoredValuesReadAsSigned64BitDecimals) {
    struct Case {
        std::string stored;
        std::optional<std::int64_t> read;
    };
    // Surrounding white space is dropped, including the wide space U+3000, and one sign is
    // allowed. Everything else must be digits. Out-of-range values give nothing instead of being
    // clamped: 9223372036854775807 is read, but one more is not.
    const Case cases[] = {
        {"1700000000000", 1700000000000},
        {" \t1700000000000\u3000", 1700000000000},
        {"+5", 5},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"12abc", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"5 5", std::nullopt},
        {"12345678901234567890", std::nullopt},  // twenty digits
        {"9223372036854775808", std::nullopt},
        {"1e3", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        store_completed_at(c.stored);
        auto conn = db_.connect();
        EXPECT_EQ(read_completed_at(conn), c.read) << '"' << c.stored << '"';
    }
    // Completion depends on whether the value can be read, not on its sign, so -5 counts as
    // completed. The unreadable value after it reads as not completed and does not reject the
    // command.
    store_completed_at("-5");
    EXPECT_TRUE(call("setup_state").starts_with(R"(resolved {"completed":true,"completedAt":-5,)"));
    store_completed_at("12345678901234567890");
    EXPECT_TRUE(
        call("setup_state").starts_with(R"(resolved {"completed":false,"completedAt":null,)"));
}

TEST_F(SetupStateTest, AssistantNameFromTheIdentityRow) {
    struct Case {
        std::string stored;
        std::string name;
        std::string settings = "{}";
    };
    // Names are trimmed, a blank one falls back to "Kyv", and the rest is cut to 40 characters. In
    // the mixed case 20 + 25 = 45 characters become 20 x and 20 é, which is 60 bytes in UTF-8. A
    // name in the settings wins over the column, while settings that are not JSON leave the
    // column's name in force.
    const Case cases[] = {
        {"Ava", "Ava"},
        {"  Ava \n", "Ava"},
        {" \t ", "Kyv"},
        {std::string(41, 'x'), std::string(40, 'x')},
        // Forty characters, not forty bytes.
        {repeat("x", 20) + repeat("é", 25), repeat("x", 20) + repeat("é", 20)},
        // The whole stored identity is read: its settings name the assistant.
        {"Ava", "Bo", R"({"assistantName":"Bo"})"},
        {"Ava", "Ava", "not json"},
    };
    for (const auto& c : cases) {
        store_identity(c.stored, c.settings);
        const auto reply = ordered_json::parse(call("setup_state").substr(9));
        EXPECT_EQ(reply["assistantName"], c.name) << c.stored;
    }
}

TEST_F(SetupStateTest, RejectsWithTheDatabaseText) {
    // The settings connection cannot be opened.
    testing::CommandHarness other;
    ASSERT_TRUE(other.handle().manage(command::DbPath{db_.dir() / "no-such-folder" / "kyv.db"}));
    const auto expected = settings::open(db_.dir() / "no-such-folder" / "kyv.db");
    ASSERT_FALSE(expected);
    EXPECT_EQ(testing::show(other.call("setup_state")), "rejected " + expected.error());
    EXPECT_EQ(testing::show(other.call("setup_complete")), "rejected " + expected.error());

    // The identity table is there under another shape: the read fails after
    // the completion was written, and the write stays.
    {
        // The inner scope closes this connection before the command runs on the changed table.
        auto conn = db_.connect();
        ASSERT_TRUE(conn.exec_batch(
            "DROP TABLE agent_identity; CREATE TABLE agent_identity (agent_id TEXT PRIMARY KEY)"));
    }
    // The error arises when the identity is read, after the completion was saved. The final check
    // finds the time still stored, so a rejected reply does not mean that nothing was written.
    EXPECT_EQ(call("setup_complete"), "rejected no such column: profile_id");
    auto conn = db_.connect();
    EXPECT_TRUE(read_completed_at(conn));
}

}  // namespace
}  // namespace kyv::setup::commands
