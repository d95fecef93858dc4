/*
 * Maps the agent enumerations to their wire words and back, and builds the JSON form of an agent.
 * The to_string and parse functions for one enumeration share a single word table, so the two
 * directions cannot drift apart. to_json uses the same words for the grants, archetype and status.
 */
#include "agents/agent.hpp"

#include <array>

#include "json/write.hpp"
#include "util/words.hpp"

namespace kyv::agents {
namespace {

// Each word stands at its enumerator's position: Working has the value 2 and "WORKING" is entry 2.
// A new enumerator needs its word at the same place.
constexpr std::array<std::string_view, 9> kStatusWords = {
    "IDLE", "THINKING", "WORKING", "TALKING", "WAITING", "BLOCKED", "SUCCESS", "ERROR", "AWAY"};
// The declared size rejects surplus words, but a missing one would compile and leave an empty
// entry at the end.
constexpr std::array<std::string_view, kAgentRoleCount> kRoleWords = {
    "ANALYST",  "BUILDER",    "COORDINATOR", "DEBUGGER", "DESIGNER",   "EXPLORER",
    "OPERATOR", "RESEARCHER", "REVIEWER",    "SKEPTIC",  "STRATEGIST", "WRITER"};
constexpr std::array<std::string_view, 5> kGrantWords = {
    "read_files", "search_files", "inspect_project", "read_git", "run_tests"};

}  // namespace

using util::parse_word;
using util::word_of;

std::string_view to_string(AgentStatus status) {
    return word_of(kStatusWords, status);
}
std::string_view to_string(AgentRole role) {
    return word_of(kRoleWords, role);
}
std::string_view to_string(ToolGrant grant) {
    return word_of(kGrantWords, grant);
}

std::optional<AgentStatus> parse_agent_status(std::string_view word) {
    return parse_word<AgentStatus>(kStatusWords, word);
}
std::optional<AgentRole> parse_agent_role(std::string_view word) {
    return parse_word<AgentRole>(kRoleWords, word);
}
std::optional<ToolGrant> parse_tool_grant(std::string_view word) {
    return parse_word<ToolGrant>(kGrantWords, word);
}

void to_json(nlohmann::ordered_json& out, const Agent& agent) {
    using nlohmann::ordered_json;
    // Starts as an object, since a default-made JSON value is null: an agent without traits is
    // sent as {}.
    ordered_json personality = ordered_json::object();
    for (const auto& [trait, value] : agent.personality) personality[trait] = value;
    ordered_json grants = ordered_json::array();
    for (ToolGrant grant : agent.grants) grants.push_back(to_string(grant));

    out = ordered_json::object();
    out["id"] = agent.id;
    out["name"] = agent.name;
    out["role"] = agent.role;
    out["description"] = agent.description;
    out["personality"] = std::move(personality);
    // The key stays present without an archetype, holding null.
    out["archetype"] = agent.archetype ? ordered_json(to_string(*agent.archetype)) : nullptr;
    out["instructions"] = agent.instructions;
    out["goals"] = agent.goals;
    out["grants"] = std::move(grants);
    out["status"] = to_string(agent.status);
    out["createdAt"] = agent.created_at;
    out["updatedAt"] = agent.updated_at;
    out["archivedAt"] = json::or_null(agent.archived_at);
}

}  // namespace kyv::agents
