// The team store: named teams of agents (`agent_teams`) and who belongs to
// each with which role (`agent_team_members`), the records the front end
// receives, and the one definition of who may take work addressed to a team.
//
// Membership rule: agent A is an active member of team T when a membership
// row (T, A) exists and A's `agents` row exists with archived_at NULL. The
// role and the team's own archived mark play no part: the members of an
// archived team still take its tasks and receive its messages. Archiving an
// agent keeps its memberships but makes them count for nothing until it is
// restored; memberships of a deleted agent stay and count for nothing.
// `members` and the two visibility templates below apply exactly this rule.
//
// Every operation runs on its caller's connection (agents schema in place)
// and returns its value, a refusal, or SQLite's error unchanged. A refusal is
// its exact text ("a team needs a name", "no such team", "no such agent") and
// comes before anything is written. Each statement stands alone: no
// operation opens a transaction. Teams are never deleted. Names, descriptions
// and roles are trimmed (Unicode White_Space) and cut to their first 4000
// characters before they are stored; ids are bound exactly as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::collab {

struct Team {
    std::string team_id;
    std::string name;
    std::string description;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> archived_at;  // none while the team is active

    bool operator==(const Team&) const = default;
};

struct TeamMember {
    std::string team_id;
    std::string agent_id;
    std::string team_role;
    std::int64_t joined_at = 0;  // when the membership row was first written

    bool operator==(const TeamMember&) const = default;
};

// One member as the roster shows it: membership and agent row together.
struct RosterMember {
    std::string agent_id;
    std::string name;
    std::string team_role;
    std::string agent_role;
    agents::AgentStatus status = agents::AgentStatus::Idle;
};

struct TeamRoster {
    Team team;
    std::vector<RosterMember> members;
};

struct NewTeam {
    std::string name;
    std::string description;
    std::optional<std::string> team_id;  // none: a new identifier
};

// "teamId", "name", "description", "createdAt", "archivedAt" (null while active).
void to_json(nlohmann::ordered_json& out, const Team& team);
// "agentId", "name", "teamRole", "agentRole", "status".
void to_json(nlohmann::ordered_json& out, const RosterMember& member);
// "team", "members".
void to_json(nlohmann::ordered_json& out, const TeamRoster& roster);

namespace teams {

// Who may see and claim a task: the task is directed at nobody or at A, it
// is restricted to no team or A is an active member of its team, and A is an
// active agent. "{t}" stands for the task table's name or alias and "?A" for
// the agent's parameter; fill it with task_visibility.
extern const std::string_view kTaskVisibility;
// Who may see a message: it is addressed to agent A, or to a team of which A
// is an active member, and A is an active agent (an archived or unknown agent
// sees nothing, not even what was addressed to it). Written over
// `agent_messages` without an alias; "?A" stands for the agent's parameter.
// Fill it with message_visibility.
extern const std::string_view kMessageVisibility;

// The templates with "{t}" replaced by `table` (an alias or table name of the
// caller's statement, which must be a plain SQL identifier) and every "?A" by
// "?{agent_param}". Only these constants enter the text: the agent's id is
// always bound as that parameter. Callers build the full statement once (a
// function-local static) so the connection's statement cache serves it.
std::string task_visibility(std::string_view table, int agent_param);
std::string message_visibility(int agent_param);

// The stored team as created, or the existing one unchanged when a team with
// the given id already exists. Refuses a name that is blank after trimming.
Result<Team> create(db::Connection& conn, const NewTeam& input,
                    const util::Clock& clock = util::now_ms);

// Renames and redescribes; false when no team has the id. A blank name is
// refused before anything runs, also for an unknown id. An archived team can
// be renamed; created_at and archived_at stay.
Result<bool> update(db::Connection& conn, std::string_view team_id, std::string_view name,
                    std::string_view description);

// Archives (archived_at = now, replacing an earlier archiving time) or
// restores (NULL); false when no team has the id. Memberships stay.
Result<bool> set_archived(db::Connection& conn, std::string_view team_id, bool archived,
                          const util::Clock& clock = util::now_ms);

// The team, archived or not; none when no row has the id.
Result<std::optional<Team>> get(db::Connection& conn, std::string_view team_id);
// Active teams, by creation time.
Result<std::vector<Team>> list(db::Connection& conn);
// Every team, archived ones included, by creation time.
Result<std::vector<Team>> list_all(db::Connection& conn);
// The active teams with a membership row for the agent, by creation time
// (the agent's own archived mark is not consulted).
Result<std::vector<Team>> of_agent(db::Connection& conn, std::string_view agent_id);

// Makes the agent a member with `role`, or gives an existing membership the
// new role (its joined_at stays). The team is checked before the agent:
// "no such team", then "no such agent". Archived teams and archived agents
// are accepted (the membership rule decides whether it counts).
Result<void> add_member(db::Connection& conn, std::string_view team_id, std::string_view agent_id,
                        std::string_view role, const util::Clock& clock = util::now_ms);

// Deletes the membership; false when there was none. Nothing else is checked.
Result<bool> remove_member(db::Connection& conn, std::string_view team_id,
                           std::string_view agent_id);

// The team's active members by joined_at; an unknown team gives none.
Result<std::vector<TeamMember>> members(db::Connection& conn, std::string_view team_id);

// Rows of (team_id, name, description, created_at, archived_at) and of
// (team_id, agent_id, team_role, joined_at). A value of another type, or a
// NULL where one is required, fails the read.
Result<Team> read_row(const db::Row& row);
Result<TeamMember> read_member_row(const db::Row& row);

}  // namespace teams
}  // namespace kyv::collab
