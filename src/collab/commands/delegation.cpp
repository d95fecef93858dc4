/*
 * Finds the agent or team behind a spoken name and queues the operator's words on it, with a task
 * on request. Listing and resolving both read agents before teams, so an agent wins over a team
 * whose name has the same key. A delegation runs in a fixed order: clean the text, resolve and
 * name the recipient, send the message, then create the task from the same text. The resolved kind
 * and id steer each later step. The registry connection stays open for the whole call, while each
 * collaboration connection lives only in its own block.
 */
#include "collab/commands/delegation.hpp"

#include <utility>

#include "agents/assistant.hpp"
#include "agents/store.hpp"
#include "collab/tasks.hpp"
#include "db/connection.hpp"
#include "text/text.hpp"

namespace kyv::collab::commands {

namespace agent_store = kyv::agents::store;
namespace team_store = kyv::collab::teams;
using kyv::collab::RecipientKind;
using nlohmann::ordered_json;

void to_json(ordered_json& out, const AddressableEntry& entry) {
    out = ordered_json::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["kind"] = kyv::collab::to_string(entry.kind);
    out["detail"] = entry.detail;
}

void to_json(ordered_json& out, const SendOutcome& outcome) {
    out = ordered_json::object();
    // The outcome word tells a reader which other keys to expect. The else branch relies on the
    // variant having just two alternatives; with a third, the std::get there could throw.
    if (const auto* sent = std::get_if<Sent>(&outcome)) {
        out["outcome"] = "SENT";
        out["to"] = sent->to;
        out["name"] = sent->name;
        out["messages"] = sent->messages;
        // The key is written even without a task, as null. Both branches are wrapped in
        // ordered_json because the conditional needs one common type.
        out["taskId"] = sent->task_id ? ordered_json(*sent->task_id) : ordered_json(nullptr);
    } else {
        out["outcome"] = "NO_SUCH_RECIPIENT";
        out["spoken"] = std::get<NoSuchRecipient>(outcome).spoken;
    }
}

// Both sides of a comparison must pass through here; a key set against a raw stored name would
// miss any name with capitals or outer spaces.
std::string name_key(std::string_view name) {
    return text::to_unicode_lower(text::trim(name));
}

void tag_team_entries(std::vector<AddressableEntry>& entries,
                      const std::vector<kyv::collab::Team>& teams) {
    for (const auto& team : teams)
        entries.push_back({team.team_id, team.name, RecipientKind::Team, team.description});
}

Result<std::vector<AddressableEntry>> addressable_entries(db::Connection& registry,
                                                          db::Connection& collaboration) {
    std::vector<AddressableEntry> entries;
    // The list is a temporary used only here, so its strings are moved out. The teams are read
    // after this loop, which puts them behind the agents.
    for (auto& agent : TRY(agent_store::list(registry))) {
        entries.push_back({std::move(agent.id), std::move(agent.name), RecipientKind::Agent,
                           std::move(agent.role)});
    }
    tag_team_entries(entries, TRY(team_store::list(collaboration)));
    return entries;
}

Result<std::optional<Recipient>> resolve_recipient(db::Connection& registry,
                                                   db::Connection& collaboration,
                                                   std::string_view spoken) {
    const std::string key = name_key(spoken);
    // A blank spoken name stops here; otherwise it would match a row whose own name has an empty
    // key.
    if (key.empty()) return std::nullopt;
    // The first match returns at once: spoken " ANNA " has the key "anna" and reaches the agent
    // "Anna", even if a team is also called "anna". The teams are read only when no agent matched,
    // and among equal names the list order decides.
    for (auto& agent : TRY(agent_store::list(registry))) {
        if (name_key(agent.name) == key)
            return Recipient{RecipientKind::Agent, std::move(agent.id)};
    }
    for (auto& team : TRY(team_store::list(collaboration))) {
        if (name_key(team.name) == key)
            return Recipient{RecipientKind::Team, std::move(team.team_id)};
    }
    return std::nullopt;
}

Result<std::vector<AddressableEntry>> kyv_addressable(const command::DbPath& db) {
    auto registry = TRY(agents::assistant::open_db(db.path));
    auto collaboration = TRY(agents::assistant::open_collaboration(db.path));
    return addressable_entries(registry, collaboration);
}

namespace {

// The recipient's name as stored; the empty text when its row is gone.
Result<std::string> stored_name(db::Connection& registry, db::Connection& collaboration,
                                const Recipient& recipient) {
    // The kind chooses both the store and the connection, since agents are read through the
    // registry and teams through the collaboration connection.
    if (recipient.kind == RecipientKind::Agent) {
        auto agent = TRY(agent_store::get(registry, recipient.id));
        return agent ? std::move(agent->name) : std::string();
    }
    auto team = TRY(team_store::get(collaboration, recipient.id));
    return team ? std::move(team->name) : std::string();
}

}  // namespace

Result<SendOutcome> kyv_delegate(const command::DbPath& db, std::string to, std::string said,
                                 std::optional<bool> as_task, std::optional<bool> everyone) {
    std::string request = agents::assistant::clean_text(said);
    // Refusing here comes before the assistant's row is ensured, so a blank request leaves the
    // database untouched.
    if (request.empty()) return fail(std::string(kSayWhat));

    auto registry = TRY(agents::assistant::open_db(db.path));
    // Done before resolving, so the assistant's row is already in place when names are matched and
    // when its id becomes the message's sender.
    TRY(agents::assistant::ensure_assistant(registry));

    Recipient recipient;
    Sent sent;
    {
        auto collaboration = TRY(agents::assistant::open_collaboration(db.path));
        auto found = TRY(resolve_recipient(registry, collaboration, to));
        // An unknown name is an ordinary outcome, not an error. `to` is moved only on this path,
        // after the lookup has finished with it.
        if (!found) return NoSuchRecipient{std::move(to)};
        recipient = std::move(*found);
        sent.name = TRY(stored_name(registry, collaboration, recipient));
    }
    // A copy, because the message and the task below still need the recipient's id.
    sent.to = recipient.id;

    {
        // No ids given: the store makes new ones, so every delegation starts its own thread.
        const auto message = kyv::collab::OutgoingMessage::make(
            std::string(agents::assistant::kAssistantId), recipient.id,
            kyv::collab::MessageKind::Request, request);
        auto collaboration = TRY(agents::assistant::open_collaboration(db.path));
        if (recipient.kind == RecipientKind::Agent) {
            TRY(kyv::collab::messaging::send(collaboration, message));
            sent.messages = 1;
        } else {
            // The count is the number of stored messages: a team with three active members gives 3
            // with `everyone` and 1 without. With `everyone` and no active member it is 0, and the
            // outcome is still SENT.
            sent.messages = TRY(kyv::collab::messaging::send_to_team(collaboration, message,
                                                                     everyone.value_or(false)))
                                .size();
        }
    }

    if (as_task.value_or(false)) {
        // This is the last use of `request`, so it may be moved; building the message above had to
        // leave it intact.
        auto task = kyv::collab::NewTask::make(std::string(agents::assistant::kOperator),
                                               std::move(request));
        if (recipient.kind == RecipientKind::Agent) {
            task.for_agent(recipient.id);
        } else {
            task.for_team(recipient.id);
        }
        auto collaboration = TRY(agents::assistant::open_collaboration(db.path));
        sent.task_id = TRY(kyv::collab::tasks::create(collaboration, task)).task_id;
    }
    return sent;
}

}  // namespace kyv::collab::commands
