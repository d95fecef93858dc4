// The orchestrator through the real binary: a message stored for an agent in
// the application's own database file, one `kyv call agents_tick`, and the
// message delivered once; then the agent thinks about it against the fake
// model server and the message is answered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "collab/messaging.hpp"
#include "db/connection.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using namespace kyv::agents;
using namespace kyv::collab;
using testing::KyvProcess;
using testing::TempDir;

TEST(OrchestrationEndToEnd, ATickDeliversAStoredMessageOnceAndTheAgentAnswersIt) {
    testing::FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    server.set_generated_text("On it.");
    TempDir home;
    KyvProcess kyv(home.path());
    const std::string set =
        kyv.call("settings_set",
                 nlohmann::json{{"key", "runtime.endpoint"}, {"value", server.endpoint()}}.dump());
    ASSERT_TRUE(set.starts_with("resolved")) << set;

    auto conn = db::Connection::open(kyv.data_dir() / "kyv.db").value();
    Agent record = store::new_record("Ada", "Analyst");
    record.id = "ada";
    ASSERT_TRUE(store::insert(conn, record));
    auto out = OutgoingMessage::make("kyv", "ada", MessageKind::Request, "Please check the logs.");
    out.message_id = "m1";
    ASSERT_TRUE(messaging::send(conn, out));

    const auto tick = nlohmann::json::parse(kyv.call("agents_tick").substr(9));
    const auto& ada = [&]() -> const nlohmann::json& {
        for (const auto& entry : tick["agents"])
            if (entry["id"] == "ada") return entry;
        return tick;
    }();
    EXPECT_EQ(ada["state"], "TALKING") << tick.dump();
    EXPECT_EQ(ada["directive"].dump(), R"({"kind":"HANDLE","messageId":"m1"})");
    EXPECT_EQ(ada["counterpartId"], "kyv");

    auto delivered = messaging::get(conn, "m1").value().value();
    EXPECT_EQ(delivered.state, MessageState::Delivered);
    EXPECT_EQ(delivered.attempts, 1);

    // Delivered, the message waits for the agent's answer: a thought about
    // it finds nothing new (no second delivery) and leaves it as it is.
    EXPECT_EQ(kyv.call("agents_think", R"({"agentId":"ada"})"),
              R"(resolved {"outcome":"NOTHING_TO_DO"})");
    delivered = messaging::get(conn, "m1").value().value();
    EXPECT_EQ(delivered.state, MessageState::Delivered);
    EXPECT_EQ(delivered.attempts, 1);

    // A second message is thought about and answered in one call.
    out.message_id = "m2";
    out.content = "And the backups?";
    ASSERT_TRUE(messaging::send(conn, out));
    EXPECT_EQ(kyv.call("agents_think", R"({"agentId":"ada"})").substr(0, 38),
              R"(resolved {"outcome":"SPOKE","text":"On)");
    EXPECT_EQ(messaging::get(conn, "m2").value().value().state, MessageState::Acknowledged);
}

}  // namespace
}  // namespace kyv
