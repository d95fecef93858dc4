// The `Agent` record: the in-memory form of one row of `agents`, its three
// enumerations with their wire words, and its JSON form for the front end.
// Reading and writing rows is agents/store; archetypes are agents/naming.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::agents {

enum class AgentStatus { Idle, Thinking, Working, Talking, Waiting, Blocked, Success, Error, Away };

// The archetype of an agent, derived from its personality.
enum class AgentRole {
    Analyst,
    Builder,
    Coordinator,
    Debugger,
    Designer,
    Explorer,
    Operator,
    Researcher,
    Reviewer,
    Skeptic,
    Strategist,
    Writer,
};
inline constexpr std::size_t kAgentRoleCount = 12;

enum class ToolGrant { ReadFiles, SearchFiles, InspectProject, ReadGit, RunTests };

std::string_view to_string(AgentStatus status);
std::string_view to_string(AgentRole role);
std::string_view to_string(ToolGrant grant);
// Exact, case-sensitive matches of the words above; anything else is absent.
std::optional<AgentStatus> parse_agent_status(std::string_view word);
std::optional<AgentRole> parse_agent_role(std::string_view word);
std::optional<ToolGrant> parse_tool_grant(std::string_view word);

// Trait name -> value in [0, 1], kept in name (byte) order. Entries enter a
// map through store::put_trait, which normalises names and values.
using Personality = std::map<std::string, double>;

struct Agent {
    std::string id;
    std::string name;
    std::string role;
    std::string description;
    std::string instructions;
    std::vector<std::string> goals;
    Personality personality;
    std::vector<ToolGrant> grants;
    AgentStatus status = AgentStatus::Idle;
    std::optional<AgentRole> archetype;  // never stored: derived from the personality
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> archived_at;

    bool operator==(const Agent&) const = default;
};

// The record as sent to the front end: "id", "name", "role", "description",
// "personality", "archetype", "instructions", "goals", "grants", "status",
// "createdAt", "updatedAt", "archivedAt".
void to_json(nlohmann::ordered_json& out, const Agent& agent);

}  // namespace kyv::agents
