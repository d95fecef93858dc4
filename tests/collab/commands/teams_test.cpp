// The seven team commands through the dispatcher: creating and renaming with
// the store's cleaning and refusals, archiving (gone from the list, still in
// the roster), memberships and the roster's join with the agent registry.
#include "collab/commands/teams.hpp"

#include "collab/commands/collab_fixture.hpp"

namespace kyv::collab::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class TeamCommands : public kyv::testing::CollabCommands {
  protected:
    // Returns just the new team's id, which is what the other commands take. A null description is
    // left out of the args; the explicit null is tried separately in the first test.
    std::string create(const std::string& name, json description = nullptr) {
        json args{{"name", name}};
        if (!description.is_null()) args["description"] = description;
        return value("teams_create", args)["teamId"].get<std::string>();
    }
};

TEST_F(TeamCommands, CreateCleansTheNameAndRefusesABlankOne) {
    EXPECT_EQ(call("teams_create", {{"name", "   "}}), "rejected a team needs a name");
    // The refusal comes before anything is written, so the table is still empty.
    EXPECT_EQ(count("SELECT count(*) FROM agent_teams"), 0);

    // An explicit null description is accepted and reads back as empty text, unlike archivedAt,
    // where null means that the team is not archived.
    const auto team = value("teams_create", {{"name", "  Ops \t"}, {"description", nullptr}});
    EXPECT_EQ(
        kyv::testing::keys_of(team),
        (std::vector<std::string>{"teamId", "name", "description", "createdAt", "archivedAt"}));
    EXPECT_EQ(team["name"], "Ops");
    EXPECT_EQ(team["description"], "");
    EXPECT_TRUE(team["archivedAt"].is_null());
    EXPECT_EQ(team["teamId"].get<std::string>().size(), 32u);

    // Cut at 4000 characters, a two-byte letter at the cut kept whole.
    const std::string long_name = std::string(3999, 'a') + "é" + std::string(1000, 'b');
    // The name sent has 5000 characters. The first 4000 are kept and take 4001 bytes, because the
    // last of them needs two.
    EXPECT_EQ(value("teams_create", {{"name", long_name}})["name"], std::string(3999, 'a') + "é");

    // Names need not be unique: both are listed, oldest first.
    create("Ops", "second");
    const auto listed = value("teams_list");
    // The three are the first "Ops", the long name and the second "Ops", so index 2 is the
    // duplicate.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], team);
    EXPECT_EQ(listed[2]["name"], "Ops");
    EXPECT_EQ(listed[2]["description"], "second");
}

TEST_F(TeamCommands, UpdateAnswersWhetherTheTeamExists) {
    // The id is unknown and the name is blank, and the answer is about the name: it is checked
    // before the team is looked up.
    EXPECT_EQ(call("teams_update", {{"teamId", "nope"}, {"name", " "}}),
              "rejected a team needs a name");
    // An unknown team is an ordinary false, not a rejection, and the count below shows that an
    // update never creates the team it did not find.
    EXPECT_EQ(call("teams_update", {{"teamId", "nope"}, {"name", "X"}}), "resolved false");
    EXPECT_EQ(count("SELECT count(*) FROM agent_teams"), 0);

    const std::string id = create("Ops", "keeps the lights on");
    EXPECT_EQ(call("teams_update", {{"teamId", id}, {"name", " Night ops "}}), "resolved true");
    auto listed = value("teams_list");
    EXPECT_EQ(listed[0]["name"], "Night ops");
    EXPECT_EQ(listed[0]["description"], "");  // left out: cleared

    // An archived team is renamed all the same.
    EXPECT_EQ(call("teams_archive", {{"teamId", id}, {"archived", true}}), "resolved true");
    EXPECT_EQ(call("teams_update", {{"teamId", id}, {"name", "Day"}, {"description", "d"}}),
              "resolved true");
    // The name is read through the roster because teams_list leaves out an archived team unless
    // asked to include it.
    EXPECT_EQ(value("teams_roster", {{"teamId", id}})["team"]["name"], "Day");
}

TEST_F(TeamCommands, ArchivingHidesTheTeamFromTheListButNotFromTheRoster) {
    const std::string id = create("Ops");
    EXPECT_EQ(call("teams_archive", {{"teamId", "nope"}, {"archived", true}}), "resolved false");
    // The flag has no default: leaving it out is refused, so a call cannot archive or restore a
    // team by omission.
    EXPECT_EQ(call("teams_archive", {{"teamId", id}}),
              "rejected invalid args `archived` for command `teams_archive`: command "
              "teams_archive missing required key archived");

    EXPECT_EQ(call("teams_archive", {{"teamId", id}, {"archived", true}}), "resolved true");
    // A null, a false and, after the loop, a missing key all mean the same: archived teams stay
    // hidden.
    for (const json& include : {json(nullptr), json(false)}) {
        EXPECT_EQ(call("teams_list", {{"includeArchived", include}}), "resolved []");
    }
    EXPECT_EQ(call("teams_list"), "resolved []");
    const auto all = value("teams_list", {{"includeArchived", true}});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0]["archivedAt"].is_number_integer());
    const auto roster = value("teams_roster", {{"teamId", id}});
    // The roster carries the same team object as the list, archive time included, so the two can
    // be compared whole.
    EXPECT_EQ(roster["team"], all[0]);
    EXPECT_EQ(roster["members"], ordered_json::array());

    // Restoring a team matches its row whether or not it is archived.
    for (int i = 0; i < 2; ++i) {
        // The second pass restores a team that is already active and still answers true: the
        // answer tells whether the team was found, not whether anything changed.
        EXPECT_EQ(call("teams_archive", {{"teamId", id}, {"archived", false}}), "resolved true");
    }
    EXPECT_TRUE(value("teams_list")[0]["archivedAt"].is_null());
}

TEST_F(TeamCommands, MembershipsAndTheRoster) {
    const std::string team = create("Ops");
    const std::string ada = add_agent("Ada", "Analyst");
    const std::string bo = add_agent("Bo", "Builder");
    const std::string cy = add_agent("Cy", "Critic");

    // Neither the team nor the agent exists, and the team is the one reported, so it is checked
    // first. The next call has a real team and gets as far as the agent.
    EXPECT_EQ(call("teams_add_member", {{"teamId", "nope"}, {"agentId", "nobody"}}),
              "rejected no such team");
    EXPECT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", "nobody"}}),
              "rejected no such agent");

    EXPECT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", bo}, {"teamRole", " lead "}}),
              "resolved null");
    EXPECT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", ada}}), "resolved null");
    EXPECT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", cy}}), "resolved null");
    {
        // Moves Bo's joining time back by 1000. That puts Bo ahead of Ada even if all three joined
        // within one clock tick, and makes a joining time rewritten by the second add show up as a
        // difference. The block closes this extra connection before the next command runs.
        auto conn = connect();
        ASSERT_TRUE(
            conn.execute("UPDATE agent_team_members SET joined_at = joined_at - 1000 "
                         "WHERE agent_id = ?1",
                         {bo}));
    }
    const std::int64_t joined =
        count("SELECT joined_at FROM agent_team_members WHERE agent_id = ?1", {bo});
    // Adding again replaces the role only.
    EXPECT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", bo}, {"teamRole", "second"}}),
              "resolved null");
    EXPECT_EQ(count("SELECT count(*) FROM agent_team_members"), 3);
    // A changed joining time would also move Bo on the roster, which follows the order of joining.
    EXPECT_EQ(count("SELECT joined_at FROM agent_team_members WHERE agent_id = ?1", {bo}), joined);

    // An archived member stays a member but is not on the roster.
    archive_agent(cy);
    const auto roster = value("teams_roster", {{"teamId", team}});
    EXPECT_EQ(kyv::testing::keys_of(roster), (std::vector<std::string>{"team", "members"}));
    // Comparing the dumped text fixes the order of members and of keys at once. Bo comes before
    // Ada by joining time, teamRole is the role in the team while agentRole comes from the
    // registry, and a member added without a role shows an empty one.
    EXPECT_EQ(roster["members"].dump(),
              R"([{"agentId":")" + bo +
                  R"(","name":"Bo","teamRole":"second","agentRole":"Builder","status":"IDLE"},)"
                  R"({"agentId":")" +
                  ada + R"(","name":"Ada","teamRole":"","agentRole":"Analyst","status":"IDLE"}])");

    EXPECT_EQ(call("teams_remove_member", {{"teamId", team}, {"agentId", "nobody"}}),
              "resolved false");
    EXPECT_EQ(call("teams_remove_member", {{"teamId", team}, {"agentId", bo}}), "resolved true");
    // Removing a member twice is not an error; the second call just finds no membership and
    // answers false.
    EXPECT_EQ(call("teams_remove_member", {{"teamId", team}, {"agentId", bo}}), "resolved false");
    // Two membership rows remain, Ada's and Cy's, but Cy is archived, so the roster shows one.
    EXPECT_EQ(value("teams_roster", {{"teamId", team}})["members"].size(), 1u);

    // An unknown team gives null here, where teams_add_member rejects it.
    EXPECT_EQ(call("teams_roster", {{"teamId", "nope"}}), "resolved null");
}

// Calls the join directly, without a database, so that the registry can hold two agents with the
// same id.
TEST(RosterMembers, FollowsTheMembershipsAndSkipsUnknownAgents) {
    using kyv::agents::Agent;
    using kyv::collab::TeamMember;
    // The memberships run b, gone, a while the registry runs a, b, a, so a result in registry
    // order would fail.
    const std::vector<TeamMember> members{
        {"t", "b", "lead", 1}, {"t", "gone", "", 2}, {"t", "a", "", 3}};
    std::vector<agents::Agent> registry(3);
    registry[0].id = "a";
    registry[0].name = "first a";
    registry[1].id = "b";
    registry[1].status = kyv::agents::AgentStatus::Working;
    registry[2].id = "a";
    registry[2].name = "second a";
    const auto roster = roster_members(members, registry);
    // Three memberships give two entries because "gone" matches no agent in the registry.
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[0].agent_id, "b");
    EXPECT_EQ(roster[0].team_role, "lead");
    EXPECT_EQ(roster[0].status, kyv::agents::AgentStatus::Working);
    // When two agents share an id, the first one in the registry is used.
    EXPECT_EQ(roster[1].name, "first a");
}

}  // namespace
}  // namespace kyv::collab::commands
