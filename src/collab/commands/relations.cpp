/*
 * Answers the relationship queries and runs the recovery sweep, on connections opened for each
 * call. The queries hand back what the relationship store returns. agents_recover opens one
 * connection for messages and one for tasks and passes both to recover, which chains four store
 * calls and gathers their counts in one RecoverySweep. The first failing call ends the sweep with
 * its error, and the counts gathered up to then are not returned.
 */
#include "collab/commands/relations.hpp"

#include "agents/assistant.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "db/connection.hpp"

namespace kyv::collab::commands {

namespace relationships = kyv::collab::relationships;
namespace messaging = kyv::collab::messaging;
namespace tasks = kyv::collab::tasks;

void to_json(nlohmann::ordered_json& out, const RecoverySweep& sweep) {
    out = nlohmann::ordered_json::object();
    out["messagesRequeued"] = sweep.messages_requeued;
    out["messagesExpired"] = sweep.messages_expired;
    out["tasksRequeued"] = sweep.tasks_requeued;
    out["tasksAbandoned"] = sweep.tasks_abandoned;
    out["tasksUnreachable"] = sweep.tasks_unreachable;
}

Result<RecoverySweep> recover(db::Connection& task_conn, db::Connection& message_conn,
                              std::int64_t stale_after_ms, const util::Clock& clock) {
    const std::int64_t now = clock();
    // The stores take a clock, so the single reading is wrapped as one that stands still. With now
    // at 100000 and stale_after_ms at 60000, tasks and messages are both judged against 40000,
    // however long the earlier steps took.
    const util::Clock at_now = [now] { return now; };
    RecoverySweep sweep;
    const tasks::StaleTasks stale =
        TRY(tasks::recover_stale(task_conn, stale_after_ms, kAttemptsLimit, at_now));
    sweep.tasks_requeued = stale.requeued;
    sweep.tasks_abandoned = stale.abandoned;
    sweep.messages_requeued =
        TRY(messaging::recover_stale(message_conn, stale_after_ms, kAttemptsLimit, at_now));
    sweep.messages_expired = TRY(messaging::expire_due(message_conn, at_now));
    sweep.tasks_unreachable = TRY(tasks::fail_unreachable(task_conn, at_now));
    return sweep;
}

Result<std::vector<kyv::collab::Relationship>> agents_relationships(const command::DbPath& db) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    return relationships::all(conn);
}

Result<kyv::collab::RelationshipView> agents_relationship(const command::DbPath& db,
                                                          std::string viewer, std::string agent_a,
                                                          std::string agent_b) {
    auto conn = TRY(agents::assistant::open_db(db.path));
    auto memories = TRY(agents::assistant::open_db(db.path));
    return relationships::view(conn, memories, viewer, agent_a, agent_b);
}

Result<RecoverySweep> agents_recover(const command::DbPath& db, std::int64_t stale_after_ms) {
    // The sweep writes while agents work: each connection waits for a writer.
    auto message_conn = TRY(agents::assistant::open_collaboration(db.path));
    auto task_conn = TRY(agents::assistant::open_collaboration(db.path));
    // Tasks come first here although their connection is opened second. Both parameters have the
    // same type, so the compiler would not notice a swap.
    return recover(task_conn, message_conn, stale_after_ms);
}

}  // namespace kyv::collab::commands
