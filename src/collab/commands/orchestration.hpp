// The orchestration commands: the orchestrator (collab/orchestrator.hpp) for
// all agents at once, and one agent's next-step thought.
//
//   agents_tick             one pass (claims and statuses), then the office
//                           snapshot of its steps
//   agents_office_snapshot  the same snapshot of the decided states, nothing
//                           claimed or written: what a pass would do now
//   agents_team_status      counts over all agents, the lease holder and the
//                           reasoning engine's status; writes nothing
//   agents_think            one step and one turn for one agent
//                           (collab/think.hpp)
//
// Each body opens its own connections through the agent command frame
// (agents/assistant.hpp) and closes them before it replies; a connection that
// cannot be opened rejects with the frame's text, any other failure with the
// store error's text, and no partial snapshot or status is returned. What a
// pass wrote before a failure stays. The snapshot is read in several
// statements without a transaction: it may show a task or message that
// changed after its state was decided, and leaves out an agent archived
// between the pass and the listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/turn.hpp"
#include "collab/orchestrator.hpp"
#include "collab/stores.hpp"
#include "command/managed_state.hpp"
#include "reasoning/generation.hpp"
#include "util/result.hpp"

namespace kyv::collab::commands {

// One agent in a snapshot. JSON keys in this order: "id", "name", "role",
// "state" (the status word the directive gives), "directive" (the
// AgentState), "taskTitle", "counterpartId", "stateSince", "holdsModel".
struct AgentSummary {
    std::string id;
    std::string name;
    std::string role;
    kyv::agents::AgentStatus state = kyv::agents::AgentStatus::Idle;
    kyv::collab::AgentState directive;
    // WORK, WAIT_ON, STALLED: the task's title; HANDLE: the message's whole
    // content; none for IDLE or when the task or message is gone.
    std::optional<std::string> task_title;
    std::optional<std::string> counterpart_id;  // HANDLE: the message's sender
    std::int64_t state_since = 0;
    bool holds_model = false;
};
void to_json(nlohmann::ordered_json& j, const AgentSummary& summary);

// JSON: "now", "agents" (in the steps' order), "modelHolder" (null when free).
struct OfficeSnapshot {
    std::int64_t now = 0;
    std::vector<AgentSummary> agents;
    std::optional<std::string> model_holder;
};
void to_json(nlohmann::ordered_json& j, const OfficeSnapshot& snapshot);

// JSON: "agents", "working", "idle", "openTasks", "pendingMessages",
// "modelHolder", "reasoning". working + idle == agents.
struct TeamStatus {
    std::uint64_t agents = 0;   // active agents
    std::uint64_t working = 0;  // of those, decided state other than IDLE
    std::uint64_t idle = 0;
    std::uint64_t open_tasks = 0;  // PENDING, IN_PROGRESS or BLOCKED, whoever's
    // Per active agent, the QUEUED or DELIVERED messages it may see, summed:
    // a team message counts once for every member that sees it.
    std::int64_t pending_messages = 0;
    std::optional<std::string> model_holder;
    reasoning::RuntimeStatus reasoning;
};
void to_json(nlohmann::ordered_json& j, const TeamStatus& status);

// The reasoning client's time-out for agents_team_status.
inline constexpr std::chrono::seconds kStatusTimeout{10};
// The reasoning client's time-out for agents_think.
inline constexpr std::chrono::seconds kThinkTimeout{300};

// The snapshot of a pass's or a look's steps: one summary per step whose
// agent is still active (others are left out), the lease holder, now.
Result<OfficeSnapshot> tick_report(kyv::collab::AgentStores& stores,
                                   const std::vector<kyv::collab::AgentStep>& steps);

// One step's summary; `row` is the agent's listed row, `holder` the current
// lease holder's id.
Result<AgentSummary> agent_summary(kyv::collab::AgentStores& stores,
                                   const kyv::collab::AgentStep& step,
                                   const kyv::agents::Agent& row,
                                   const std::optional<std::string>& holder);

Result<OfficeSnapshot> agents_tick(const command::DbPath& db);
Result<OfficeSnapshot> agents_office_snapshot(const command::DbPath& db);
Result<TeamStatus> agents_team_status(const command::DbPath& db, std::optional<std::string> model);
Result<kyv::agents::TurnOutcome> agents_think(const command::DbPath& db, std::string agent_id,
                                              std::optional<std::string> model);

}  // namespace kyv::collab::commands
