// The next-step thought (see think.hpp): the step, the prompt for what it
// left the agent with, readiness, the lease, the turn, the acknowledgement.
#include "collab/think.hpp"

#include <optional>
#include <utility>

#include "agents/lease.hpp"
#include "agents/store.hpp"
#include "collab/messaging.hpp"
#include "collab/orchestrator.hpp"
#include "collab/tasks.hpp"
#include "text/text.hpp"

namespace kyv::collab::think {
namespace {

// The prompt for the work the step left the agent with; none when there is
// nothing to think about (IDLE, WAIT_ON, STALLED, or the item vanished).
Result<std::optional<std::string>> prompt_for(AgentStores& stores, const AgentState& state) {
    switch (state.kind) {
        case AgentState::Kind::Handle: {
            const auto message = TRY(messaging::get(stores.messages, state.message_id));
            if (!message) return std::nullopt;
            const auto sender = TRY(agents::store::get(stores.agents, message->sender));
            return message_prompt(sender ? std::string_view(sender->name) : kUnknownSpeaker,
                                  message->content);
        }
        case AgentState::Kind::Work: {
            const auto task = TRY(tasks::get(stores.tasks, state.task_id));
            if (!task) return std::nullopt;
            return task_prompt(task->title, task->description);
        }
        case AgentState::Kind::Idle:
        case AgentState::Kind::WaitOn:
        case AgentState::Kind::Stalled:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::string message_prompt(std::string_view speaker, std::string_view content) {
    std::string prompt(speaker);
    prompt += " sent you this:\n\n";
    prompt += text::trim(content);
    prompt += "\n\nAnswer it briefly and concretely.";
    return prompt;
}

std::string task_prompt(std::string_view title, std::string_view description) {
    std::string prompt = "Your current task: ";
    prompt += title;
    if (const std::string_view trimmed = text::trim(description); !trimmed.empty()) {
        prompt += '\n';
        prompt += trimmed;
    }
    prompt += "\n\nWhat is the next concrete step? Answer in one or two short sentences.";
    return prompt;
}

Result<agents::TurnOutcome> think(AgentStores& stores, agents::AgentRuntime& rt,
                                  std::string_view agent_id) {
    const AgentStep step = TRY(orchestrator::step_agent(stores, agent_id));
    const auto prompt = TRY(prompt_for(stores, step.state));
    if (!prompt) return agents::TurnOutcome::nothing_to_do();

    if (auto unready = agents::turn::unavailable(rt.reasoner.status())) return std::move(*unready);

    if (!TRY(agents::lease::acquire_lease(stores.agents, agent_id, agents::turn::kLeaseTtlMs))) {
        const auto lease = TRY(agents::lease::lease_holder(stores.agents));
        TRY(agents::store::set_status(stores.agents, agent_id, agents::AgentStatus::Waiting));
        return agents::TurnOutcome::model_busy(lease ? lease->holder : std::string());
    }
    auto outcome = [&] {
        const agents::lease::LeaseRelease release(stores.agents, agent_id);
        return agents::turn::turn(rt, agent_id, *prompt);
    }();

    // Only an answered message is done with; the release has happened.
    if (step.state.kind == AgentState::Kind::Handle && outcome &&
        outcome->kind == agents::TurnOutcome::Kind::Spoke)
        (void)messaging::acknowledge(stores.messages, step.state.message_id);
    return outcome;
}

}  // namespace kyv::collab::think
