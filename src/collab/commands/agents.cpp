/*
 * Carries out the agent commands: it reads the arguments, cleans the text in them and passes the
 * records to the agent store. Each command opens its own database connection from the given path
 * and returns the first error it meets. Creating and updating share one path, apply_edit, which
 * loads the record, changes the fields that are present, stores it and reads it back. An edit
 * arrives as JSON through parse_arg, where an absent field means "leave as it is".
 */
#include "collab/commands/agents.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/commands/memory.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "collab/teams.hpp"
#include "command/command_args.hpp"
#include "text/text.hpp"

namespace kyv::collab::commands {

namespace {

// The member `key` of `object`; nullptr when it is missing or null.
const nlohmann::json* present_member(const nlohmann::json& object, std::string_view key) {
    // The pointer leads into `object`, so it is good only while that value lives unchanged.
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The member `key` read as T; absent when it is missing or null.
template <class T>
Result<std::optional<T>> optional_member(const nlohmann::json& object, std::string_view key) {
    // Null and missing give the same result, so null cannot clear a field. An empty string can,
    // for every text field but the name.
    const nlohmann::json* value = present_member(object, key);
    if (value == nullptr) return std::optional<T>();
    return command::ArgCodec<std::optional<T>>::read(*value);
}

// The goals cleaned, blank ones dropped, at most the first kMaxGoals.
std::vector<std::string> clean_goals(const std::vector<std::string>& goals) {
    std::vector<std::string> kept;
    for (const std::string& goal : goals) {
        // Counts the goals kept, not those looked at, so blank ones use up no place: with a limit
        // of 3, "a", blank, "b", "c", "d" keeps "a", "b" and "c".
        if (kept.size() == kMaxGoals) break;
        std::string cleaned = agents::assistant::clean_text(goal);
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    return kept;
}

// The personality built from the first kMaxTraits entries (in name order);
// entries skipped for a value that is not finite or a blank name count too.
kyv::agents::Personality personality_of(const TraitValues& traits) {
    // Starts from a default Personality, not from the one the agent has now.
    kyv::agents::Personality personality;
    std::size_t taken = 0;
    for (const auto& [name, value] : traits) {
        // Compares before it counts: with a limit of 2, the first two entries see 0 and 1 and go
        // on, and the third sees 2 and stops.
        if (taken++ == kMaxTraits) break;
        if (!std::isfinite(value) || text::is_blank(name)) continue;
        personality = agents::store::put_trait(std::move(personality), name, value);
    }
    return personality;
}

}  // namespace

// The type_identity parameter carries no data; it only selects the overload for AgentEdit. The
// first member that cannot be read fails the whole edit. Keys other than these six are ignored,
// and an empty object gives an edit that changes nothing.
Result<AgentEdit> parse_arg(std::type_identity<AgentEdit>, const nlohmann::json& value) {
    if (!value.is_object()) return fail(command::invalid_type_text(value, "struct AgentEdit"));
    AgentEdit edit;
    edit.name = TRY(optional_member<std::string>(value, "name"));
    edit.role = TRY(optional_member<std::string>(value, "role"));
    edit.description = TRY(optional_member<std::string>(value, "description"));
    edit.instructions = TRY(optional_member<std::string>(value, "instructions"));
    edit.goals = TRY(optional_member<std::vector<std::string>>(value, "goals"));
    edit.personality = TRY(optional_member<TraitValues>(value, "personality"));
    return edit;
}

const command::ArgShape& arg_shape(std::type_identity<AgentEdit>) {
    // Built on the first call and kept until exit, so the returned reference stays good. The names
    // must match the keys parse_arg reads; a field added to one belongs in the other too.
    static const command::ArgShape shape{.name = "AgentEdit",
                                         .members = {{"name", "text", false},
                                                     {"role", "text", false},
                                                     {"description", "text", false},
                                                     {"instructions", "text", false},
                                                     {"goals", "list of text", false},
                                                     {"personality", "map of f64", false}}};
    return shape;
}

// Works on a copy of the stored record, so a refusal before the update leaves the database as it
// was. An edit without fields still goes through the update and the second read.
Result<agents::Agent> apply_edit(db::Connection& conn, std::string_view agent_id,
                                 const AgentEdit& edit) {
    auto loaded = TRY(agents::store::get(conn, agent_id));
    if (!loaded) return fail(std::string(kNoSuchAgent));
    agents::Agent record = std::move(*loaded);
    if (edit.name) {
        std::string name = agents::assistant::clean_text(*edit.name);
        // A name that is empty after cleaning is refused, whereas the other text fields below may
        // become empty.
        if (name.empty()) return fail(std::string(kAgentNeedsName));
        record.name = std::move(name);
    }
    if (edit.role) record.role = agents::assistant::clean_text(*edit.role);
    if (edit.description) record.description = agents::assistant::clean_text(*edit.description);
    if (edit.instructions) record.instructions = agents::assistant::clean_text(*edit.instructions);
    // Replaces the whole list; a given list with only blank goals leaves the agent with none.
    if (edit.goals) record.goals = clean_goals(*edit.goals);
    if (edit.personality)
        record =
            agents::store::set_personality(std::move(record), personality_of(*edit.personality));
    TRY(agents::store::update(conn, record));
    // Read again so that the caller gets the record as stored, not the copy edited here. The agent
    // can be gone by now, which has an error of its own.
    auto stored = TRY(agents::store::get(conn, agent_id));
    if (!stored) return fail(std::string(kAgentVanished));
    return std::move(*stored);
}

Result<std::vector<agents::Agent>> agents_list(const command::DbPath& db) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return agents::store::list(conn);
}

Result<std::vector<agents::Agent>> agents_list_all(const command::DbPath& db) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return agents::store::list_all(conn);
}

Result<agents::Agent> agents_create(const command::DbPath& db, std::string name, std::string role,
                                    std::optional<std::string> description,
                                    std::optional<std::string> instructions,
                                    std::optional<std::vector<std::string>> goals,
                                    std::optional<TraitValues> personality,
                                    std::optional<std::string> initial_memory,
                                    std::optional<std::string> team_id,
                                    std::optional<std::string> team_role) {
    // Name and role stay unset here, so apply_edit keeps the ones the insert below has stored.
    AgentEdit profile{.description = std::move(description),
                      .instructions = std::move(instructions),
                      .goals = std::move(goals),
                      .personality = std::move(personality)};

    // All three connections are opened before the first write, so a database that cannot be opened
    // ends the call with nothing inserted.
    auto agents_conn = TRY(agents::assistant::open_db(db.path));
    auto memories_conn = TRY(agents::assistant::open_db(db.path));
    auto teams_conn = TRY(agents::assistant::open_db(db.path));
    // A failure to set it leaves the opening's wait.
    (void)teams_conn.set_busy_timeout(std::chrono::seconds(5));

    // The insert must come first: the edit, the memory and the team membership all refer to the id
    // of the inserted record.
    const agents::Agent inserted = TRY(agents::store::insert(
        agents_conn, agents::store::new_record(agents::assistant::clean_text(name),
                                               agents::assistant::clean_text(role))));
    agents::Agent created = TRY(apply_edit(agents_conn, inserted.id, profile));
    if (initial_memory) {
        std::string content = agents::assistant::clean_text(*initial_memory);
        // A memory with no text left after cleaning is skipped without an error.
        if (!content.empty()) {
            TRY(kyv::agents::memory::insert(
                memories_conn, agents::commands::operator_memory(created.id, std::move(content),
                                                                 kyv::agents::MemoryClass::Semantic,
                                                                 kyv::agents::Importance::High)));
        }
    }
    // A blank team id counts as no team. Otherwise the id is passed on as given, without cleaning,
    // and a missing role becomes an empty one.
    if (team_id && !text::is_blank(*team_id))
        TRY(kyv::collab::teams::add_member(teams_conn, *team_id, created.id,
                                           team_role.value_or(std::string())));
    // This is the record as read back by apply_edit, before the memory and team steps.
    return created;
}

Result<agents::Agent> agents_update(const command::DbPath& db, std::string agent_id,
                                    AgentEdit edit) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return apply_edit(conn, agent_id, edit);
}

// Works in both directions: `archived` is the state to set, so false takes an agent out of the
// archive. The store's own answer is passed on unchanged.
Result<bool> agents_archive(const command::DbPath& db, std::string agent_id, bool archived) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return agents::store::set_archived(conn, agent_id, archived);
}

Result<bool> agents_delete(const command::DbPath& db, std::string agent_id) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return agents::store::remove(conn, agent_id);
}

}  // namespace kyv::collab::commands
