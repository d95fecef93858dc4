/*
 * Turns agent records into rows of the agents table and back, and keeps the rules for personality
 * maps. Writes encode the structured fields as compact JSON text; reads go through read_row, which
 * decodes them and derives the archetype again. Trait entries pass through put_trait on decoding
 * and on generation, so both give the same form of key and range. A new agent normally starts in
 * new_record, which sets the id that insert needs to generate a name. The only lasting state is in
 * the database.
 */
#include "agents/store.hpp"

#include <algorithm>
#include <cmath>

#include "agents/naming.hpp"
#include "db/connection.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::agents::store {
namespace {

constexpr std::size_t kNameChars = 60;
constexpr std::size_t kRoleChars = 120;

using nlohmann::json;

// Every statement that returns agents selects these twelve columns in this order.
#define KYV_AGENT_COLUMNS                                                                          \
    "SELECT agent_id, name, role, description, personality, instructions, goals, grants, status, " \
    "created_at, updated_at, archived_at\n"

constexpr std::string_view kSelectOne =
    KYV_AGENT_COLUMNS "                 FROM agents WHERE agent_id = ?1";
constexpr std::string_view kSelectActive =
    KYV_AGENT_COLUMNS "             FROM agents WHERE archived_at IS NULL ORDER BY created_at";
constexpr std::string_view kSelectAll =
    KYV_AGENT_COLUMNS "             FROM agents ORDER BY created_at";
#undef KYV_AGENT_COLUMNS

constexpr std::string_view kSelectNames = "SELECT name FROM agents";
// ?10 is used twice, so state_since starts out equal to created_at. archived_at is not listed and
// takes the column's default.
constexpr std::string_view kInsert =
    "INSERT INTO agents\n"
    "               (agent_id, name, role, description, personality, instructions, goals, grants, "
    "status, created_at, updated_at, state_since)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?10)";
// created_at and archived_at are left out, so writing back a record that was read earlier cannot
// undo an archiving done in the meantime.
constexpr std::string_view kUpdate =
    "UPDATE agents SET name=?2, role=?3, description=?4, personality=?5, instructions=?6,\n"
    "                    goals=?7, grants=?8, status=?9, updated_at=?10\n"
    "             WHERE agent_id = ?1";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE agent_id = ?1";
constexpr std::string_view kArchive =
    "UPDATE agents SET archived_at = ?2, updated_at = ?3 WHERE agent_id = ?1";
// state_since moves only when the stored status differs: decided inside the
// one UPDATE, so two concurrent changes cannot both see the old status.
constexpr std::string_view kSetStatus =
    "UPDATE agents SET status = ?2, updated_at = ?3,\n"
    "                    state_since = CASE WHEN status = ?2 THEN state_since ELSE ?3 END\n"
    "              WHERE agent_id = ?1";
constexpr std::string_view kStateSince = "SELECT state_since FROM agents WHERE agent_id = ?1";

// Parses `text` without throwing; a discarded value on malformed input.
json parse_quietly(std::string_view text) {
    // The discarded value is neither an object nor an array, so the decoders' shape checks also
    // catch malformed text.
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// Compact JSON; invalid UTF-8 in a text is replaced rather than failing the write.
std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Agent new_record(std::string_view name, std::string_view role) {
    Agent record;
    record.id = util::new_id();
    // Trimming comes before cutting, so leading blanks do not use up the limit.
    record.name = std::string(text::cut_to_scalars(text::trim(name), kNameChars));
    record.role = std::string(text::cut_to_scalars(text::trim(role), kRoleChars));
    return record;
}

Personality put_trait(Personality map, std::string_view name, double value) {
    std::string key = text::to_unicode_lower(text::trim(name));
    if (key.empty()) return map;
    // Finiteness is tested first because clamp would hand a NaN straight back. A value of 1.7
    // becomes 1, while infinity becomes 0.5 and not 1.
    map[std::move(key)] = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5;
    return map;
}

Agent set_personality(Agent record, Personality map) {
    // The archetype must be derived before the map is moved from on the next line.
    record.archetype = naming::archetype_of(map);
    record.personality = std::move(map);
    return record;
}

std::vector<std::pair<std::string, double>> ranked_traits(const Personality& map) {
    std::vector<std::pair<std::string, double>> out(map.begin(), map.end());
    // The sort must be stable: equal values then keep the order in which the map listed them.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::string encode_personality(const Personality& map) {
    // Starting from an object makes an empty map encode as "{}" and not as "null".
    json out = json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return dump_compact(out);
}

std::string encode_goals(const std::vector<std::string>& goals) {
    return dump_compact(goals);
}

std::string encode_grants(const std::vector<ToolGrant>& grants) {
    json out = json::array();
    // Grants are stored as words, the form that parse_tool_grant reads back in decode_grants.
    for (ToolGrant grant : grants) out.push_back(to_string(grant));
    return dump_compact(out);
}

Personality decode_personality(std::string_view stored) {
    const json parsed = parse_quietly(stored);
    if (!parsed.is_object()) return {};
    Personality map;
    for (const auto& [name, value] : parsed.items()) {
        // One entry that is not a number discards the whole map: {"humor": 0.4, "warmth": "high"}
        // reads as empty, not as humor alone.
        if (!value.is_number()) return {};
        // Keys that become equal once lowered collapse into one entry, and the last one visited
        // wins. The parsed object is sorted by key, so {"humor": 0.2, "Humor": 0.9} visits "Humor"
        // first and ends with humor at 0.2.
        map = put_trait(std::move(map), name, value.get<double>());
    }
    return map;
}

std::vector<std::string> decode_goals(std::string_view stored) {
    const json parsed = parse_quietly(stored);
    if (!parsed.is_array()) return {};
    std::vector<std::string> goals;
    for (const json& goal : parsed) {
        // As with the personality, the list is read whole or not at all.
        if (!goal.is_string()) return {};
        goals.push_back(goal.get<std::string>());
    }
    return goals;
}

std::vector<ToolGrant> decode_grants(std::string_view stored) {
    const json parsed = parse_quietly(stored);
    if (!parsed.is_array()) return {};
    std::vector<ToolGrant> grants;
    for (const json& word : parsed) {
        const auto grant =
            word.is_string() ? parse_tool_grant(word.get<std::string>()) : std::nullopt;
        // A value that is not a string and an unknown word are treated alike: either one empties
        // the whole list, so a partly read set of grants is never returned.
        if (!grant) return {};
        grants.push_back(*grant);
    }
    return grants;
}

AgentStatus decode_status(std::string_view stored) {
    return parse_agent_status(stored).value_or(AgentStatus::Idle);
}

// Columns are read by position, so the order here must match the shared column list. TRY returns
// the first column error to the caller, while JSON text of the wrong shape does not fail the row
// and reads as an empty field.
Result<Agent> read_row(const db::Row& row) {
    Agent agent;
    agent.id = TRY(row.checked_text(0));
    agent.name = TRY(row.checked_text(1));
    agent.role = TRY(row.checked_text(2));
    agent.description = TRY(row.checked_text(3));
    agent.personality = decode_personality(TRY(row.checked_text(4)));
    agent.instructions = TRY(row.checked_text(5));
    agent.goals = decode_goals(TRY(row.checked_text(6)));
    agent.grants = decode_grants(TRY(row.checked_text(7)));
    agent.status = decode_status(TRY(row.checked_text(8)));
    agent.created_at = TRY(row.checked_int64(9));
    agent.updated_at = TRY(row.checked_int64(10));
    agent.archived_at = TRY(row.checked_optional_int64(11));
    // The archetype has no column of its own. Deriving it on each read means that a change to the
    // catalogue also reaches agents already stored.
    agent.archetype = naming::archetype_of(agent.personality);
    return agent;
}

Result<std::optional<Agent>> get(db::Connection& conn, std::string_view agent_id) {
    return conn.query_optional(kSelectOne, {agent_id}, read_row);
}

Result<std::vector<Agent>> list(db::Connection& conn) {
    return conn.query_all(kSelectActive, read_row);
}

Result<std::vector<Agent>> list_all(db::Connection& conn) {
    return conn.query_all(kSelectAll, read_row);
}

Result<Agent> insert(db::Connection& conn, Agent record) {
    // Only a blank name starts generation. A record with a name keeps the personality that the
    // caller gave it.
    if (text::is_blank(record.name)) {
        const auto names = TRY(
            conn.query_all(kSelectNames, [](const db::Row& row) { return row.checked_text(0); }));
        // The id seeds the generator, so it must be set before this call.
        naming::Generated generated = naming::generate(record.role, record.id, names);
        record.name = std::string(text::cut_to_scalars(text::trim(generated.name), kNameChars));
        // Starts from an empty map, so with a blank name any personality the caller had set is
        // dropped.
        Personality personality;
        for (const auto& [trait, value] : generated.personality)
            personality = put_trait(std::move(personality), trait, value);
        // generated.archetype is not copied. The archetype is derived from the jittered values, as
        // read_row will do later, so the returned record agrees with what a later read gives.
        record = set_personality(std::move(record), std::move(personality));
    }
    // One clock reading serves all three times, so a new row has created_at, updated_at and
    // state_since exactly equal.
    record.created_at = util::now_ms();
    record.updated_at = record.created_at;
    TRY(conn.execute(kInsert, {record.id, record.name, record.role, record.description,
                               encode_personality(record.personality), record.instructions,
                               encode_goals(record.goals), encode_grants(record.grants),
                               to_string(record.status), record.created_at, record.updated_at}));
    return record;
}

Result<void> update(db::Connection& conn, const Agent& record) {
    // The new updated_at goes to the row only; the caller's const record keeps its old value.
    const int changed =
        TRY(conn.execute(kUpdate, {record.id, record.name, record.role, record.description,
                                   encode_personality(record.personality), record.instructions,
                                   encode_goals(record.goals), encode_grants(record.grants),
                                   to_string(record.status), util::now_ms()}));
    // An UPDATE counts the rows it matches even if no value differs, so zero means that the id was
    // not found.
    if (changed == 0) return fail(std::string(db::kNoRows));
    return {};
}

Result<bool> set_archived(db::Connection& conn, std::string_view agent_id, bool archived) {
    // An absent value is bound as NULL, which restores the agent. Archiving an agent that is
    // already archived moves archived_at to the new time.
    const std::optional<std::int64_t> archived_at =
        archived ? std::optional(util::now_ms()) : std::nullopt;
    const int changed = TRY(conn.execute(kArchive, {agent_id, archived_at, util::now_ms()}));
    return changed > 0;
}

Result<bool> remove(db::Connection& conn, std::string_view agent_id) {
    return TRY(conn.execute(kDelete, {agent_id})) > 0;
}

Result<void> set_status(db::Connection& conn, std::string_view agent_id, AgentStatus status) {
    // updated_at moves even when the status stays the same; only state_since depends on a change.
    const int changed =
        TRY(conn.execute(kSetStatus, {agent_id, to_string(status), util::now_ms()}));
    if (changed == 0) return fail(std::string(db::kNoRows));
    return {};
}

Result<std::optional<std::int64_t>> state_since(db::Connection& conn, std::string_view agent_id) {
    return conn.query_optional(kStateSince, {agent_id},
                               [](const db::Row& row) { return row.checked_int64(0); });
}

}  // namespace kyv::agents::store
