// The agent command frame: the connection opener, the reasoning client
// builder, and the assistant's own agent row, created once with its defaults
// and never changed afterwards.
#include <gtest/gtest.h>

#include "agents/assistant.hpp"
#include "agents/store.hpp"
#include "db/schema.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/store.hpp"

namespace kyv::agents::assistant {
namespace {

TEST(EnsureAssistant, CreatesTheRowWithItsDefaultsOnce) {
    kyv::testing::SchemaDb db;
    auto conn = db.connect();
    // An agent of the same name under another id does not stand in for it.
    auto other = kyv::agents::store::new_record("Kyv", "Impostor");
    ASSERT_TRUE(kyv::agents::store::insert(conn, other));

    auto created = ensure_assistant(conn);
    ASSERT_TRUE(created) << created.error();
    auto record = nlohmann::ordered_json(*created);
    for (const char* volatile_key : {"createdAt", "updatedAt"}) record.erase(volatile_key);
    EXPECT_EQ(
        record.dump(),
        R"({"id":"kyv","name":"Kyv","role":"Primary assistant",)"
        R"("description":"Talks to the operator and coordinates the team.",)"
        R"("personality":{"confidence":0.65,"directness":0.75,"expressiveness":0.5,"formality":0.2,)"
        R"("humor":0.45,"initiative":0.7,"verbosity":0.35,"warmth":0.55},"archetype":)" +
            nlohmann::ordered_json(assistant_defaults())["archetype"].dump() +
            R"(,"instructions":"Answer the operator directly and in their register. Ask a question only when )"
            R"(the answer genuinely depends on it. Never claim you verified something you did not, and say )"
            R"(plainly when you do not know.","goals":[],"grants":[],"status":"IDLE","archivedAt":null})");

    // The operator's edit survives the next call.
    auto edited = *created;
    edited.name = "Ava";
    ASSERT_TRUE(kyv::agents::store::update(conn, edited));
    auto again = ensure_assistant(conn);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->name, "Ava");
    EXPECT_EQ(again->created_at, created->created_at);
}

TEST(EnsureAssistant, FailsWithTheStoreError) {
    kyv::testing::TempDb db;
    auto conn = db.connect();  // no agents schema
    auto got = ensure_assistant(conn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no such table: agents");

    // The row is missing and cannot be written: the write's own error, not "no rows".
    ASSERT_TRUE(db::schema::install_agents_schema(conn));
    ASSERT_TRUE(conn.exec_batch("PRAGMA query_only = ON"));
    got = ensure_assistant(conn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "attempt to write a readonly database");
}

TEST(OpenDb, OpensOrFailsWithSqlitesText) {
    kyv::testing::SchemaDb db;
    auto conn = open_db(db.path());
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_TRUE(kyv::agents::store::list(*conn));  // the agents table is there
    EXPECT_TRUE(std::filesystem::exists(db.path()));

    EXPECT_EQ(open_db(db.dir() / "no such folder" / "kyv.db").error(),
              "unable to open database file");
    // A file that is not a database opens; its first statement says so.
    kyv::testing::write_file(db.dir() / "notes.txt", std::string(4096, 'x'));
    auto notes = open_db(db.dir() / "notes.txt");
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(kyv::agents::store::list(*notes).error(), "file is not a database");
}

TEST(MakeReasoner, TheArgumentsModelUnlessBlankOnTheStoredEndpoint) {
    kyv::testing::SchemaDb db;
    {
        auto conn = settings::open(db.path()).value();
        ASSERT_TRUE(settings::set(conn, "runtime.endpoint", "http://127.0.0.1:9999//", 1));
        ASSERT_TRUE(settings::set(conn, "runtime.reasoning_model", "llama3:8b", 1));
    }
    const struct {
        std::optional<std::string> model;
        const char* used;
    } cases[] = {
        {std::nullopt, "llama3:8b"}, {"", "llama3:8b"},        {" \t\u3000", "llama3:8b"},
        {" qwen", " qwen"},          {"qwen3:4b", "qwen3:4b"},
    };
    for (const auto& c : cases) {
        const auto client = make_reasoner(db.path(), c.model, std::chrono::seconds(10));
        EXPECT_EQ(client.model(), c.used);
        EXPECT_EQ(client.endpoint(), "http://127.0.0.1:9999");
        EXPECT_EQ(client.timeout(), std::chrono::seconds(10));
    }

    // Settings that cannot be read give the defaults.
    const auto fallback =
        make_reasoner(db.dir() / "missing" / "kyv.db", std::nullopt, std::chrono::seconds(300));
    EXPECT_EQ(fallback.endpoint(), "http://127.0.0.1:11434");
    EXPECT_EQ(fallback.model(), "qwen3:14b");
    EXPECT_EQ(fallback.timeout(), std::chrono::seconds(300));
}

}  // namespace
}  // namespace kyv::agents::assistant
