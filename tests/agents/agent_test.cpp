/*
 * Pins the JSON text of an agent and the words of its enums. One test compares whole dumps, first
 * of a filled agent and then of a default one; the other turns enum values into words and back and
 * checks that near misses do not parse.
 */
#include <gtest/gtest.h>

#include "agents/agent.hpp"

namespace kyv::agents {
namespace {

TEST(AgentJson, MembersInDeclaredOrder) {
    Agent agent;
    agent.id = "0123456789abcdef0123456789abcdef";
    agent.name = "Pruitt";
    agent.role = "Research lead";
    agent.description = "Reads papers";
    agent.instructions = "Cite sources";
    agent.goals = {"survey", "summarise"};
    // Set as warmth, energy but expected as energy, warmth: the dump lists the traits by key.
    agent.personality = {{"warmth", 0.85}, {"energy", 0.3}};
    agent.grants = {ToolGrant::ReadFiles, ToolGrant::RunTests};
    agent.status = AgentStatus::Working;
    agent.archetype = AgentRole::Researcher;
    agent.created_at = 1700000000000;
    agent.updated_at = 1700000000500;
    // ordered_json keeps members in the order they were added, so this comparison also fails when
    // two members swap places; plain json would sort them.
    EXPECT_EQ(nlohmann::ordered_json(agent).dump(),
              R"({"id":"0123456789abcdef0123456789abcdef","name":"Pruitt","role":"Research lead",)"
              R"("description":"Reads papers","personality":{"energy":0.3,"warmth":0.85},)"
              R"("archetype":"RESEARCHER","instructions":"Cite sources",)"
              R"("goals":["survey","summarise"],"grants":["read_files","run_tests"],)"
              R"("status":"WORKING","createdAt":1700000000000,"updatedAt":1700000000500,)"
              R"("archivedAt":null})");

    // Starting afresh shows the defaults: an unset archetype is written as null, not left out.
    agent = Agent{};
    agent.archived_at = 42;
    EXPECT_EQ(nlohmann::ordered_json(agent).dump(),
              R"({"id":"","name":"","role":"","description":"","personality":{},)"
              R"("archetype":null,"instructions":"","goals":[],"grants":[],"status":"IDLE",)"
              R"("createdAt":0,"updatedAt":0,"archivedAt":42})");
}

TEST(AgentWords, RoundTripAndParseExactly) {
    for (auto s : {AgentStatus::Idle, AgentStatus::Error, AgentStatus::Away})
        EXPECT_EQ(parse_agent_status(to_string(s)), s);
    for (auto r : {AgentRole::Analyst, AgentRole::Writer})
        EXPECT_EQ(parse_agent_role(to_string(r)), r);
    for (auto g : {ToolGrant::ReadFiles, ToolGrant::RunTests})
        EXPECT_EQ(parse_tool_grant(to_string(g)), g);
    EXPECT_EQ(to_string(ToolGrant::InspectProject), "inspect_project");
    // Each of these differs from a valid word in case alone: status words are upper case, grants
    // lower case.
    EXPECT_EQ(parse_agent_status("working"), std::nullopt);
    EXPECT_EQ(parse_agent_role("Writer"), std::nullopt);
    EXPECT_EQ(parse_tool_grant("READ_FILES"), std::nullopt);
}

}  // namespace
}  // namespace kyv::agents
