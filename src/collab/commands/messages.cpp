/*
 * Sends a message between agents or to a team, and reads threads and conversations back. Each
 * command holds one collaboration connection for the length of its call and passes the store's
 * failure on. Sending to one agent and sending to a team both answer with a list, so a caller
 * handles one result shape.
 */
#include "collab/commands/messages.hpp"

#include <utility>

#include "agents/assistant.hpp"

namespace kyv::collab::commands {

namespace message_store = kyv::collab::messaging;
using kyv::collab::AgentMessage;
using kyv::collab::MessageKind;

MessageKind read_kind(const std::optional<std::string>& kind) {
    if (!kind) return MessageKind::Request;
    // The text is compared with to_string's words, so the two cannot drift apart. A kind missing
    // from this list would silently be read as REQUEST.
    for (const MessageKind k :
         {MessageKind::Request, MessageKind::Response, MessageKind::Question, MessageKind::Answer,
          MessageKind::Handoff, MessageKind::Status, MessageKind::Result, MessageKind::Error,
          MessageKind::Notification, MessageKind::Disagreement}) {
        if (kyv::collab::to_string(k) == *kind) return k;
    }
    return MessageKind::Request;
}

Result<std::vector<AgentMessage>> agents_send_message(const command::DbPath& db, std::string from,
                                                      std::string to, std::string content,
                                                      std::optional<std::string> kind,
                                                      std::optional<bool> to_team,
                                                      std::optional<bool> everyone) {
    std::string cleaned = agents::assistant::clean_text(content);
    if (cleaned.empty()) return fail(std::string(kNeedsContent));
    // The message is built completely before the connection is opened; `from`, `to` and the
    // cleaned text are given up here and not used again.
    const auto message = kyv::collab::OutgoingMessage::make(std::move(from), std::move(to),
                                                            read_kind(kind), std::move(cleaned));
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    // `everyone` matters only on this path; for a single agent it is ignored.
    if (to_team.value_or(false))
        return message_store::send_to_team(conn, message, everyone.value_or(false));
    auto sent = TRY(message_store::send(conn, message));
    // The single stored message is wrapped in a list of one to match the team path.
    return std::vector<AgentMessage>{std::move(sent)};
}

Result<std::vector<AgentMessage>> agents_thread(const command::DbPath& db, std::string thread_id) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return message_store::thread(conn, thread_id);
}

Result<std::vector<AgentMessage>> agents_conversation(const command::DbPath& db,
                                                      std::string agent_a, std::string agent_b) {
    auto conn = TRY(agents::assistant::open_collaboration(db.path));
    return message_store::conversation(conn, agent_a, agent_b);
}

}  // namespace kyv::collab::commands
