/*
 * Stores messages between agents as rows of agent_messages and moves them from state to state with
 * guarded updates. Sending inserts a QUEUED row, deliver turns it into DELIVERED and counts an
 * attempt, and acknowledge completes it. recover_stale requeues or fails deliveries taken too long
 * ago, and expire_due closes queued messages whose time has passed. These state changes name the
 * state they start from in their WHERE clause, so the number of changed rows tells whether a
 * change took place.
 */
#include "collab/messaging.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "collab/teams.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"
#include "util/id.hpp"
#include "util/words.hpp"

namespace kyv::collab {
namespace {

using nlohmann::ordered_json;

// The same words are written to the table and parsed back. After renaming one here, rows stored
// with the old word would read as Notification.
constexpr std::array<std::string_view, 10> kMessageKindWords = {
    "REQUEST", "RESPONSE", "QUESTION", "ANSWER",       "HANDOFF",
    "STATUS",  "RESULT",   "ERROR",    "NOTIFICATION", "DISAGREEMENT"};
// The SQL statements below spell these states out as literals, so a word changed here has to
// change there as well.
constexpr std::array<std::string_view, 5> kStateWords = {"QUEUED", "DELIVERED", "ACKNOWLEDGED",
                                                         "FAILED", "EXPIRED"};
constexpr std::array<std::string_view, 2> kRecipientWords = {"AGENT", "TEAM"};

// A repeated message id leaves the stored row alone, so a retried send resets neither its state
// nor its attempts.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO agent_messages (message_id, thread_id, correlation_id, sender, "
    "recipient, kind, priority, priority_rank, content, state, attempts, created_at, "
    "recipient_kind, expires_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'QUEUED', 0, ?10, ?11, ?12)";
// An expiry is set once: a repeated send gives it only to a row without one.
constexpr std::string_view kSetExpiry =
    "UPDATE agent_messages SET expires_at = ?2 WHERE message_id = ?1 AND expires_at IS NULL";
// The join drops memberships whose agent has no row, and the archive test drops retired agents, so
// neither gets a copy of a team message.
constexpr std::string_view kActiveMembers =
    "SELECT m.agent_id FROM agent_team_members m JOIN agents a ON a.agent_id = m.agent_id "
    "WHERE m.team_id = ?1 AND a.archived_at IS NULL ORDER BY m.joined_at";
constexpr std::string_view kAcknowledge =
    "UPDATE agent_messages SET state = 'ACKNOWLEDGED', acknowledged_at = ?2 "
    "WHERE message_id = ?1 AND state = 'DELIVERED'";
constexpr std::string_view kFailWornOut =
    "UPDATE agent_messages SET state = 'FAILED', failure = ?1 "
    "WHERE state = 'DELIVERED' AND delivered_at <= ?2 AND attempts >= ?3";
// The attempts stay as they are; that is how repeated abandonment adds up to the limit in
// kFailWornOut.
constexpr std::string_view kRequeue =
    "UPDATE agent_messages SET state = 'QUEUED', delivered_at = NULL "
    "WHERE state = 'DELIVERED' AND delivered_at <= ?1";
constexpr std::string_view kWornOut = "abandoned by its recipient too many times";
// A DELIVERED message is left alone even past its expiry. It can expire only after recover_stale
// has put it back in the queue.
constexpr std::string_view kExpire =
    "UPDATE agent_messages SET state = 'EXPIRED' "
    "WHERE state = 'QUEUED' AND expires_at IS NOT NULL AND expires_at <= ?1";

// The rest of the statement goes into the SQL as it stands, so values belong in numbered
// parameters and not in this text.
std::string select_messages(std::string_view rest) {
    return fmt::format("SELECT {} FROM agent_messages {}", messaging::kColumns, rest);
}

// Inserts one message (nothing when its id exists), gives an existing row
// without an expiry the message's one, and reads the row back.
Result<AgentMessage> insert_message(db::Connection& conn, const OutgoingMessage& message,
                                    const std::string& id, const std::string& thread, bool to_team,
                                    std::int64_t now) {
    const int inserted = TRY(conn.execute(
        kInsert,
        {id, thread, message.correlation_id, message.sender, message.recipient,
         to_string(message.kind), to_string(message.priority), rank(message.priority),
         message.content, now, to_string(to_team ? RecipientKind::Team : RecipientKind::Agent),
         message.expires_at}));
    // Zero inserted rows means the insert was ignored. Only then can a row exist that still lacks
    // the expiry, since a fresh insert has already stored it.
    if (inserted == 0 && message.expires_at)
        TRY(conn.execute(kSetExpiry, {id, *message.expires_at}));
    // On a repeat the caller gets what was stored first: sending "hello" and then "bye" under the
    // same id returns "hello" both times.
    auto stored = TRY(messaging::get(conn, id));
    if (!stored) return fail(std::string(db::kNoRows));
    return std::move(*stored);
}

}  // namespace

std::string_view to_string(MessageKind kind) {
    return util::word_of(kMessageKindWords, kind);
}

std::string_view to_string(MessageState state) {
    return util::word_of(kStateWords, state);
}

std::string_view to_string(RecipientKind kind) {
    return util::word_of(kRecipientWords, kind);
}

// Absent values are written as null, not left out, so each message has the same keys in the same
// order.
void to_json(ordered_json& out, const AgentMessage& message) {
    out = ordered_json::object();
    out["messageId"] = message.message_id;
    out["threadId"] = message.thread_id;
    out["correlationId"] = json::or_null(message.correlation_id);
    out["sender"] = message.sender;
    out["recipient"] = message.recipient;
    out["recipientKind"] = to_string(message.recipient_kind);
    out["kind"] = to_string(message.kind);
    out["priority"] = to_string(message.priority);
    out["content"] = message.content;
    out["state"] = to_string(message.state);
    out["attempts"] = message.attempts;
    out["createdAt"] = message.created_at;
    out["deliveredAt"] = json::or_null(message.delivered_at);
    out["acknowledgedAt"] = json::or_null(message.acknowledged_at);
    out["expiresAt"] = json::or_null(message.expires_at);
    out["failure"] = json::or_null(message.failure);
}

OutgoingMessage OutgoingMessage::make(std::string sender, std::string recipient, MessageKind kind,
                                      std::string content) {
    OutgoingMessage message;
    message.sender = std::move(sender);
    message.recipient = std::move(recipient);
    message.kind = kind;
    message.content = std::move(content);
    return message;
}

namespace messaging {

// read_row fetches these columns by position, from 0 for message_id to 15 for recipient_kind. A
// column inserted in the middle shifts the indexes after it, so both places have to change
// together.
const std::string_view kColumns =
    "message_id, thread_id, correlation_id, sender, recipient, kind, priority, content, state, "
    "attempts, created_at, delivered_at, acknowledged_at, expires_at, failure, recipient_kind";

MessageKind parse_kind(std::string_view word) {
    return util::parse_word<MessageKind>(kMessageKindWords, word)
        .value_or(MessageKind::Notification);
}

MessageState parse_state(std::string_view word) {
    // An unknown word reads as Failed, a state that no statement here moves a message out of. The
    // row itself keeps its word.
    return util::parse_word<MessageState>(kStateWords, word).value_or(MessageState::Failed);
}

RecipientKind parse_recipient_kind(std::string_view word) {
    return util::parse_word<RecipientKind>(kRecipientWords, word).value_or(RecipientKind::Agent);
}

// The first column that cannot be read fails the whole row, whereas an unknown kind, state or
// recipient word falls back to a default.
Result<AgentMessage> read_row(const db::Row& row) {
    AgentMessage m;
    m.message_id = TRY(row.checked_text(0));
    m.thread_id = TRY(row.checked_text(1));
    m.correlation_id = TRY(row.checked_optional_text(2));
    m.sender = TRY(row.checked_text(3));
    m.recipient = TRY(row.checked_text(4));
    m.kind = parse_kind(TRY(row.checked_text(5)));
    m.priority = tasks::parse_priority(TRY(row.checked_text(6)));
    m.content = TRY(row.checked_text(7));
    m.state = parse_state(TRY(row.checked_text(8)));
    m.attempts = TRY(row.checked_int64(9));
    m.created_at = TRY(row.checked_int64(10));
    m.delivered_at = TRY(row.checked_optional_int64(11));
    m.acknowledged_at = TRY(row.checked_optional_int64(12));
    m.expires_at = TRY(row.checked_optional_int64(13));
    m.failure = TRY(row.checked_optional_text(14));
    m.recipient_kind = parse_recipient_kind(TRY(row.checked_text(15)));
    return m;
}

Result<std::optional<AgentMessage>> get(db::Connection& conn, std::string_view message_id) {
    static const std::string sql = select_messages("WHERE message_id = ?1");
    return conn.query_optional(sql, {message_id}, read_row);
}

Result<AgentMessage> send(db::Connection& conn, const OutgoingMessage& message, bool to_team,
                          const util::Clock& clock) {
    const std::int64_t now = clock();
    // A caller that may retry has to supply its own id. Without one each call draws a new id, and
    // a retry becomes a second message.
    const std::string id = message.message_id ? *message.message_id : util::new_id();
    // A message without a thread starts its own. When the id already exists this new value is
    // dropped and the row keeps its first thread.
    const std::string thread = message.thread_id ? *message.thread_id : util::new_id();
    return insert_message(conn, message, id, thread, to_team, now);
}

Result<std::vector<AgentMessage>> send_to_team(db::Connection& conn, const OutgoingMessage& message,
                                               bool everyone, const util::Clock& clock) {
    // The team gets a single row with a single state, so one delivery takes it out of the queue
    // for the whole team.
    if (!everyone) {
        auto sent = TRY(send(conn, message, true, clock));
        return std::vector<AgentMessage>{std::move(sent)};
    }
    // Time and thread are fixed once, before the loop, so the copies share both and can be read
    // back together as one thread.
    const std::int64_t now = clock();
    const std::string thread = message.thread_id ? *message.thread_id : util::new_id();
    return db::write_atomically(conn, [&]() -> Result<std::vector<AgentMessage>> {
        // The recipient holds the team's id at this point. A team without active members yields an
        // empty list and inserts nothing.
        const auto members =
            TRY(conn.query_all(kActiveMembers, {message.recipient},
                               [](const db::Row& r) { return r.checked_text(0); }));
        std::vector<AgentMessage> copies;
        for (const std::string& member : members) {
            OutgoingMessage copy = message;
            copy.recipient = member;
            // The member is part of the id, so a retry meets the same rows: "m7" sent to a1 and a2
            // becomes "m7:a1" and "m7:a2". A member who joined in between gets a new row.
            const std::string id = message.message_id
                                       ? fmt::format("{}:{}", *message.message_id, member)
                                       : util::new_id();
            copies.push_back(TRY(insert_message(conn, copy, id, thread, false, now)));
        }
        return copies;
    });
}

Result<std::vector<AgentMessage>> next_for(db::Connection& conn, std::string_view agent_id,
                                           const util::Clock& clock) {
    // Waiting raises a message by one rank for each full 30000 ms, so low priorities are not
    // starved. Rank 1 after 65000 ms scores 1 + 2 = 3 and goes ahead of a new message of rank 2.
    // Equal scores go to the older message, then to the lower seq. The argument of
    // message_visibility is the number of the parameter holding the agent id: 1 here, 2 in
    // deliver.
    static const std::string sql = select_messages(fmt::format(
        "WHERE {} AND state IN ('QUEUED', 'DELIVERED') "
        "ORDER BY (priority_rank + (?2 - created_at) / 30000) DESC, created_at ASC, seq ASC",
        teams::message_visibility(1)));
    return conn.query_all(sql, {agent_id, clock()}, read_row);
}

Result<std::int64_t> pending_count(db::Connection& conn, std::string_view agent_id) {
    // The filter has to match the one in next_for, or the count would differ from the length of
    // that list.
    static const std::string sql = fmt::format(
        "SELECT COUNT(*) FROM agent_messages WHERE {} AND state IN ('QUEUED', "
        "'DELIVERED')",
        teams::message_visibility(1));
    return conn.query_one(sql, {agent_id}, [](const db::Row& r) { return r.int64(0); });
}

Result<std::optional<AgentMessage>> deliver(db::Connection& conn, std::string_view agent_id,
                                            std::string_view message_id, const util::Clock& clock) {
    // Test and change are one statement, so of two callers after the same message only one finds
    // it QUEUED. The expiry test complements kExpire: at 5000 a message expiring at 5000 can no
    // longer be delivered and is due to expire.
    static const std::string sql = fmt::format(
        "UPDATE agent_messages SET state = 'DELIVERED', attempts = attempts + 1, "
        "delivered_at = ?3 WHERE message_id = ?1 AND {} AND state = 'QUEUED' "
        "AND (expires_at IS NULL OR expires_at > ?3)",
        teams::message_visibility(2));
    // None covers an unknown id, a message the agent may not see, one already taken and one past
    // its expiry; the caller cannot tell them apart.
    if (TRY(conn.execute(sql, {message_id, agent_id, clock()})) != 1) return std::nullopt;
    return get(conn, message_id);
}

Result<bool> acknowledge(db::Connection& conn, std::string_view message_id,
                         const util::Clock& clock) {
    // False also answers a second acknowledgement, and a late one whose delivery has meanwhile
    // been requeued or failed.
    return TRY(conn.execute(kAcknowledge, {message_id, clock()})) == 1;
}

Result<std::vector<AgentMessage>> thread(db::Connection& conn, std::string_view thread_id) {
    // Messages can share a created_at, as the copies from send_to_team do; seq keeps their order
    // stable.
    static const std::string sql =
        select_messages("WHERE thread_id = ?1 ORDER BY created_at ASC, seq ASC");
    return conn.query_all(sql, {thread_id}, read_row);
}

Result<std::vector<AgentMessage>> conversation(db::Connection& conn, std::string_view a,
                                               std::string_view b) {
    // Messages addressed to a team as a whole carry the team's id as recipient, so they do not
    // appear between two of its members. The copies made for each member do.
    static const std::string sql = select_messages(
        "WHERE (sender = ?1 AND recipient = ?2) OR (sender = ?2 AND recipient = ?1) "
        "ORDER BY created_at ASC, seq ASC");
    return conn.query_all(sql, {a, b}, read_row);
}

Result<std::vector<AgentMessage>> sent_by(db::Connection& conn, std::string_view sender) {
    static const std::string sql =
        select_messages("WHERE sender = ?1 ORDER BY created_at ASC, seq ASC");
    return conn.query_all(sql, {sender}, read_row);
}

Result<std::int64_t> recover_stale(db::Connection& conn, std::int64_t stale_after_ms,
                                   std::int64_t attempts_limit, const util::Clock& clock) {
    const auto cutoff = tasks::stale_cutoff(clock(), stale_after_ms);
    if (!cutoff) return 0;
    // Worn-out deliveries have to be failed first, because kRequeue ignores attempts and would put
    // them back in the queue. With a limit of 5, a stale message at 5 attempts fails here, while
    // one at 4 is requeued below and reaches 5 on its next delivery.
    TRY(conn.execute(kFailWornOut, {kWornOut, *cutoff, attempts_limit}));
    return TRY(conn.execute(kRequeue, {*cutoff}));
}

Result<std::int64_t> expire_due(db::Connection& conn, const util::Clock& clock) {
    return TRY(conn.execute(kExpire, {clock()}));
}

}  // namespace messaging
}  // namespace kyv::collab
