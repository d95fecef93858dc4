// Managing agents and their memories through the real binary: `kyv call` in a
// home of its own prints each record exactly as the front end receives it,
// members in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/naming.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using testing::KyvProcess;
using testing::run_kyv;
using testing::TempDir;

TEST(AgentsEndToEnd, RecordsKeepTheirMemberOrderThroughTheCommandLine) {
    TempDir home;
    KyvProcess kyv(home.path());
    auto call = [&](const std::string& command, const std::string& args) {
        const auto run = run_kyv(home.path(), {"call", command, args});
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
        return run.out;
    };

    const std::string created = call(
        "agents_create", R"({"name":" Ada ","role":"Analyst","description":"Reads the figures",)"
                         R"("instructions":"Be brief","goals":["Ship the report"],)"
                         R"("personality":{"Warmth":0.8,"rigor":0.9}})");
    const json agent = json::parse(created);
    const std::string id = agent.at("id");
    const std::string at = std::to_string(agent.at("createdAt").get<std::int64_t>());
    const std::string updated = std::to_string(agent.at("updatedAt").get<std::int64_t>());
    const auto archetype = agents::naming::archetype_of({{"rigor", 0.9}, {"warmth", 0.8}});
    const std::string archetype_json =
        archetype ? "\"" + std::string(agents::to_string(*archetype)) + "\"" : "null";
    EXPECT_EQ(created, R"({"id":")" + id +
                           R"(","name":"Ada","role":"Analyst","description":"Reads the figures",)"
                           R"("personality":{"rigor":0.9,"warmth":0.8},"archetype":)" +
                           archetype_json +
                           R"(,"instructions":"Be brief","goals":["Ship the report"],"grants":[],)"
                           R"("status":"IDLE","createdAt":)" +
                           at + R"(,"updatedAt":)" + updated +
                           R"(,"archivedAt":null})"
                           "\n");

    const std::string added =
        call("agents_memory_add", R"({"agentId":")" + id +
                                      R"(","content":" Likes tea ",)"
                                      R"("class":"TASK","importance":"LOW"})");
    const json memory = json::parse(added);
    const std::string memory_id = memory.at("id");
    const std::string stored_at = std::to_string(memory.at("createdAt").get<std::int64_t>());
    const std::string expected_memory =
        R"({"id":")" + memory_id + R"(","agentId":")" + id +
        R"(","class":"TASK","content":"Likes tea","importance":"LOW","provenance":"USERSTATEMENT",)"
        R"("visibility":"PRIVATE","confidence":0.7,"tags":[],"taskId":null,"relatedAgent":null,)"
        R"("pinned":false,"supersededBy":null,"contradicts":[],"createdAt":)" +
        stored_at + R"(,"updatedAt":)" + stored_at + R"(,"accessCount":0,"lastAccessed":0})";
    EXPECT_EQ(added, expected_memory + "\n");
    EXPECT_EQ(call("agents_memories", R"({"agentId":")" + id + R"("})"),
              "[" + expected_memory + "]\n");

    // A refusal reaches the command line as its text.
    const auto refused =
        run_kyv(home.path(),
                {"call", "agents_update", R"({"agentId":")" + id + R"(","edit":{"name":"  "}})"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("an agent needs a name"), std::string::npos) << refused.err;

    EXPECT_EQ(call("agents_delete", R"({"agentId":")" + id + R"("})"), "true\n");
    EXPECT_EQ(call("agents_memory_forget", R"({"memoryId":")" + memory_id + R"("})"), "true\n");
}

}  // namespace
}  // namespace kyv
