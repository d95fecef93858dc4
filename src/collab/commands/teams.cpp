/*
 * Forwards the team commands to the team store and fills in absent arguments on the way: a text
 * becomes empty, a flag false. teams_roster alone combines two sources. It reads the team and its
 * memberships on one connection and the agents on another, then lets roster_members join the lists
 * in memory.
 */
#include "collab/commands/teams.hpp"

#include <algorithm>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/store.hpp"

namespace kyv::collab::commands {

namespace team_store = kyv::collab::teams;
using kyv::collab::Team;

Result<Team> teams_create(const command::DbPath& db, std::string name,
                          std::optional<std::string> description) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    // The command has no parameter for an id, so a caller cannot choose the new team's id here.
    return team_store::create(conn, {.name = std::move(name),
                                     .description = std::move(description).value_or(""),
                                     .team_id = std::nullopt});
}

Result<bool> teams_update(const command::DbPath& db, std::string team_id, std::string name,
                          std::optional<std::string> description) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return team_store::update(conn, team_id, name, description.value_or(""));
}

Result<std::vector<Team>> teams_list(const command::DbPath& db,
                                     std::optional<bool> include_archived) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return include_archived.value_or(false) ? team_store::list_all(conn) : team_store::list(conn);
}

Result<std::optional<kyv::collab::TeamRoster>> teams_roster(const command::DbPath& db,
                                                            std::string team_id) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    auto registry = TRY(agents::assistant::open_db(db.path));
    auto team = TRY(team_store::get(conn, team_id));
    // An unknown team ends the call before the agents are read. Both connections are open by then,
    // so a registry that fails to open is an error even for an unknown id.
    if (!team) return std::nullopt;
    const auto agents = TRY(kyv::agents::store::list_all(registry));
    // Memberships are read after the agents. An agent created and added to the team between the
    // two reads has a membership but no entry in the agent list, and is missing from this roster.
    const auto members = TRY(team_store::members(conn, team_id));
    return kyv::collab::TeamRoster{std::move(*team), roster_members(members, agents)};
}

Result<bool> teams_archive(const command::DbPath& db, std::string team_id, bool archived) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return team_store::set_archived(conn, team_id, archived);
}

Result<void> teams_add_member(const command::DbPath& db, std::string team_id, std::string agent_id,
                              std::optional<std::string> team_role) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    // Adding an existing member again without a role passes the empty text, which then replaces
    // the role held so far.
    return team_store::add_member(conn, team_id, agent_id, team_role.value_or(""));
}

Result<bool> teams_remove_member(const command::DbPath& db, std::string team_id,
                                 std::string agent_id) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return team_store::remove_member(conn, team_id, agent_id);
}

std::vector<kyv::collab::RosterMember> roster_members(
    const std::vector<kyv::collab::TeamMember>& members,
    const std::vector<kyv::agents::Agent>& agents) {
    std::vector<kyv::collab::RosterMember> roster;
    roster.reserve(members.size());
    for (const auto& member : members) {
        // Each membership searches the agent list from its start, so the cost grows with the
        // product of both sizes: 20 members and 300 agents take up to 6000 comparisons.
        const auto agent = std::ranges::find(agents, member.agent_id, &kyv::agents::Agent::id);
        // Memberships a, b, c with agents c, a give the roster a, c: b is skipped and the order of
        // the agents has no influence.
        if (agent == agents.end()) continue;
        roster.push_back({.agent_id = member.agent_id,
                          .name = agent->name,
                          .team_role = member.team_role,
                          .agent_role = agent->role,
                          .status = agent->status});
    }
    return roster;
}

}  // namespace kyv::collab::commands
