// The relationship and recovery commands, in the agent command frame
// (agents/assistant.hpp: own connections):
//
//   agents_relationships  every pair that exchanged a message or directed a
//                         task, with its counts (collab::relationships::all)
//   agents_relationship   one pair as a viewer sees it, with the viewer's
//                         notes about either side; ids in either order, none
//                         checked: a pair that never met has zero counts
//   agents_recover        the operator's repair sweep (recover below)
//
// Every failure is the opening's or the store's error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/relationships.hpp"
#include "command/managed_state.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::collab::commands {

// Taken work or deliveries this many times or more are failed, not requeued.
inline constexpr std::int64_t kAttemptsLimit = 5;

// What one sweep changed. Messages failed for using up their attempts are
// counted nowhere.
struct RecoverySweep {
    std::int64_t messages_requeued = 0;  // stale DELIVERED -> QUEUED
    std::int64_t messages_expired = 0;   // QUEUED past expires_at -> EXPIRED
    std::int64_t tasks_requeued = 0;     // stale IN_PROGRESS -> PENDING
    std::int64_t tasks_abandoned = 0;    // stale IN_PROGRESS out of attempts -> FAILED
    std::int64_t tasks_unreachable =
        0;  // PENDING/BLOCKED behind work that never finishes -> FAILED

    bool operator==(const RecoverySweep&) const = default;
};

// "messagesRequeued", "messagesExpired", "tasksRequeued", "tasksAbandoned",
// "tasksUnreachable".
void to_json(nlohmann::ordered_json& out, const RecoverySweep& sweep);

// The sweep, at one reading of `clock`, in this order, each step its own
// guarded statements (what a step changed stays when a later one fails):
// stale tasks (tasks::recover_stale), stale deliveries
// (messaging::recover_stale), expiry (messaging::expire_due, so a message
// just requeued past its expiry ends EXPIRED), then unreachable tasks
// (tasks::fail_unreachable, so work behind a task abandoned in this sweep
// fails in it too). Stale means taken at or before now - stale_after_ms; a
// negative stale_after_ms counts as 0, and a cut-off before the first
// representable instant makes nothing stale.
Result<RecoverySweep> recover(db::Connection& tasks, db::Connection& messages,
                              std::int64_t stale_after_ms, const util::Clock& clock = util::now_ms);

Result<std::vector<kyv::collab::Relationship>> agents_relationships(const command::DbPath& db);
Result<kyv::collab::RelationshipView> agents_relationship(const command::DbPath& db,
                                                          std::string viewer, std::string agent_a,
                                                          std::string agent_b);
Result<RecoverySweep> agents_recover(const command::DbPath& db, std::int64_t stale_after_ms);

}  // namespace kyv::collab::commands
