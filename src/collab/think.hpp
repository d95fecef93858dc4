// The next-step thought: one agent takes its next piece of work through one
// orchestration step and, when that leaves it handling a message or working
// on a task, thinks aloud about it in one plain turn under the model lease.
// A message answered with SPOKE is then acknowledged. The turn only talks and
// records; it never completes or fails a task.
//
// The step writes first (a message DELIVERED or a task IN_PROGRESS, the
// agent's status set), also when the thought then ends NOTHING_TO_DO,
// UNAVAILABLE, MODEL_BUSY or with an error: a delivered message that was not
// answered stays DELIVERED until the stale recovery puts it back, and a held
// task is found again by the next step. Another holder of the model lease
// gives MODEL_BUSY at once (the agent's status WAITING); nothing waits.
//
// The step, the prompt's reads, the lease and the acknowledgement use
// `stores`; the turn itself uses the runtime's connection. Runs on the
// caller's thread; store errors (the no-row error for an unknown agent among
// them) are the Result's error.
#pragma once

#include <string>
#include <string_view>

#include "agents/turn.hpp"
#include "collab/stores.hpp"
#include "util/result.hpp"

namespace kyv::collab::think {

// The speaker of a message whose sender has no agent row (the operator).
inline constexpr std::string_view kUnknownSpeaker = "A colleague";

// "{speaker} sent you this:\n\n{content, trimmed}\n\nAnswer it briefly and concretely."
std::string message_prompt(std::string_view speaker, std::string_view content);

// "Your current task: {title}", then "\n{description, trimmed}" when that is
// not empty, then "\n\nWhat is the next concrete step? Answer in one or two
// short sentences." The title is used as stored.
std::string task_prompt(std::string_view title, std::string_view description);

// One orchestration step for the agent and, for a HANDLE or WORK, one turn on
// the prompt above; see the head of this file.
Result<agents::TurnOutcome> think(AgentStores& stores, agents::AgentRuntime& runtime,
                                  std::string_view agent_id);

}  // namespace kyv::collab::think
