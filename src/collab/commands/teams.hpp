// Bodies of the seven team commands: teams_create, teams_update, teams_list,
// teams_roster, teams_archive, teams_add_member and teams_remove_member.
//
// Each opens its own connection with assistant::open_collaboration,
// makes one call into the team store (collab/teams.hpp) and answers the
// store's value or its text unchanged: the store cleans names, descriptions
// and roles and refuses a blank name ("a team needs a name"), an unknown team
// or agent when adding a member ("no such team", "no such agent"). No body
// checks its arguments before opening the database. Unknown ids are not
// errors: false for update, archive and remove, null for the roster.
//
// teams_roster joins the team's active members with the agent registry read
// on a second connection; its three reads are not one snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/agent.hpp"
#include "collab/teams.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::collab::commands {

// The stored team; the description is the empty text when absent.
Result<kyv::collab::Team> teams_create(const command::DbPath& db, std::string name,
                                       std::optional<std::string> description);
// True when a team has the id; an absent description clears the stored one.
Result<bool> teams_update(const command::DbPath& db, std::string team_id, std::string name,
                          std::optional<std::string> description);
// The active teams, or every team with `include_archived`; oldest first.
Result<std::vector<kyv::collab::Team>> teams_list(const command::DbPath& db,
                                                  std::optional<bool> include_archived);
// The team (archived or not) with its active members in order of joining;
// none for an unknown id.
Result<std::optional<kyv::collab::TeamRoster>> teams_roster(const command::DbPath& db,
                                                            std::string team_id);
// Archives (now, replacing an earlier time) or restores; true when a team
// has the id.
Result<bool> teams_archive(const command::DbPath& db, std::string team_id, bool archived);
// Adds the member with the role (the empty text when absent), or replaces an
// existing member's role; its joined_at stays.
Result<void> teams_add_member(const command::DbPath& db, std::string team_id, std::string agent_id,
                              std::optional<std::string> team_role);
// True when a membership was removed.
Result<bool> teams_remove_member(const command::DbPath& db, std::string team_id,
                                 std::string agent_id);

// One roster line per membership, in the memberships' order, from the first
// agent of `agents` with the membership's agent id; a membership without such
// an agent is left out.
std::vector<kyv::collab::RosterMember> roster_members(
    const std::vector<kyv::collab::TeamMember>& members,
    const std::vector<kyv::agents::Agent>& agents);

}  // namespace kyv::collab::commands
