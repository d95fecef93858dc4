// The orchestrator (see orchestrator.hpp): the decision rules over the task
// and message stores, the guarded claims, and the step and pass built on them.
#include "collab/orchestrator.hpp"

#include <array>
#include <optional>
#include <utility>

#include "agents/store.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "util/words.hpp"

namespace kyv::collab {
namespace {

// In the order of AgentState::Kind's enumerators, which to_string relies on to find a kind's word.
// A new kind needs its word here at its own position, and a case in to_json, status_of and
// claim_next.
constexpr std::array<std::string_view, 5> kStepKindWords = {"IDLE", "HANDLE", "WORK", "WAIT_ON",
                                                            "STALLED"};

using Kind = AgentState::Kind;

// Rules 1 and 2: the agent's own unfinished work, IN_PROGRESS before BLOCKED.
std::optional<AgentState> from_current_work(const std::vector<Task>& held) {
    // Two passes, not one, so that a BLOCKED task listed first cannot hide one in progress: for
    // [t1 BLOCKED, t2 IN_PROGRESS] the answer is WORK on t2. Within a pass the order of the given
    // list decides.
    for (const Task& task : held)
        if (task.state == TaskState::InProgress) return AgentState::work(task.task_id);
    for (const Task& task : held) {
        // Only an absent failure gives way to kBlocked; a failure that is present but empty stays
        // as an empty reason.
        if (task.state == TaskState::Blocked)
            return AgentState::stalled(task.task_id,
                                       task.failure.value_or(std::string(orchestrator::kBlocked)));
    }
    // None tells agent_state to go on to messages and new tasks.
    return std::nullopt;
}

}  // namespace

// Each maker fills just the fields its kind uses and leaves the others at their defaults, so two
// states of the same kind and ids compare equal under the defaulted operator==.
AgentState AgentState::idle() {
    return AgentState{};
}

AgentState AgentState::handle(std::string message_id) {
    AgentState state{.kind = Kind::Handle};
    state.message_id = std::move(message_id);
    return state;
}

AgentState AgentState::work(std::string task_id) {
    AgentState state{.kind = Kind::Work};
    state.task_id = std::move(task_id);
    return state;
}

AgentState AgentState::wait_on(std::string task_id, std::vector<std::string> blocked_by) {
    AgentState state{.kind = Kind::WaitOn};
    state.task_id = std::move(task_id);
    state.blocked_by = std::move(blocked_by);
    return state;
}

AgentState AgentState::stalled(std::string task_id, std::string reason) {
    AgentState state{.kind = Kind::Stalled};
    state.task_id = std::move(task_id);
    state.reason = std::move(reason);
    return state;
}

std::string_view to_string(AgentState::Kind kind) {
    return util::word_of(kStepKindWords, kind);
}

// The kind alone decides which keys appear, not whether a field is filled: a WAIT_ON state with no
// ids would still write "blockedBy" as an empty array.
void to_json(nlohmann::ordered_json& j, const AgentState& state) {
    j = nlohmann::ordered_json::object();
    j["kind"] = to_string(state.kind);
    switch (state.kind) {
        case Kind::Idle:
            break;
        case Kind::Handle:
            j["messageId"] = state.message_id;
            break;
        case Kind::Work:
            j["taskId"] = state.task_id;
            break;
        case Kind::WaitOn:
            j["taskId"] = state.task_id;
            j["blockedBy"] = state.blocked_by;
            break;
        case Kind::Stalled:
            j["taskId"] = state.task_id;
            j["reason"] = state.reason;
            break;
    }
}

agents::AgentStatus status_of(AgentState::Kind kind) {
    switch (kind) {
        case Kind::Idle:
            return agents::AgentStatus::Idle;
        case Kind::Handle:
            return agents::AgentStatus::Talking;
        case Kind::Work:
            return agents::AgentStatus::Working;
        case Kind::WaitOn:
            return agents::AgentStatus::Waiting;
        case Kind::Stalled:
            return agents::AgentStatus::Blocked;
    }
    // Reached only by a value outside the enumerators.
    return agents::AgentStatus::Idle;
}

namespace orchestrator {

// Each rule queries its store only after the rules before it found nothing, so an agent with a
// task in progress costs a single read.
Result<AgentState> agent_state(AgentStores& stores, std::string_view agent_id) {
    if (auto held = from_current_work(TRY(tasks::current_work(stores.tasks, agent_id))))
        return std::move(*held);

    for (AgentMessage& message : TRY(messaging::next_for(stores.messages, agent_id))) {
        // next_for does not test expiry, so a QUEUED message past its expires_at can be named
        // here. deliver then refuses it and claim_next answers IDLE; expire_due is what takes such
        // a message off the queue.
        if (message.state == MessageState::Queued)
            return AgentState::handle(std::move(message.message_id));
    }

    auto ready = TRY(tasks::next_ready(stores.tasks, agent_id));
    if (!ready.empty()) return AgentState::work(std::move(ready.front().task_id));

    for (Task& task : TRY(tasks::for_agent(stores.tasks, agent_id))) {
        if (task.state != TaskState::Pending) continue;
        // One read per PENDING task until one has something unfinished. A PENDING task with
        // nothing unfinished is passed over, since it is not waiting on another task.
        auto unfinished = TRY(tasks::unfinished_dependencies(stores.tasks, task.task_id));
        if (!unfinished.empty())
            return AgentState::wait_on(std::move(task.task_id), std::move(unfinished));
    }
    return AgentState::idle();
}

// Turns a decision into a store update. The ids in a successful HANDLE or WORK come from the row
// the store returned, and a kind with nothing to claim is handed back as it came.
Result<AgentState> claim_next(AgentStores& stores, std::string_view agent_id, AgentState state) {
    switch (state.kind) {
        case Kind::Handle: {
            auto delivered = TRY(messaging::deliver(stores.messages, agent_id, state.message_id));
            if (!delivered) return AgentState::idle();
            return AgentState::handle(std::move(delivered->message_id));
        }
        case Kind::Work: {
            // Read afresh, because tick decides for every agent before it claims for any, so the
            // task may have changed since.
            const auto current = TRY(tasks::get(stores.tasks, state.task_id));
            // The state alone is not enough: the task may be in progress under another agent, and
            // then the guarded claim below must decide.
            if (current && current->state == TaskState::InProgress && current->assignee == agent_id)
                return state;  // already ours: nothing to write
            auto started = TRY(tasks::claim(stores.tasks, agent_id, state.task_id));
            if (!started) return AgentState::idle();
            return AgentState::work(std::move(started->task_id));
        }
        case Kind::Idle:
        case Kind::WaitOn:
        case Kind::Stalled:
            return state;
    }
    return state;
}

Result<AgentStep> step_agent(AgentStores& stores, std::string_view agent_id) {
    const auto row = TRY(agents::store::get(stores.agents, agent_id));
    auto decided = TRY(agent_state(stores, agent_id));
    auto claimed = TRY(claim_next(stores, agent_id, std::move(decided)));
    // Taken from the claimed state, not the decided one: if HANDLE m1 was decided but another
    // member took m1 first, the agent shows Idle rather than Talking.
    const agents::AgentStatus status = status_of(claimed.kind);
    TRY(agents::store::set_status(stores.agents, agent_id, status));
    return AgentStep{std::move(claimed), std::string(agent_id), row ? row->name : std::string(),
                     status};
}

Result<std::vector<AgentStep>> states(AgentStores& stores) {
    std::vector<AgentStep> steps;
    // The first failing agent ends the call with its error, and the steps collected so far are
    // dropped.
    for (agents::Agent& agent : TRY(agents::store::list(stores.agents))) {
        auto state = TRY(agent_state(stores, agent.id));
        const agents::AgentStatus status = status_of(state.kind);
        steps.push_back(
            AgentStep{std::move(state), std::move(agent.id), std::move(agent.name), status});
    }
    return steps;
}

Result<std::vector<AgentStep>> tick(AgentStores& stores) {
    auto steps = TRY(states(stores));
    // If agents A and B were both decided to HANDLE team message m1, A gets it and B ends IDLE,
    // even with m2 also waiting for B; a later pass decides for B again.
    for (AgentStep& step : steps) {
        // The state is moved out and replaced by the claim's result. On an error the whole list is
        // abandoned, so the emptied state is never seen; agents further down are then neither
        // claimed nor given a status.
        step.state = TRY(claim_next(stores, step.agent_id, std::move(step.state)));
        step.status = status_of(step.state.kind);
        TRY(agents::store::set_status(stores.agents, step.agent_id, step.status));
    }
    return steps;
}

}  // namespace orchestrator
}  // namespace kyv::collab
