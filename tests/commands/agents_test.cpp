// The assistant's own agent row: created once with its defaults, never
// changed afterwards.
#include <gtest/gtest.h>

#include "agents/store.hpp"
#include "commands/agents.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::commands::agents {
namespace {

TEST(EnsureAssistant, CreatesTheRowWithItsDefaultsOnce) {
    testing::TempDb db;
    auto conn = db.connect();
    ASSERT_TRUE(kyv::agents::store::ensure_schema(conn));
    // An agent of the same name under another id does not stand in for it.
    auto other = kyv::agents::store::new_record("Kyv", "Impostor");
    ASSERT_TRUE(kyv::agents::store::insert(conn, other));

    auto created = ensure_assistant(conn);
    ASSERT_TRUE(created) << created.error();
    auto json = kyv::agents::to_json(*created);
    for (const char* volatile_key : {"createdAt", "updatedAt"}) json.erase(volatile_key);
    EXPECT_EQ(json.dump(),
              R"({"id":"kyv","name":"Kyv","role":"Primary assistant",)"
              R"("description":"Talks to the operator and coordinates the team.",)"
              R"("personality":{"confidence":0.65,"directness":0.75,"expressiveness":0.5,"formality":0.2,)"
              R"("humor":0.45,"initiative":0.7,"verbosity":0.35,"warmth":0.55},"archetype":)" +
                  nlohmann::ordered_json(kyv::agents::to_json(assistant_defaults())["archetype"]).dump() +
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
    testing::TempDb db;
    auto conn = db.connect();  // no agents schema
    auto got = ensure_assistant(conn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no such table: agents");
}

}  // namespace
}  // namespace kyv::commands::agents
