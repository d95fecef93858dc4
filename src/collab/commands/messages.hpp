// Bodies of the three message commands: agents_send_message, agents_thread
// and agents_conversation. Each refuses a blank content before anything is
// opened, opens its own connection with assistant::open_collaboration,
// makes one call into the message store (collab/messaging.hpp) and answers
// the stored records or the store's text unchanged. Senders, recipients and
// thread ids are used exactly as received and checked against nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collab/messaging.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::collab::commands {

// agents_send_message's refusal of a blank content.
inline constexpr std::string_view kNeedsContent = "a message needs something to say";

// The kind a caller names: one of the ten upper-case words exactly; REQUEST
// when absent or any other text ("answer" included). Stored rows are read
// by the store's own rule, which falls back differently.
kyv::collab::MessageKind read_kind(const std::optional<std::string>& kind);

// A message of NORMAL priority with the cleaned content, starting its own
// thread: to the agent `to`, or with `to_team` to the team `to` (one TEAM
// message, or with `everyone` one copy per active member in one thread,
// none when it has no active member). The stored messages, in order.
Result<std::vector<kyv::collab::AgentMessage>> agents_send_message(
    const command::DbPath& db, std::string from, std::string to, std::string content,
    std::optional<std::string> kind, std::optional<bool> to_team, std::optional<bool> everyone);
// The thread's messages, oldest first.
Result<std::vector<kyv::collab::AgentMessage>> agents_thread(const command::DbPath& db,
                                                             std::string thread_id);
// Every message from either party to the other, oldest first; the same list
// whichever is named first.
Result<std::vector<kyv::collab::AgentMessage>> agents_conversation(const command::DbPath& db,
                                                                   std::string agent_a,
                                                                   std::string agent_b);

}  // namespace kyv::collab::commands
