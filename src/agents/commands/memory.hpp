// The memory commands: the assistant's own recall, remember and forget, and
// the operator's listing, adding, pinning and deleting of any agent's
// memories. Each body opens its own connection through the agent command
// frame (agents/assistant.hpp) and works through the memory store
// (agents/memory.hpp); store errors come back as their display text.
//
//   kyv_recall            what the assistant can recall: its own memories and
//                         the TEAM, PROJECT and GLOBAL ones of other agents,
//                         ranked; never creates the assistant's row
//   kyv_remember_this     stores what the operator said as the assistant's
//   kyv_forget_this       deletes the assistant's memory that best matches a
//                         hint, when the best match is the assistant's own
//   agents_memories       an agent's listing, optionally by text and class
//   agents_memory_add     stores the operator's statement for any agent id
//   agents_memory_pin     pins or unpins any memory by id
//   agents_memory_forget  deletes any memory by id
//
// Agent ids are used exactly as passed: no agent row is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/memory.hpp"
#include "command/managed_state.hpp"
#include "util/result.hpp"

namespace kyv::agents::commands {

inline constexpr std::string_view kNothingToRemember = "nothing to remember";
inline constexpr std::string_view kMemoryNeedsContent = "a memory needs something to remember";

// Listing limits: the default of each listing, and every limit kept within
// [1, kMaxLimit].
inline constexpr std::uint64_t kRecallLimit = 30;
inline constexpr std::uint64_t kListLimit = 50;
inline constexpr std::uint64_t kMaxLimit = 500;

// What the operator tells an agent to remember: the operator's statement
// (USER_STATEMENT), PRIVATE, confidence 0.7, no tags, task or related agent.
// `content` is stored as given: callers clean it.
kyv::agents::NewMemory operator_memory(std::string agent_id, std::string content,
                                       kyv::agents::MemoryClass memory_class,
                                       kyv::agents::Importance importance);

// The assistant's recall about `about` (none or blank: no text filter), at
// most `limit` (default 30), best first.
Result<std::vector<kyv::agents::Memory>> kyv_recall(const command::DbPath& db,
                                                    std::optional<std::string> about,
                                                    std::optional<std::uint64_t> limit);

// Makes sure the assistant's row exists, then stores the cleaned text as its
// SEMANTIC HIGH memory; "nothing to remember" when the text is blank (the
// row exists afterwards all the same).
Result<kyv::agents::Memory> kyv_remember_this(const command::DbPath& db, std::string text);

// Deletes the memory that best matches `hint` among what the assistant can
// recall, and returns it as it was listed. Null, with nothing deleted, when
// the hint is blank or holds no search word (only stop words and words under
// three bytes: "it", "ok"), when nothing matches, when the best match is
// another agent's (an own memory ranked below it is not tried), or when the
// memory went before the delete.
Result<std::optional<kyv::agents::Memory>> kyv_forget_this(const command::DbPath& db,
                                                           std::string hint);

// The agent's listing: `text` (none or blank: no filter), `class` (one of the
// six stored class words exactly; any other word answers [] without opening
// the database), at most `limit` (default 50).
Result<std::vector<kyv::agents::Memory>> agents_memories(const command::DbPath& db,
                                                         std::string agent_id,
                                                         std::optional<std::string> text,
                                                         std::optional<std::string> memory_class,
                                                         std::optional<std::uint64_t> limit);

// Stores the cleaned content as the operator's memory for `agent_id`: class
// and importance from their exact stored words, SEMANTIC and NORMAL when
// absent or unknown. A blank content fails with "a memory needs something to
// remember" before the database is opened.
Result<kyv::agents::Memory> agents_memory_add(const command::DbPath& db, std::string agent_id,
                                              std::string content,
                                              std::optional<std::string> memory_class,
                                              std::optional<std::string> importance);

// Sets the pinned mark; "Query returned no rows" for an unknown id.
Result<void> agents_memory_pin(const command::DbPath& db, std::string memory_id, bool pinned);

// True when a memory with the id was deleted.
Result<bool> agents_memory_forget(const command::DbPath& db, std::string memory_id);

}  // namespace kyv::agents::commands
