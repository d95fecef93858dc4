/*
 * Keeps teams and their memberships in the database, turns them into JSON, and builds the SQL
 * conditions that decide which tasks and messages an agent can see. Team and member queries go
 * through read_row and read_member_row, which take columns by position, so the SELECT lists and
 * these two functions must change together. Names, descriptions and team roles pass through
 * normalise before they are stored. The visibility conditions are templates: task_visibility and
 * message_visibility fill in the table and parameter number, and the caller puts the text into its
 * own statement and binds the agent id.
 */
#include "agents/teams.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/write.hpp"
#include "text/text.hpp"
#include "util/id.hpp"
#include "util/panic.hpp"

namespace kyv::agents {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kTextChars = 4000;

constexpr std::string_view kNeedsName = "a team needs a name";
constexpr std::string_view kNoSuchTeam = "no such team";
constexpr std::string_view kNoSuchAgent = "no such agent";

// Every statement that returns teams selects these five columns in this order.
#define KYV_TEAM_COLUMNS \
    "SELECT team_id, name, description, created_at, archived_at FROM agent_teams"
constexpr std::string_view kSelectOne = KYV_TEAM_COLUMNS " WHERE team_id = ?1";
constexpr std::string_view kSelectActive =
    KYV_TEAM_COLUMNS " WHERE archived_at IS NULL ORDER BY created_at";
constexpr std::string_view kSelectAll = KYV_TEAM_COLUMNS " ORDER BY created_at";
#undef KYV_TEAM_COLUMNS
// Written out with the t. prefix because team_id exists in both joined tables and would be
// ambiguous without it. The column order must still match read_row.
constexpr std::string_view kSelectOfAgent =
    "SELECT t.team_id, t.name, t.description, t.created_at, t.archived_at FROM agent_teams t "
    "JOIN agent_team_members m ON m.team_id = t.team_id "
    "WHERE m.agent_id = ?1 AND t.archived_at IS NULL ORDER BY t.created_at";
// With an id that is already stored, OR IGNORE leaves the old row as it is and reports no error;
// create relies on this.
constexpr std::string_view kInsertTeam =
    "INSERT OR IGNORE INTO agent_teams (team_id, name, description, created_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdate =
    "UPDATE agent_teams SET name = ?2, description = ?3 WHERE team_id = ?1";
constexpr std::string_view kSetArchived =
    "UPDATE agent_teams SET archived_at = ?2 WHERE team_id = ?1";
constexpr std::string_view kCountAgent = "SELECT COUNT(*) FROM agents WHERE agent_id = ?1";
// On a repeated add only team_role changes. A member who joined at 1000 and is added again at 2000
// keeps joined_at 1000.
constexpr std::string_view kUpsertMember =
    "INSERT INTO agent_team_members (team_id, agent_id, team_role, joined_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(team_id, agent_id) DO UPDATE SET team_role = ?3";
constexpr std::string_view kDeleteMember =
    "DELETE FROM agent_team_members WHERE team_id = ?1 AND agent_id = ?2";
// The join hides archived agents without touching their membership rows, so a restored agent is
// back in its teams at once.
constexpr std::string_view kSelectMembers =
    "SELECT m.team_id, m.agent_id, m.team_role, m.joined_at FROM agent_team_members m "
    "JOIN agents a ON a.agent_id = m.agent_id "
    "WHERE m.team_id = ?1 AND a.archived_at IS NULL ORDER BY m.joined_at";

// Trimmed and cut to its first 4000 characters.
std::string normalise(std::string_view text) {
    return std::string(text::cut_to_scalars(text::trim(text), kTextChars));
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text, so a replacement that contains the pattern is
    // not expanded again. The pattern must not be empty, since an empty one matches everywhere and
    // the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A table name cannot be bound as a parameter and has to be pasted into the SQL text, so only
// ASCII letters, digits and underscores pass, with no digit in front. "t1" is accepted; "1t",
// "a.b" and an empty name are refused.
bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string parameter(int number) {
    // Numbered SQL parameters start at ?1, so a lower number is a mistake in the calling code and
    // not an error to return.
    if (number < 1) util::panic(fmt::format("SQL parameter ?{} does not exist", number));
    return fmt::format("?{}", number);
}

}  // namespace

void to_json(ordered_json& out, const Team& team) {
    out = ordered_json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    out["teamId"] = team.team_id;
    out["name"] = team.name;
    out["description"] = team.description;
    out["createdAt"] = team.created_at;
    out["archivedAt"] = json::or_null(team.archived_at);
}

void to_json(ordered_json& out, const RosterMember& member) {
    out = ordered_json::object();
    out["agentId"] = member.agent_id;
    out["name"] = member.name;
    out["teamRole"] = member.team_role;
    out["agentRole"] = member.agent_role;
    out["status"] = to_string(member.status);
}

void to_json(ordered_json& out, const TeamRoster& roster) {
    out = ordered_json::object();
    // The assignments here use the to_json overloads above, which the JSON library finds through
    // the argument's namespace.
    out["team"] = roster.team;
    out["members"] = roster.members;
}

namespace teams {

// An active member of the team: a membership row whose agent row exists and
// is not archived. The inner aliases are unusual so that they cannot hide a
// name of the statement the clause goes into.
#define KYV_ACTIVE_MEMBER(team)                                         \
    "EXISTS (SELECT 1 FROM agent_team_members vis_m JOIN agents vis_a " \
    "ON vis_a.agent_id = vis_m.agent_id WHERE vis_m.team_id = " team    \
    " "                                                                 \
    "AND vis_m.agent_id = ?A AND vis_a.archived_at IS NULL)"
#define KYV_ACTIVE_AGENT \
    "EXISTS (SELECT 1 FROM agents vis_a WHERE vis_a.agent_id = ?A AND vis_a.archived_at IS NULL)"

// {t} stands for the task table and ?A for the agent's parameter. A task with no agent and no team
// is visible to every active agent; one with both must satisfy both conditions. The last condition
// hides everything from an archived or deleted agent, even tasks assigned to it. Each OR is inside
// parentheses, so the text can follow a caller's AND.
const std::string_view kTaskVisibility =
    "({t}.assigned_to IS NULL OR {t}.assigned_to = ?A) "
    "AND ({t}.assigned_team IS NULL OR " KYV_ACTIVE_MEMBER("{t}.assigned_team") ") "
    "AND " KYV_ACTIVE_AGENT;

// The leading IN narrows by recipient (the agent itself or one of its
// teams), which lets the inbox index on (recipient, state) serve the search
// instead of a scan of every waiting message; what follows decides.
const std::string_view kMessageVisibility =
    "agent_messages.recipient IN (SELECT ?A UNION ALL SELECT vis_t.team_id "
    "FROM agent_team_members vis_t WHERE vis_t.agent_id = ?A) "
    "AND ((agent_messages.recipient_kind = 'AGENT' AND agent_messages.recipient = ?A) "
    "OR (agent_messages.recipient_kind = 'TEAM' "
    "AND " KYV_ACTIVE_MEMBER("agent_messages.recipient") ")) "
    "AND " KYV_ACTIVE_AGENT;

#undef KYV_ACTIVE_MEMBER
#undef KYV_ACTIVE_AGENT

std::string task_visibility(std::string_view table, int agent_param) {
    if (!is_identifier(table))
        util::panic(fmt::format("\"{}\" is not a table name or alias", table));
    // {t} is filled in first, and an identifier cannot contain "?A", so the second pass touches
    // only the template's own markers. With "t" and 3, "{t}.assigned_to = ?A" becomes
    // "t.assigned_to = ?3".
    return replace_all(replace_all(std::string(kTaskVisibility), "{t}", table), "?A",
                       parameter(agent_param));
}

std::string message_visibility(int agent_param) {
    // All the markers become the same numbered parameter, so the caller binds the agent id once
    // although the condition uses it several times.
    return replace_all(std::string(kMessageVisibility), "?A", parameter(agent_param));
}

Result<Team> read_row(const db::Row& row) {
    Team team;
    team.team_id = TRY(row.checked_text(0));
    team.name = TRY(row.checked_text(1));
    team.description = TRY(row.checked_text(2));
    team.created_at = TRY(row.checked_int64(3));
    team.archived_at = TRY(row.checked_optional_int64(4));
    return team;
}

Result<TeamMember> read_member_row(const db::Row& row) {
    TeamMember member;
    member.team_id = TRY(row.checked_text(0));
    member.agent_id = TRY(row.checked_text(1));
    member.team_role = TRY(row.checked_text(2));
    member.joined_at = TRY(row.checked_int64(3));
    return member;
}

Result<Team> create(db::Connection& conn, const NewTeam& input, const util::Clock& clock) {
    const std::string name = normalise(input.name);
    // Checked after trimming, so a name made only of blanks is refused too.
    if (name.empty()) return fail(std::string(kNeedsName));
    const std::string id = input.team_id ? *input.team_id : util::new_id();
    TRY(conn.execute(kInsertTeam, {id, name, normalise(input.description), clock()}));
    // Reads the row back because the insert may have been ignored. Calling create again with the
    // same team_id returns the team as first stored, not the new name or description.
    auto stored = TRY(get(conn, id));
    if (!stored) return fail(std::string(db::kNoRows));
    return std::move(*stored);
}

Result<bool> update(db::Connection& conn, std::string_view team_id, std::string_view name,
                    std::string_view description) {
    const std::string clean_name = normalise(name);
    if (clean_name.empty()) return fail(std::string(kNeedsName));
    // The statement does not look at archived_at, so an archived team can be renamed too. False
    // means that no team has the id.
    return TRY(conn.execute(kUpdate, {team_id, clean_name, normalise(description)})) > 0;
}

Result<bool> set_archived(db::Connection& conn, std::string_view team_id, bool archived,
                          const util::Clock& clock) {
    // The clock is read only when archiving; restoring binds NULL.
    const std::optional<std::int64_t> archived_at =
        archived ? std::optional(clock()) : std::nullopt;
    return TRY(conn.execute(kSetArchived, {team_id, archived_at})) > 0;
}

Result<std::optional<Team>> get(db::Connection& conn, std::string_view team_id) {
    return conn.query_optional(kSelectOne, {team_id}, read_row);
}

Result<std::vector<Team>> list(db::Connection& conn) {
    return conn.query_all(kSelectActive, read_row);
}

Result<std::vector<Team>> list_all(db::Connection& conn) {
    return conn.query_all(kSelectAll, read_row);
}

Result<std::vector<Team>> of_agent(db::Connection& conn, std::string_view agent_id) {
    return conn.query_all(kSelectOfAgent, {agent_id}, read_row);
}

Result<void> add_member(db::Connection& conn, std::string_view team_id, std::string_view agent_id,
                        std::string_view role, const util::Clock& clock) {
    // The team and the agent are checked first so that the caller learns which of the two is
    // missing. Neither check looks at archived_at, so an archived agent can be added; members
    // leaves it out until it is restored.
    if (!TRY(get(conn, team_id))) return fail(std::string(kNoSuchTeam));
    const std::int64_t agents =
        TRY(conn.query_one(kCountAgent, {agent_id}, [](const db::Row& r) { return r.int64(0); }));
    if (agents == 0) return fail(std::string(kNoSuchAgent));
    TRY(conn.execute(kUpsertMember, {team_id, agent_id, normalise(role), clock()}));
    return {};
}

Result<bool> remove_member(db::Connection& conn, std::string_view team_id,
                           std::string_view agent_id) {
    // False means that there was no such membership, so removing a member twice is not an error.
    return TRY(conn.execute(kDeleteMember, {team_id, agent_id})) > 0;
}

Result<std::vector<TeamMember>> members(db::Connection& conn, std::string_view team_id) {
    return conn.query_all(kSelectMembers, {team_id}, read_member_row);
}

}  // namespace teams
}  // namespace kyv::agents
