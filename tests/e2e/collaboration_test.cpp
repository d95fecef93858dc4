// Teams, tasks, messages and delegation through the real binary: `kyv call`
// against a running `kyv` in a home of its own, one command of each family,
// each record arriving with its members in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Member order survives only in ordered_json, which keeps members as they were parsed; plain json
// sorts them by name, so a reordered record would go unnoticed.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// `kyv call command args`: the reply as printed, parsed with its member order.
ordered_json kyv_call(const testing::TempDir& home, const std::string& command, const json& args) {
    // The arguments are plain json, so they are sent sorted by name whatever order the test lists
    // them in; only the reply's order is under test.
    const auto run = testing::run_kyv(home.path(), {"call", command, args.dump()});
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    // With exceptions off, output that is not JSON becomes a discarded value instead of throwing
    // here.
    return ordered_json::parse(run.out, nullptr, false);
}

TEST(CollaborationEndToEnd, RecordsKeepTheirMemberOrder) {
    testing::TempDir home;
    // Declared after the home, so it is destroyed first and the folder outlives the process that
    // uses it.
    testing::KyvProcess kyv(home.path());

    const auto team = kyv_call(home, "teams_create", {{"name", "Ops"}, {"description", "d"}});
    EXPECT_EQ(keys_of(team), (std::vector<std::string>{"teamId", "name", "description", "createdAt",
                                                       "archivedAt"}));
    // The id differs from run to run, so the expected texts below are built from this one.
    const std::string team_id = team["teamId"];

    // The assistant's row, created at start-up, is the one member.
    EXPECT_EQ(kyv_call(home, "teams_add_member",
                       {{"teamId", team_id}, {"agentId", "kyv"}, {"teamRole", "lead"}}),
              nullptr);
    const auto roster = kyv_call(home, "teams_roster", {{"teamId", team_id}});
    EXPECT_EQ(keys_of(roster), (std::vector<std::string>{"team", "members"}));
    // Comparing the dumped text checks order and values at once, which works because every value
    // here is fixed.
    EXPECT_EQ(roster["members"].dump(),
              R"([{"agentId":"kyv","name":"Kyv","teamRole":"lead","agentRole":"Primary assistant",)"
              R"("status":"IDLE"}])");

    const auto addressable = kyv_call(home, "kyv_addressable", json::object());
    // Stops the test before the indexing below; the order is checked too, the assistant first and
    // then the team.
    ASSERT_EQ(addressable.size(), 2u);
    EXPECT_EQ(addressable[0].dump(),
              R"({"id":"kyv","name":"Kyv","kind":"AGENT","detail":"Primary assistant"})");
    // The team's detail is the description it was created with, "d".
    EXPECT_EQ(addressable[1].dump(),
              R"({"id":")" + team_id + R"(","name":"Ops","kind":"TEAM","detail":"d"})");

    // The recipient is matched without regard to case or surrounding spaces: " OPS " finds the
    // team "Ops", and the reply gives its id.
    const auto sent =
        kyv_call(home, "kyv_delegate", {{"to", " OPS "}, {"text", "ship it"}, {"asTask", true}});
    EXPECT_EQ(keys_of(sent),
              (std::vector<std::string>{"outcome", "to", "name", "messages", "taskId"}));
    EXPECT_EQ(sent["to"], team_id);
    // An unknown recipient is an outcome and not an error: kyv_call still expects exit code 0, and
    // the reply repeats the name as given.
    EXPECT_EQ(kyv_call(home, "kyv_delegate", {{"to", "nobody"}, {"text", "x"}}).dump(),
              R"({"outcome":"NO_SUCH_RECIPIENT","spoken":"nobody"})");

    // Only a title is given, yet the record must carry its full set of members. Just the names are
    // compared.
    const auto task = kyv_call(home, "agents_assign_task", {{"title", "report"}});
    EXPECT_EQ(keys_of(task),
              (std::vector<std::string>{"taskId", "parentId", "title", "description", "creator",
                                        "assignedTo", "assignedTeam", "assignee", "state",
                                        "priority", "attempts", "dependsOn", "createdAt",
                                        "startedAt", "completedAt", "result", "failure"}));

    const auto messages =
        kyv_call(home, "agents_send_message", {{"from", "kyv"}, {"to", "kyv"}, {"content", "hi"}});
    // The reply is a list even for a single recipient, so its size is checked before the first
    // element is read.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(keys_of(messages[0]),
              (std::vector<std::string>{"messageId", "threadId", "correlationId", "sender",
                                        "recipient", "recipientKind", "kind", "priority", "content",
                                        "state", "attempts", "createdAt", "deliveredAt",
                                        "acknowledgedAt", "expiresAt", "failure"}));

    // A refusal reaches the command line as its text.
    const auto refused =
        testing::run_kyv(home.path(), {"call", "teams_create", R"({"name":"  "})"});
    // Run directly, since kyv_call expects success. A name of only spaces counts as none.
    EXPECT_EQ(refused.exit_code, 1);
    // An exact match: nothing else may be printed to the error stream.
    EXPECT_EQ(refused.err, "a team needs a name\n");
}

}  // namespace
}  // namespace kyv
