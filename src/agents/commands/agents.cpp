/*
 * Carries out the commands that list, create, edit, archive and delete agents. Creating and
 * updating share apply_edit, which loads the row, changes a copy, stores it and reads it back.
 * Text from the operator is cleaned on the way in, while ids are passed on as given. agents_create
 * also stores an optional first memory and joins an optional team, both of which need the new
 * agent's id, so the insert comes first.
 */
#include "agents/commands/agents.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/commands/memory.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "agents/teams.hpp"
#include "ipc/command_args.hpp"
#include "text/text.hpp"

namespace kyv::agents::commands {

namespace {

// The member `key` of `object`; nullptr when it is missing or null.
const nlohmann::json* present_member(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    // Treating null like a missing key means that an edit can't clear a field with null; an empty
    // string or list does that.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The member `key` read as T; absent when it is missing or null.
template <class T>
Result<std::optional<T>> optional_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = present_member(object, key);
    if (value == nullptr) return std::optional<T>();
    return ipc::ArgCodec<std::optional<T>>::read(*value);
}

// The goals cleaned, blank ones dropped, at most the first kMaxGoals.
std::vector<std::string> clean_goals(const std::vector<std::string>& goals) {
    std::vector<std::string> kept;
    for (const std::string& goal : goals) {
        // The limit counts goals already kept, so blank ones don't use up places: a blank goal
        // followed by kMaxGoals good ones still keeps all of the good ones.
        if (kept.size() == kMaxGoals) break;
        std::string cleaned = assistant::clean_text(goal);
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    return kept;
}

// The personality built from the first kMaxTraits entries (in name order);
// entries skipped for a value that is not finite or a blank name count too.
kyv::agents::Personality personality_of(const TraitValues& traits) {
    // Built from an empty map, so traits the edit doesn't name are not carried over from the
    // agent's present personality.
    kyv::agents::Personality personality;
    std::size_t taken = 0;
    for (const auto& [name, value] : traits) {
        // The count goes up before the checks below, so a skipped entry still uses a place, unlike
        // a blank goal in clean_goals.
        if (taken++ == kMaxTraits) break;
        if (!std::isfinite(value) || text::is_blank(name)) continue;
        personality = store::put_trait(std::move(personality), name, value);
    }
    return personality;
}

}  // namespace

// Stops at the first value that can't be read as a number, so the caller gets either all the
// traits or an error, never a part of them.
Result<TraitValues> read_traits(const nlohmann::json& value) {
    if (!value.is_object()) return fail(ipc::invalid_type_text(value, "a map"));
    TraitValues traits;
    for (const auto& [name, number] : value.items())
        traits.emplace(name, TRY(ipc::ArgCodec<double>::read(number)));
    return traits;
}

Result<AgentEdit> parse_arg(std::type_identity<AgentEdit>, const nlohmann::json& value) {
    if (!value.is_object()) return fail(ipc::invalid_type_text(value, "struct AgentEdit"));
    AgentEdit edit;
    edit.name = TRY(optional_member<std::string>(value, "name"));
    edit.role = TRY(optional_member<std::string>(value, "role"));
    edit.description = TRY(optional_member<std::string>(value, "description"));
    edit.instructions = TRY(optional_member<std::string>(value, "instructions"));
    edit.goals = TRY(optional_member<std::vector<std::string>>(value, "goals"));
    // Read by read_traits rather than optional_member, so that this path and agents_create accept
    // the same shape and give the same type error.
    if (const nlohmann::json* personality = present_member(value, "personality"))
        edit.personality = TRY(read_traits(*personality));
    return edit;
}

// Fields absent from the edit keep their stored values. All changes are made on a local copy and
// written by one update, so a refused name leaves the row as it was.
Result<Agent> apply_edit(db::Connection& conn, std::string_view agent_id, const AgentEdit& edit) {
    auto loaded = TRY(store::get(conn, agent_id));
    if (!loaded) return fail(std::string(NO_SUCH_AGENT));
    Agent record = std::move(*loaded);
    if (edit.name) {
        std::string name = assistant::clean_text(*edit.name);
        // Checked after cleaning, so a name of spaces alone is refused too. The other texts may
        // become empty.
        if (name.empty()) return fail(std::string(AGENT_NEEDS_NAME));
        record.name = std::move(name);
    }
    if (edit.role) record.role = assistant::clean_text(*edit.role);
    if (edit.description) record.description = assistant::clean_text(*edit.description);
    if (edit.instructions) record.instructions = assistant::clean_text(*edit.instructions);
    if (edit.goals) record.goals = clean_goals(*edit.goals);
    // Replaces the personality as a whole: an edit with only "warmth" hands over a map with at
    // most that one trait.
    if (edit.personality)
        record = store::set_personality(std::move(record), personality_of(*edit.personality));
    TRY(store::update(conn, record));
    // Read again so that the caller gets the row as the store holds it, not the local copy. The
    // row can be gone by now if another connection deleted it after the update.
    auto stored = TRY(store::get(conn, agent_id));
    if (!stored) return fail(std::string(AGENT_VANISHED));
    return std::move(*stored);
}

Result<std::vector<Agent>> agents_list(const ipc::DbPath& db) {
    auto conn = TRY(assistant::open_db(db.path));
    return store::list(conn);
}

Result<std::vector<Agent>> agents_list_all(const ipc::DbPath& db) {
    auto conn = TRY(assistant::open_db(db.path));
    return store::list_all(conn);
}

Result<Agent> agents_create(const ipc::DbPath& db, std::string name, std::string role,
                            std::optional<std::string> description,
                            std::optional<std::string> instructions,
                            std::optional<std::vector<std::string>> goals,
                            std::optional<nlohmann::json> personality,
                            std::optional<std::string> initial_memory,
                            std::optional<std::string> team_id,
                            std::optional<std::string> team_role) {
    // Name and role are left out because the insert below sets them; apply_edit then sees them as
    // absent and leaves them alone.
    AgentEdit profile{.description = std::move(description),
                      .instructions = std::move(instructions),
                      .goals = std::move(goals)};
    // This argument arrives as raw JSON, so its shape is checked here, and the error is worded as
    // a bad argument of this command. It happens before the database is opened, so a malformed
    // personality creates no agent.
    if (personality) {
        auto traits = read_traits(*personality);
        if (!traits)
            return fail(ipc::invalid_args_text("personality", "agents_create", traits.error()));
        profile.personality = std::move(*traits);
    }

    auto agents_conn = TRY(assistant::open_db(db.path));
    auto memories_conn = TRY(assistant::open_db(db.path));
    auto teams_conn = TRY(assistant::open_db(db.path));
    // A failure to set it leaves the opening's wait.
    (void)teams_conn.set_busy_timeout(std::chrono::seconds(5));

    // The row must exist before the rest: apply_edit loads it by id, and the memory and team
    // membership refer to that id.
    const Agent inserted = TRY(store::insert(
        agents_conn, store::new_record(assistant::clean_text(name), assistant::clean_text(role))));
    // Returned at the end as read back here, before the memory and the membership are added.
    Agent created = TRY(apply_edit(agents_conn, inserted.id, profile));
    if (initial_memory) {
        std::string content = assistant::clean_text(*initial_memory);
        // A blank first memory is skipped without an error, unlike in agents_memory_add, where
        // blank content fails.
        if (!content.empty()) {
            TRY(kyv::agents::memory::insert(
                memories_conn,
                operator_memory(created.id, std::move(content), kyv::agents::MemoryClass::SEMANTIC,
                                kyv::agents::Importance::HIGH)));
        }
    }
    // A blank team id counts as no team. Any other is passed on untrimmed, with an empty role when
    // none was given.
    if (team_id && !text::is_blank(*team_id))
        TRY(kyv::agents::teams::add_member(teams_conn, *team_id, created.id,
                                           team_role.value_or(std::string())));
    return created;
}

Result<Agent> agents_update(const ipc::DbPath& db, std::string agent_id, AgentEdit edit) {
    auto conn = TRY(assistant::open_db(db.path));
    return apply_edit(conn, agent_id, edit);
}

Result<bool> agents_archive(const ipc::DbPath& db, std::string agent_id, bool archived) {
    auto conn = TRY(assistant::open_db(db.path));
    return store::set_archived(conn, agent_id, archived);
}

Result<bool> agents_delete(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(assistant::open_db(db.path));
    return store::remove(conn, agent_id);
}

}  // namespace kyv::agents::commands
