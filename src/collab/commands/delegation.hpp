// The operator hands work to the other agents through the assistant:
//
//   kyv_addressable  who can be addressed: every active agent (oldest first),
//                    then every active team (oldest first)
//   kyv_delegate     finds the agent or team the operator names and queues
//                    the request on it as a REQUEST from the assistant ("kyv"),
//                    optionally with a task created by "operator"
//
// A spoken name reaches a recipient through its name key (trimmed of
// White_Space, then fully Unicode lower-cased): the first active agent whose
// name has the same key, else the first active team; ids are never compared
// and archived agents and teams are never found. Neither command calls the
// reasoning model. kyv_delegate makes sure of the assistant's own row first.
//
// kyv_delegate's steps are separate statements on short-lived connections of
// its own (registry; collaboration for resolving and naming; for sending; for
// the task): the message is stored before the task is created, and stays
// queued when the creation then fails. The recipient may be archived or
// deleted between resolving and sending; the message still goes to the id
// that was resolved, and the name read is then the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/messaging.hpp"
#include "collab/teams.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
}  // namespace kyv::db

namespace kyv::collab::commands {

// kyv_delegate's refusal of a blank request.
inline constexpr std::string_view kSayWhat = "say what you want done";

// One line of kyv_addressable: an agent (detail: its role) or a team
// (detail: its description), names as stored.
struct AddressableEntry {
    std::string id;
    std::string name;
    kyv::collab::RecipientKind kind = kyv::collab::RecipientKind::Agent;
    std::string detail;

    bool operator==(const AddressableEntry&) const = default;
};
// "id", "name", "kind" ("AGENT" or "TEAM"), "detail".
void to_json(nlohmann::ordered_json& out, const AddressableEntry& entry);

// Whom a spoken name reached.
struct Recipient {
    kyv::collab::RecipientKind kind = kyv::collab::RecipientKind::Agent;
    std::string id;

    bool operator==(const Recipient&) const = default;
};

// The request was queued: the id reached, its name as stored (empty when its
// row no longer exists), how many messages were stored, and the task made.
struct Sent {
    std::string to;
    std::string name;
    std::uint64_t messages = 0;
    std::optional<std::string> task_id;

    bool operator==(const Sent&) const = default;
};
// Nobody active carries the name; nothing was stored. `spoken` is the name
// exactly as received.
struct NoSuchRecipient {
    std::string spoken;

    bool operator==(const NoSuchRecipient&) const = default;
};
using SendOutcome = std::variant<Sent, NoSuchRecipient>;
// {"outcome":"SENT","to","name","messages","taskId"} or
// {"outcome":"NO_SUCH_RECIPIENT","spoken"}.
void to_json(nlohmann::ordered_json& out, const SendOutcome& outcome);

// The form in which names are compared: trimmed of White_Space, then fully
// Unicode lower-cased ("  ÉQUIPE " -> "équipe").
std::string name_key(std::string_view name);

// Appends one TEAM entry per team, in the given order.
void tag_team_entries(std::vector<AddressableEntry>& entries,
                      const std::vector<kyv::collab::Team>& teams);

// The active agents read on `registry`, then the active teams read on
// `collaboration`; the first failure.
Result<std::vector<AddressableEntry>> addressable_entries(db::Connection& registry,
                                                          db::Connection& collaboration);

// The agent, else the team, whose name has the same key as `spoken`; none
// when nobody active has it or the key is empty.
Result<std::optional<Recipient>> resolve_recipient(db::Connection& registry,
                                                   db::Connection& collaboration,
                                                   std::string_view spoken);

Result<std::vector<AddressableEntry>> kyv_addressable(const command::DbPath& db);
Result<SendOutcome> kyv_delegate(const command::DbPath& db, std::string to, std::string said,
                                 std::optional<bool> as_task, std::optional<bool> everyone);

}  // namespace kyv::collab::commands
