// agents_profile through the dispatcher: null for an unknown id, the dossier
// for a known one, the argument checked by the wrapper.
#include <gtest/gtest.h>

#include <string>

#include "collab/collab_db.hpp"
#include "command/managed_state.hpp"
#include "fixtures/command_harness.hpp"

namespace kyv::collab::commands {
namespace {

using kyv::testing::show;

TEST(AgentsProfile, NullForAnUnknownIdElseTheDossier) {
    kyv::collab::testing::CollabDb s;
    s.add_agent("ann");
    kyv::testing::CommandHarness harness;
    harness.handle().manage(command::DbPath{s.db.path()});

    EXPECT_EQ(show(harness.call("agents_profile", nlohmann::json{{"agentId", "nobody"}})),
              "resolved null");
    const shell::Answer known = harness.call("agents_profile", nlohmann::json{{"agentId", "ann"}});
    ASSERT_TRUE(known) << show(known);
    EXPECT_EQ((*known)["agent"]["id"], "ann");
    EXPECT_EQ((*known)["relationships"].dump(), "[]");
    EXPECT_EQ((*known)["holdsModel"], false);
    EXPECT_TRUE(show(harness.call("agents_profile", nlohmann::json{{"agentId", 7}}))
                    .starts_with("rejected "));
}

}  // namespace
}  // namespace kyv::collab::commands
