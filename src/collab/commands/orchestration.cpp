// The orchestration commands (see orchestration.hpp): the snapshot and the
// team status built from the orchestrator's steps, and the four bodies.
#include "collab/commands/orchestration.hpp"

#include <algorithm>
#include <utility>

#include "agents/assistant.hpp"
#include "agents/lease.hpp"
#include "agents/store.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "collab/think.hpp"
#include "json/write.hpp"
#include "util/clock.hpp"

namespace kyv::collab::commands {
namespace {

namespace store = kyv::agents::store;
using kyv::collab::AgentState;
using kyv::collab::AgentStep;
using kyv::collab::AgentStores;

// Reduces the lease to its holder's id. A free lease is an empty optional, while a failed read is
// an error, so callers can tell the two apart.
Result<std::optional<std::string>> current_holder(AgentStores& stores) {
    auto lease = TRY(agents::lease::lease_holder(stores.agents));
    if (!lease) return std::nullopt;
    return std::move(lease->holder);
}

// A further connection for a count: the frame's, with its busy wait set to
// 5 s once more (a failure to set it leaves the opening's wait).
Result<db::Connection> counting_connection(const std::filesystem::path& path) {
    auto conn = TRY(agents::assistant::open_db(path));
    (void)conn.set_busy_timeout(std::chrono::seconds(5));
    return conn;
}

// Names the open states instead of excluding the finished ones, so a state added later counts as
// closed until it is listed here.
bool is_open(const kyv::collab::Task& task) {
    using enum kyv::collab::TaskState;
    return task.state == Pending || task.state == InProgress || task.state == Blocked;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AgentSummary& summary) {
    j = nlohmann::ordered_json::object();
    j["id"] = summary.id;
    j["name"] = summary.name;
    j["role"] = summary.role;
    j["state"] = kyv::agents::to_string(summary.state);
    j["directive"] = summary.directive;
    // Absent values are written as null rather than left out, so every summary has the same keys.
    j["taskTitle"] = kyv::json::or_null(summary.task_title);
    j["counterpartId"] = kyv::json::or_null(summary.counterpart_id);
    j["stateSince"] = summary.state_since;
    j["holdsModel"] = summary.holds_model;
}

void to_json(nlohmann::ordered_json& j, const OfficeSnapshot& snapshot) {
    j = nlohmann::ordered_json::object();
    j["now"] = snapshot.now;
    j["agents"] = snapshot.agents;
    j["modelHolder"] = kyv::json::or_null(snapshot.model_holder);
}

void to_json(nlohmann::ordered_json& j, const TeamStatus& status) {
    j = nlohmann::ordered_json::object();
    j["agents"] = status.agents;
    j["working"] = status.working;
    j["idle"] = status.idle;
    j["openTasks"] = status.open_tasks;
    j["pendingMessages"] = status.pending_messages;
    j["modelHolder"] = kyv::json::or_null(status.model_holder);
    j["reasoning"] = status.reasoning;
}

Result<AgentSummary> agent_summary(AgentStores& stores, const AgentStep& step,
                                   const kyv::agents::Agent& row,
                                   const std::optional<std::string>& holder) {
    // The names cross over here: the step's `status`, a plain status word, becomes `state`, while
    // the step's `state`, the decision with its ids, becomes `directive`.
    AgentSummary summary{
        .id = step.agent_id,
        .name = step.name,
        .role = row.role,
        .state = step.status,
        .directive = step.state,
    };
    // The kind decides which id in the state is looked up: a task id for the first three, a
    // message id for HANDLE. A row that is gone leaves the fields empty, but a failed read ends
    // the whole summary.
    switch (step.state.kind) {
        case AgentState::Kind::Work:
        case AgentState::Kind::WaitOn:
        case AgentState::Kind::Stalled:
            if (auto task = TRY(kyv::collab::tasks::get(stores.tasks, step.state.task_id)))
                summary.task_title = std::move(task->title);
            break;
        case AgentState::Kind::Handle:
            if (auto message =
                    TRY(kyv::collab::messaging::get(stores.messages, step.state.message_id))) {
                // A message has no title here, so its content fills that field.
                summary.task_title = std::move(message->content);
                summary.counterpart_id = std::move(message->sender);
            }
            break;
        case AgentState::Kind::Idle:
            break;
    }
    // 0: a row stored before state_since was kept, whose status began with it.
    const std::int64_t since =
        TRY(agents::store::state_since(stores.agents, step.agent_id)).value_or(row.created_at);
    // Two cases fall back to the creation time: no stored value, through value_or above, and a
    // stored 0. With created_at 1000, a missing value and 0 both give 1000, while 5000 stays 5000.
    summary.state_since = since == 0 ? row.created_at : since;
    // With no holder the test stops at the empty optional and gives false.
    summary.holds_model = holder && *holder == step.agent_id;
    return summary;
}

Result<OfficeSnapshot> tick_report(AgentStores& stores, const std::vector<AgentStep>& steps) {
    OfficeSnapshot snapshot;
    // Read once and passed to each summary, so the `holds_model` flags agree with the snapshot's
    // own `model_holder` even if the lease changes hands during the loop.
    snapshot.model_holder = TRY(current_holder(stores));
    const auto listed = TRY(agents::store::list(stores.agents));
    for (const AgentStep& step : steps) {
        // The steps lead and the listing is only searched, which keeps the steps' order. An agent
        // listed but without a step does not appear.
        const auto row = std::find_if(listed.begin(), listed.end(),
                                      [&](const auto& agent) { return agent.id == step.agent_id; });
        if (row == listed.end()) continue;  // archived or deleted since its step
        snapshot.agents.push_back(TRY(agent_summary(stores, step, *row, snapshot.model_holder)));
    }
    // Taken after the reads, so the time marks the end of the collecting rather than its start.
    snapshot.now = util::now_ms();
    return snapshot;
}

Result<OfficeSnapshot> agents_tick(const command::DbPath& db) {
    auto stores = TRY(collab::stores::open(db.path));
    // The pass must finish before the report, which reads the rows as the pass left them.
    const auto steps = TRY(orchestrator::tick(stores));
    return tick_report(stores, steps);
}

Result<OfficeSnapshot> agents_office_snapshot(const command::DbPath& db) {
    auto stores = TRY(collab::stores::open(db.path));
    // Asking for the states instead of a tick is the only difference from agents_tick; the report
    // is built in the same way.
    const auto steps = TRY(orchestrator::states(stores));
    return tick_report(stores, steps);
}

Result<TeamStatus> agents_team_status(const command::DbPath& db, std::optional<std::string> model) {
    auto stores = TRY(collab::stores::open(db.path));
    const auto steps = TRY(orchestrator::states(stores));

    TeamStatus status;
    {
        // The block closes this connection before the next count opens its own. All tasks are
        // loaded and filtered in memory, so the cost grows with the finished ones too.
        auto conn = TRY(counting_connection(db.path));
        for (const auto& task : TRY(kyv::collab::tasks::all(conn)))
            if (is_open(task)) ++status.open_tasks;
    }
    {
        auto conn = TRY(counting_connection(db.path));
        // One query per active agent; the first that fails ends the command without a status.
        for (const AgentStep& step : steps)
            status.pending_messages +=
                TRY(kyv::collab::messaging::pending_count(conn, step.agent_id));
    }
    const auto reasoner = agents::assistant::make_reasoner(db.path, model, kStatusTimeout);

    status.agents = steps.size();
    // Only IDLE counts as idle, so an agent that is waiting or stalled counts as working.
    status.idle = static_cast<std::uint64_t>(std::count_if(
        steps.begin(), steps.end(),
        [](const AgentStep& step) { return step.state.kind == AgentState::Kind::Idle; }));
    // Derived by subtraction, so the two parts add up to the total. It cannot wrap below zero,
    // because the idle steps are a subset of all steps: 5 steps with 2 idle give 3.
    status.working = status.agents - status.idle;
    // Read after the counts, so the holder may be newer than the steps counted above.
    status.model_holder = TRY(current_holder(stores));
    status.reasoning = reasoner.status();
    return status;
}

Result<kyv::agents::TurnOutcome> agents_think(const command::DbPath& db, std::string agent_id,
                                              std::optional<std::string> model) {
    const auto reasoner = agents::assistant::make_reasoner(db.path, model, kThinkTimeout);
    auto stores = TRY(collab::stores::open(db.path));
    auto store = TRY(agents::assistant::open_db(db.path));
    // The runtime takes over a connection of its own, separate from the ones in `stores`. That is
    // why `store` is opened apart and moved in; it must not be used after this line.
    kyv::agents::AgentRuntime runtime{reasoner, std::move(store)};
    // The id goes on unchecked; what happens with an unknown agent is decided by think, whose
    // outcome or error is returned as it is.
    return kyv::collab::think::think(stores, runtime, agent_id);
}

}  // namespace kyv::collab::commands
