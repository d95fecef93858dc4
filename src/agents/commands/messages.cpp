/*
 * Turns send requests into stored agent messages and reads messages back by thread or by pair of
 * agents. A send cleans and checks its content before it opens the collaboration database, so
 * empty content is refused without a connection; the two reads open it straight away. Each command
 * works on a connection of its own, and an error from opening it goes back to the caller through
 * TRY.
 */
#include "agents/commands/messages.hpp"

#include <utility>

#include "agents/assistant.hpp"

namespace kyv::agents::commands {

namespace message_store = kyv::agents::messaging;
using kyv::agents::AgentMessage;
using kyv::agents::MessageKind;

// An absent or unknown kind gives REQUEST, not an error. The match is exact, and a kind left out
// of this list would also read as REQUEST, so a new one must be added here.
MessageKind read_kind(const std::optional<std::string>& kind) {
    if (!kind) return MessageKind::REQUEST;
    for (const MessageKind k :
         {MessageKind::REQUEST, MessageKind::RESPONSE, MessageKind::QUESTION, MessageKind::ANSWER,
          MessageKind::HANDOFF, MessageKind::STATUS, MessageKind::RESULT, MessageKind::ERROR,
          MessageKind::NOTIFICATION, MessageKind::DISAGREEMENT}) {
        if (kyv::agents::to_string(k) == *kind) return k;
    }
    return MessageKind::REQUEST;
}

Result<std::vector<AgentMessage>> agents_send_message(const ipc::DbPath& db, std::string from,
                                                      std::string to, std::string content,
                                                      std::optional<std::string> kind,
                                                      std::optional<bool> to_team,
                                                      std::optional<bool> everyone) {
    std::string cleaned = assistant::clean_text(content);
    if (cleaned.empty()) return fail(std::string(NEEDS_CONTENT));
    const auto message = kyv::agents::OutgoingMessage::make(std::move(from), std::move(to),
                                                            read_kind(kind), std::move(cleaned));
    auto conn = TRY(assistant::open_collaboration(db.path));
    // `everyone` counts on the team route alone; an absent flag means false.
    if (to_team.value_or(false))
        return message_store::send_to_team(conn, message, everyone.value_or(false));
    return std::vector<AgentMessage>{TRY(message_store::send(conn, message))};
}

Result<std::vector<AgentMessage>> agents_thread(const ipc::DbPath& db, std::string thread_id) {
    auto conn = TRY(assistant::open_collaboration(db.path));
    return message_store::thread(conn, thread_id);
}

Result<std::vector<AgentMessage>> agents_conversation(const ipc::DbPath& db, std::string agent_a,
                                                      std::string agent_b) {
    auto conn = TRY(assistant::open_collaboration(db.path));
    return message_store::conversation(conn, agent_a, agent_b);
}

}  // namespace kyv::agents::commands
