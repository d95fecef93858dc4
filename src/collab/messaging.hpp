// The message store: what agents, the assistant and the operator say to an
// agent or to a team, one row of `agent_messages` per message. This header
// holds the record and its enumerations, sending (to one agent, to a team as
// one shared message, or to every active member as one copy each), and the
// delivery queue: who may see a message (teams::kMessageVisibility), the
// order in which an agent's waiting messages are offered, the guarded
// delivery and acknowledgement, the lists of a thread, a conversation and a
// sender, and the recovery sweeps.
//
// Senders, recipients and teams are texts stored as received: nothing here
// checks that they exist, and nothing is refused. Every operation runs on its
// caller's connection (agents schema in place) and returns its value or
// SQLite's error unchanged; a row that cannot be read (a value of the wrong
// type) fails the read that meets it. Times come from the `clock` parameter.
//
// Concurrency: nothing is kept in memory and no lock is taken. Sending under
// an existing id stores nothing and returns the stored row ("INSERT OR
// IGNORE"), so a repeated send is harmless. A fan-out to every member is one
// BEGIN IMMEDIATE transaction: readers see all copies or none, and a failure
// part-way stores none, so a retry cannot duplicate copies. A state change
// is one UPDATE that names the state it expects and, for a delivery,
// re-tests visibility and expiry: of several members taking one team
// message, exactly one gets it and the others get nothing (not an error).
//
// Life of a message: QUEUED -> DELIVERED (attempts + 1) -> ACKNOWLEDGED;
// DELIVERED -> QUEUED or FAILED by stale recovery; QUEUED -> EXPIRED once
// expires_at has passed. ACKNOWLEDGED, FAILED and EXPIRED are final.
// Content, parties, kind, priority, thread and correlation id never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/tasks.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::collab {

enum class MessageKind {
    Request,
    Response,
    Question,
    Answer,
    Handoff,
    Status,
    Result,
    Error,
    Notification,
    Disagreement
};
enum class MessageState { Queued, Delivered, Acknowledged, Failed, Expired };
// Addressed to one agent, or to a team whose active members may all see it.
enum class RecipientKind { Agent, Team };

// The stored and JSON words: the upper-case names.
std::string_view to_string(MessageKind kind);
// The kinds' words, as a text argument's fixed words.
const command::ArgShape& message_kind_words();
std::string_view to_string(MessageState state);
std::string_view to_string(RecipientKind kind);

struct AgentMessage {
    std::string message_id;
    std::string thread_id;
    std::optional<std::string> correlation_id;  // the sender's own, never interpreted
    std::string sender;
    std::string recipient;  // an agent id, or a team id for a TEAM message
    RecipientKind recipient_kind = RecipientKind::Agent;
    MessageKind kind = MessageKind::Request;
    Priority priority = Priority::Normal;
    std::string content;
    MessageState state = MessageState::Queued;
    std::int64_t attempts = 0;  // how many times it was delivered
    std::int64_t created_at = 0;
    std::optional<std::int64_t> delivered_at;  // the latest delivery
    std::optional<std::int64_t> acknowledged_at;
    std::optional<std::int64_t> expires_at;  // from then on it cannot be delivered
    std::optional<std::string> failure;

    bool operator==(const AgentMessage&) const = default;
};

// Every key always present, in this order: "messageId", "threadId",
// "correlationId", "sender", "recipient", "recipientKind", "kind",
// "priority", "content", "state", "attempts", "createdAt", "deliveredAt",
// "acknowledgedAt", "expiresAt", "failure".
void to_json(nlohmann::ordered_json& out, const AgentMessage& message);

// What sending takes.
struct OutgoingMessage {
    std::string sender;
    std::string recipient;  // an agent id; a team id for send_to_team
    std::string content;
    MessageKind kind = MessageKind::Request;
    Priority priority = Priority::Normal;
    std::optional<std::string> message_id;  // none: a new identifier
    std::optional<std::string> thread_id;   // none: the message starts a thread
    std::optional<std::string> correlation_id;
    std::optional<std::int64_t> expires_at;  // absolute, milliseconds since the epoch

    // NORMAL, with every optional field absent.
    static OutgoingMessage make(std::string sender, std::string recipient, MessageKind kind,
                                std::string content);
};

namespace messaging {

// Exact, case-sensitive words. Unknown stored words fall back: any other
// kind reads as NOTIFICATION, any other state as FAILED; a recipient kind
// other than exactly "TEAM" reads as AGENT.
MessageKind parse_kind(std::string_view word);
MessageState parse_state(std::string_view word);
RecipientKind parse_recipient_kind(std::string_view word);

// The select list of every message query: the 16 columns of the record in
// its order, over `agent_messages` without an alias. Map rows with read_row.
extern const std::string_view kColumns;
Result<AgentMessage> read_row(const db::Row& row);

// The message with this id, whatever its state; none when no row has it.
Result<std::optional<AgentMessage>> get(db::Connection& conn, std::string_view message_id);

// Stores one QUEUED message (attempts 0, created now), addressed to a team
// when `to_team` is set, and returns it as stored. Without a thread it
// starts its own, whose id differs from the message's. Under an id that
// already exists nothing is stored and the row is returned as it is; its
// expiry is set when it had none (an expiry is never replaced).
Result<AgentMessage> send(db::Connection& conn, const OutgoingMessage& message,
                          bool to_team = false, const util::Clock& clock = util::now_ms);

// To the team named by message.recipient. Without `everyone`: one TEAM
// message that any active member may take, returned as a list of one. With
// `everyone`: one AGENT copy per active member, in order of joining, all in
// the message's thread or one new thread they share; a copy's id is
// "{message_id}:{agent id}" when the message has an id, else a new one.
// The team row itself is not read (an unknown or archived team works alike);
// no active member stores nothing and gives an empty list. The copies are
// written in one transaction.
Result<std::vector<AgentMessage>> send_to_team(db::Connection& conn, const OutgoingMessage& message,
                                               bool everyone,
                                               const util::Clock& clock = util::now_ms);

// Every QUEUED or DELIVERED message the agent may see, in queue order:
// effective priority (rank + one step per whole 30000 ms since creation)
// highest first, then older first, then insertion order. No length limit,
// no expiry test: the first QUEUED one is the agent's next message.
Result<std::vector<AgentMessage>> next_for(db::Connection& conn, std::string_view agent_id,
                                           const util::Clock& clock = util::now_ms);

// The length of next_for's list.
Result<std::int64_t> pending_count(db::Connection& conn, std::string_view agent_id);

// Hands the message to the agent: QUEUED and visible to it and not expired
// (expires_at later than now) -> DELIVERED, attempts + 1, delivered_at =
// now. Returns it as stored, or none when the delivery did not take place.
// A team message keeps the team as its recipient.
Result<std::optional<AgentMessage>> deliver(db::Connection& conn, std::string_view agent_id,
                                            std::string_view message_id,
                                            const util::Clock& clock = util::now_ms);

// DELIVERED -> ACKNOWLEDGED with acknowledged_at = now; false when the
// message was not DELIVERED. Who acknowledges is not checked.
Result<bool> acknowledge(db::Connection& conn, std::string_view message_id,
                         const util::Clock& clock = util::now_ms);

// Oldest first (created_at, then seq), whatever the state or recipient:
// the messages of one thread; those between two parties in either direction
// (the same list for (a, b) and (b, a)); those one sender sent.
Result<std::vector<AgentMessage>> thread(db::Connection& conn, std::string_view thread_id);
Result<std::vector<AgentMessage>> conversation(db::Connection& conn, std::string_view a,
                                               std::string_view b);
Result<std::vector<AgentMessage>> sent_by(db::Connection& conn, std::string_view sender);

// Deliveries nobody acknowledged: every DELIVERED message delivered at or
// before tasks::stale_cutoff. Those delivered `attempts_limit` times or more
// -> FAILED "abandoned by its recipient too many times" (delivered_at kept);
// then the rest -> QUEUED with delivered_at cleared (attempts kept). Returns
// how many went back to the queue.
Result<std::int64_t> recover_stale(db::Connection& conn, std::int64_t stale_after_ms,
                                   std::int64_t attempts_limit,
                                   const util::Clock& clock = util::now_ms);

// QUEUED messages whose expires_at is at or before now -> EXPIRED; returns
// how many.
Result<std::int64_t> expire_due(db::Connection& conn, const util::Clock& clock = util::now_ms);

}  // namespace messaging
}  // namespace kyv::collab
