// The orchestrator: for one agent at a time it decides what the agent is
// doing or should do next (an `AgentState`, derived afresh from its tasks and
// messages), takes that piece of work for it (delivers the message or starts
// the task) and sets the agent's status to match. It keeps nothing between
// calls: no thread, timer, cache or lock; the only lasting effects are the
// store updates named below. It never runs a model turn and never creates,
// closes or fails a task or a message. The model lease it also owns lives in
// agents/lease.hpp.
//
// Deciding a state (agent_state), the first rule that applies wins:
//   1. a task the agent holds IN_PROGRESS (earliest started)  -> WORK
//   2. else a task it holds BLOCKED -> STALLED, reason its failure or "blocked"
//   3. else its first QUEUED message in queue order            -> HANDLE
//      (DELIVERED ones are passed over: they await acknowledgement)
//   4. else the first task it may start, in queue order        -> WORK
//   5. else the oldest PENDING task directed at or held by it with an
//      unfinished dependency -> WAIT_ON with those ids ascending
//   6. else IDLE.
// Claiming (claim_next): HANDLE delivers the message, WORK starts the task
// unless the agent already holds it IN_PROGRESS; a claim that changes no row
// (someone else was first, the message expired, the task vanished) gives
// IDLE, and no second candidate is tried. IDLE, WAIT_ON, STALLED write nothing.
//
// Concurrency: delivery and start are the stores' single guarded UPDATEs, so
// of several passes, steps or connections racing for one item exactly one
// gets it and the others end IDLE. A decided state may be out of date by the
// time it is claimed; that is what the guard is for. Every operation runs on
// the borrowed AgentStores (agents, tasks, messages connections) on the
// caller's thread, and returns the first store error unchanged. Nothing is
// undone: claims and statuses written before an error stay.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "collab/stores.hpp"
#include "util/result.hpp"

namespace kyv::collab {

// What the orchestrator makes of one agent. JSON: {"kind": word, then the
// variant's fields}: HANDLE "messageId"; WORK "taskId"; WAIT_ON "taskId",
// "blockedBy"; STALLED "taskId", "reason"; IDLE the kind alone.
struct AgentState {
    enum class Kind { Idle, Handle, Work, WaitOn, Stalled };

    Kind kind = Kind::Idle;
    std::string message_id;               // HANDLE
    std::string task_id;                  // WORK, WAIT_ON, STALLED
    std::vector<std::string> blocked_by;  // WAIT_ON: unfinished dependency ids, ascending
    std::string reason;                   // STALLED

    static AgentState idle();
    static AgentState handle(std::string message_id);
    static AgentState work(std::string task_id);
    static AgentState wait_on(std::string task_id, std::vector<std::string> blocked_by);
    static AgentState stalled(std::string task_id, std::string reason);

    bool operator==(const AgentState&) const = default;
};

// "IDLE", "HANDLE", "WORK", "WAIT_ON", "STALLED".
std::string_view to_string(AgentState::Kind kind);
void to_json(nlohmann::ordered_json& j, const AgentState& state);

// The status an agent shows in a state: IDLE -> IDLE, HANDLE -> TALKING,
// WORK -> WORKING, WAIT_ON -> WAITING, STALLED -> BLOCKED.
agents::AgentStatus status_of(AgentState::Kind kind);

// The orchestrator's result for one agent.
struct AgentStep {
    AgentState state;
    std::string agent_id;
    std::string name;  // empty when the agent has no row
    agents::AgentStatus status = agents::AgentStatus::Idle;

    bool operator==(const AgentStep&) const = default;
};

namespace orchestrator {

// STALLED's reason for a BLOCKED task without a failure text.
inline constexpr std::string_view kBlocked = "blocked";

// The agent's state by the rules above. Writes nothing.
Result<AgentState> agent_state(AgentStores& stores, std::string_view agent_id);

// Takes the work that `state` names for the agent; the state after the claim.
Result<AgentState> claim_next(AgentStores& stores, std::string_view agent_id, AgentState state);

// One agent: its row (archived or not; none leaves the name empty), its state
// decided and claimed, its status set. An id without a row fails with the
// agent store's no-row error from the status update, after a claim that
// cannot take anything for it.
Result<AgentStep> step_agent(AgentStores& stores, std::string_view agent_id);

// Every active agent in creation order with its decided state and the status
// that state gives (not the stored one). Claims and writes nothing.
Result<std::vector<AgentStep>> states(AgentStores& stores);

// One pass: every active agent's state decided first (states), then in the
// same order each claimed and its status set. An agent created earlier
// claims first, so of two agents offered one item in the same pass the
// later ends IDLE. Every active agent's status is written, IDLE included.
Result<std::vector<AgentStep>> tick(AgentStores& stores);

}  // namespace orchestrator
}  // namespace kyv::collab
