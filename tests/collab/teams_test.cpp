/*
 * Checks how teams are created, renamed, archived and listed, how agents join and leave them, and
 * which messages an agent may see. Teams and memberships go in through the functions under test
 * and come back through the lists, often compared by id and in order. Some tests archive agents or
 * change rows with SQL, because the member list and the message rule depend on the agent's own row
 * as well as on the membership. Setting s.now moves the clock passed as s.clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "collab/collab_db.hpp"
#include "collab/teams.hpp"

namespace kyv::collab::teams {
namespace {

using testing::CollabDb;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

std::vector<std::string> ids_of(const std::vector<Team>& list) {
    std::vector<std::string> ids;
    for (const Team& team : list) ids.push_back(team.team_id);
    return ids;
}

std::vector<std::string> agents_of(const std::vector<TeamMember>& list) {
    std::vector<std::string> ids;
    for (const TeamMember& member : list) ids.push_back(member.agent_id);
    return ids;
}

class TeamsTest : public ::testing::Test {
  protected:
    // A second call with the same id returns the team already stored, not one with the new name.
    Team make(std::string id, std::string name = "Team") {
        auto team = create(s.conn, {.name = name, .description = "", .team_id = id}, s.clock);
        EXPECT_TRUE(team) << team.error();
        return team.value_or(Team{});
    }

    CollabDb s;
};

TEST_F(TeamsTest, CreateTrimsAndCutsTextsByCharacters) {
    // Trimming covers the no-break space U+00A0 and the ideographic space U+3000 as well as ASCII
    // blanks. The limit is 4000 characters: 5000 é are cut to 4000, which is 8000 bytes, while
    // 4000 emoji of four bytes each stay whole at 16000 bytes.
    const struct {
        std::string name;
        std::string description;
        std::string stored_name;
        std::string stored_description;
    } cases[] = {
        {"  Ops\t", "\u00a0 night shift \u3000", "Ops", "night shift"},
        {repeat("é", 5000), "", repeat("é", 4000), ""},  // two bytes each: cut by characters
        {repeat("😀", 4000), repeat("ü", 4001), repeat("😀", 4000), repeat("ü", 4000)},
    };
    for (const auto& c : cases) {
        const Team team = create(s.conn, {.name = c.name, .description = c.description}).value();
        EXPECT_EQ(team.name, c.stored_name);
        EXPECT_EQ(team.description, c.stored_description);
        // create must return the texts as stored, after trimming and cutting, not as they were
        // given.
        EXPECT_EQ(get(s.conn, team.team_id).value(), team);
    }
}

TEST_F(TeamsTest, BlankNameIsRefusedAndNothingWritten) {
    make("t1", "Keep");
    for (std::string_view blank : {"", " \t\n", "\u3000\u00a0"}) {
        EXPECT_EQ(create(s.conn, {.name = std::string(blank), .description = "d"}).error(),
                  "a team needs a name");
        // Refused before the id is looked at, so also for an unknown team.
        EXPECT_EQ(update(s.conn, "t1", blank, "x").error(), "a team needs a name");
        EXPECT_EQ(update(s.conn, "nope", blank, "x").error(), "a team needs a name");
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM agent_teams"), 1);
    EXPECT_EQ(get(s.conn, "t1").value()->name, "Keep");
}

TEST_F(TeamsTest, IdsAreNewUnlessGivenAndAGivenIdKeepsTheStoredTeam) {
    const Team a = create(s.conn, {.name = "Same", .description = ""}).value();
    const Team b = create(s.conn, {.name = "Same", .description = ""}).value();
    EXPECT_NE(a.team_id, b.team_id);
    for (const Team& t : {a, b}) {
        EXPECT_EQ(t.team_id.size(), 32u);
        EXPECT_EQ(t.team_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }

    const Team first = make("fixed", "First");
    // With the clock moved on, a creation time written anew would make the two teams differ.
    s.now += 5;
    const Team again = make("fixed", "Second");
    EXPECT_EQ(again, first);
}

TEST_F(TeamsTest, UpdateRenamesAnyTeamAndTellsWhetherOneMatched) {
    make("t1", "Old");
    ASSERT_TRUE(set_archived(s.conn, "t1", true, s.clock).value());
    EXPECT_TRUE(update(s.conn, "t1", " New ", " about ").value());
    EXPECT_TRUE(update(s.conn, "t1", "New", "about").value());  // same values still match
    const Team team = get(s.conn, "t1").value().value();
    EXPECT_EQ(team.name, "New");
    EXPECT_EQ(team.description, "about");
    EXPECT_EQ(team.archived_at, s.now);  // untouched
    // False means that no row had this id. It is not an error, so callers must look at the value
    // as well.
    EXPECT_FALSE(update(s.conn, "nope", "Name", "").value());
    EXPECT_EQ(get(s.conn, "nope").value(), std::nullopt);
}

TEST_F(TeamsTest, ArchivingKeepsTheLatestTimeAndOnlyHidesTheTeamFromTheLists) {
    s.add_agent("ann");
    s.now = 100;
    make("a");
    s.now = 200;
    make("b");
    ASSERT_TRUE(add_member(s.conn, "a", "ann", "", s.clock));
    ASSERT_TRUE(add_member(s.conn, "b", "ann", "", s.clock));

    s.now = 1000;
    EXPECT_TRUE(set_archived(s.conn, "a", true, s.clock).value());
    s.now = 2000;
    EXPECT_TRUE(set_archived(s.conn, "a", true, s.clock).value());
    EXPECT_EQ(get(s.conn, "a").value()->archived_at, 2000);
    // list and of_agent leave the archived team out, while get, list_all and members still reach
    // it. Code that needs archived teams too has to use list_all.
    EXPECT_EQ(ids_of(list(s.conn).value()), std::vector<std::string>{"b"});
    EXPECT_EQ(ids_of(of_agent(s.conn, "ann").value()), std::vector<std::string>{"b"});
    EXPECT_EQ(ids_of(list_all(s.conn).value()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(agents_of(members(s.conn, "a").value()), std::vector<std::string>{"ann"});

    // Clears the mark and brings a back to its old place, since the order goes by creation and not
    // by the time of archiving.
    EXPECT_TRUE(set_archived(s.conn, "a", false, s.clock).value());
    EXPECT_EQ(get(s.conn, "a").value()->archived_at, std::nullopt);
    EXPECT_EQ(ids_of(list(s.conn).value()), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(set_archived(s.conn, "nope", true, s.clock).value());
}

TEST_F(TeamsTest, AddMemberChecksTheTeamFirstThenTheAgent) {
    make("t1");
    s.add_agent("ann");
    s.add_agent("old", /*archived=*/true);
    const struct {
        std::string_view team;
        std::string_view agent;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {"nope", "nobody", "no such team"},
        {"nope", "ann", "no such team"},
        {"t1", "nobody", "no such agent"},
        {"t1", "old", std::nullopt},  // archived agents join; they count once restored
    };
    for (const auto& c : cases) {
        const auto added = add_member(s.conn, c.team, c.agent, "role", s.clock);
        if (c.refusal) {
            EXPECT_EQ(added.error(), *c.refusal) << c.team << " " << c.agent;
        } else {
            EXPECT_TRUE(added) << added.error();
        }
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM agent_team_members"), 1);
}

TEST_F(TeamsTest, ReAddingChangesTheRoleAndKeepsJoinedAt) {
    make("t1");
    s.add_agent("ann");
    s.now = 10;
    ASSERT_TRUE(add_member(s.conn, "t1", "ann", "  lead  ", s.clock));
    EXPECT_EQ(
        members(s.conn, "t1").value().at(0),
        (TeamMember{.team_id = "t1", .agent_id = "ann", .team_role = "lead", .joined_at = 10}));
    s.now = 20;
    // An empty role is a value like any other: it replaces lead and does not mean that the role
    // stays. joined_at remains 10 though the clock is at 20, so re-adding does not move the member
    // in the list.
    ASSERT_TRUE(add_member(s.conn, "t1", "ann", "", s.clock));
    EXPECT_EQ(members(s.conn, "t1").value(),
              (std::vector<TeamMember>{
                  {.team_id = "t1", .agent_id = "ann", .team_role = "", .joined_at = 10}}));
}

TEST_F(TeamsTest, MembersAreTheActiveAgentsInJoiningOrder) {
    make("t1");
    for (const char* id : {"ann", "bob", "cy", "dee"}) s.add_agent(id);
    for (const char* id : {"ann", "bob", "cy", "dee"}) {
        ++s.now;
        ASSERT_TRUE(add_member(s.conn, "t1", id, "", s.clock));
    }
    ASSERT_TRUE(agents::store::set_archived(s.conn, "bob", true));
    // Deletes the agent's row and not the membership. cy is left out all the same, since a member
    // is listed only with an agent row that is not archived.
    ASSERT_TRUE(s.conn.execute("DELETE FROM agents WHERE agent_id = 'cy'"));
    EXPECT_EQ(agents_of(members(s.conn, "t1").value()), (std::vector<std::string>{"ann", "dee"}));

    // A restored agent comes back at its first place; a removed and re-added one at the end.
    ASSERT_TRUE(agents::store::set_archived(s.conn, "bob", false));
    // The first call removes the membership; the second finds none, which gives false and no
    // error. Joining again later writes a new joined_at, so ann goes behind bob and dee.
    EXPECT_TRUE(remove_member(s.conn, "t1", "ann").value());
    EXPECT_FALSE(remove_member(s.conn, "t1", "ann").value());
    ++s.now;
    ASSERT_TRUE(add_member(s.conn, "t1", "ann", "", s.clock));
    EXPECT_EQ(agents_of(members(s.conn, "t1").value()),
              (std::vector<std::string>{"bob", "dee", "ann"}));
    // An unknown team looks the same as one without members.
    EXPECT_TRUE(members(s.conn, "nope").value().empty());
}

TEST_F(TeamsTest, RecordsAsExactJson) {
    s.now = 1700000000123;
    const Team team = make("t1", "Ops \"night\"");
    EXPECT_EQ(nlohmann::ordered_json(team).dump(),
              R"({"teamId":"t1","name":"Ops \"night\"","description":"","createdAt":1700000000123,)"
              R"("archivedAt":null})");
    Team archived = team;
    archived.archived_at = 1700000000999;
    EXPECT_EQ(nlohmann::ordered_json(archived).dump(),
              R"({"teamId":"t1","name":"Ops \"night\"","description":"","createdAt":1700000000123,)"
              R"("archivedAt":1700000000999})");

    const TeamRoster roster{.team = team,
                            .members = {{.agent_id = "ann",
                                         .name = "Ann",
                                         .team_role = "lead",
                                         .agent_role = "writer",
                                         .status = agents::AgentStatus::Working}}};
    EXPECT_EQ(nlohmann::ordered_json(roster).dump(),
              R"({"team":{"teamId":"t1","name":"Ops \"night\"","description":"",)"
              R"("createdAt":1700000000123,"archivedAt":null},"members":[{"agentId":"ann",)"
              R"("name":"Ann","teamRole":"lead","agentRole":"writer","status":"WORKING"}]})");
    // A roster without members must give an empty array, not null, so readers can loop over it
    // without a check.
    EXPECT_EQ(nlohmann::ordered_json(TeamRoster{.team = team, .members = {}})["members"].dump(),
              "[]");
}

TEST_F(TeamsTest, AWronglyTypedColumnFailsTheWholeList) {
    make("t1");
    s.add_agent("ann");
    s.add_agent("bob");
    ASSERT_TRUE(add_member(s.conn, "t1", "ann", "", s.clock));
    // SQLite stores text that it cannot turn into a number, so the bad time is noticed only on
    // reading. One such row fails the whole call: the valid t1 and ann are not returned on their
    // own.
    ASSERT_TRUE(s.conn.execute(
        "INSERT INTO agent_teams (team_id, name, created_at) VALUES ('t2', 'Bad', 'soon')"));
    // No column names are given, so the four values depend on the column order of the table.
    ASSERT_TRUE(s.conn.execute("INSERT INTO agent_team_members VALUES ('t1', 'bob', '', 'later')"));
    EXPECT_EQ(list(s.conn).error(), "Invalid column type Text at index: 3, name: created_at");
    EXPECT_EQ(members(s.conn, "t1").error(),
              "Invalid column type Text at index: 3, name: joined_at");
}

// Messages are one row each; who sees which follows the membership rule.
TEST_F(TeamsTest, MessageVisibilityFollowsTheMembershipRule) {
    make("t1");
    make("t2");
    for (const char* id : {"ann", "bob", "gone"}) s.add_agent(id);
    s.add_agent("old", /*archived=*/true);
    for (const char* id : {"ann", "old", "gone"})
        ASSERT_TRUE(add_member(s.conn, "t1", id, "", s.clock));
    // gone joined t1 before its agent row is deleted, so both the message sent to it and its place
    // in the team stop counting.
    ASSERT_TRUE(s.conn.execute("DELETE FROM agents WHERE agent_id = 'gone'"));
    ASSERT_TRUE(set_archived(s.conn, "t1", true, s.clock));  // the team's mark plays no part
    // Each entry holds the message id, the recipient and the recipient kind. named-t1 goes to an
    // agent called t1 and not to the team, so ann must not see it although ann is a member of t1.
    const char* messages[][3] = {
        {"to-ann", "ann", "AGENT"}, {"to-old", "old", "AGENT"}, {"to-gone", "gone", "AGENT"},
        {"to-t1", "t1", "TEAM"},    {"to-t2", "t2", "TEAM"},    {"named-t1", "t1", "AGENT"},
    };
    for (const auto& m : messages) {
        ASSERT_TRUE(s.conn.execute(
            "INSERT INTO agent_messages (message_id, thread_id, sender, recipient, kind, priority, "
            "content, state, created_at, recipient_kind) "
            "VALUES (?1, 'th', 'kyv', ?2, 'REQUEST', 'NORMAL', 'hi', 'QUEUED', 1, ?3)",
            {m[0], m[1], m[2]}));
    }
    // message_visibility gives an SQL condition, and its argument is the number of the parameter
    // that holds the agent id. group_concat without GROUP BY yields one row even when nothing
    // matches, so query_one has a row to read for agents who see nothing.
    const std::string sql = fmt::format(
        "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM agent_messages "
        "WHERE {} ORDER BY seq)",
        message_visibility(1));
    // ann gets to-ann directly and to-t1 as a member. bob is active but in no team. old is
    // archived and loses even the message sent to it. t1 has no agent row, so named-t1 is not seen
    // under that id either.
    const std::pair<std::string, std::string> expected[] = {
        {"ann", "to-ann to-t1"}, {"bob", ""}, {"old", ""}, {"gone", ""}, {"t1", ""},
    };
    for (const auto& [agent, seen] : expected) {
        EXPECT_EQ(
            s.conn.query_one(sql, {agent}, [](const db::Row& r) { return r.text(0); }).value(),
            seen)
            << agent;
    }
}

}  // namespace
}  // namespace kyv::collab::teams
