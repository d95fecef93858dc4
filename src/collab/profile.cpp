/*
 * Gathers what the stores know about one agent into a single record and turns that record into
 * JSON. dossier does the reading over one connection, list by list, and trims or reorders what the
 * stores return where the record wants a different order or a bound. Each relationship goes
 * through describe_relationship, which touches no database: it works out trust and familiarity
 * from the pair's counts and then picks the status, which rests on both. One clock value is shared
 * by the time-dependent reads, so they agree on what "now" is.
 */
#include "collab/profile.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agents/lease.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "json/write.hpp"

namespace kyv::collab {
namespace {

using nlohmann::ordered_json;

// Contact is scaled by this for familiarity; at or above it a pair is established.
constexpr std::int64_t kFullContact = 20;
// Both limits are compared with values already rounded to two decimals. 40 successes in 101
// outcomes is 0.396, rounds to 0.4 and so is not strained.
constexpr double kStrainedBelow = 0.4;
// With kFullContact at 20 this is reached at a contact of 10 (0.5); 9 gives 0.45 and stays NEW.
constexpr double kAcquaintedFrom = 0.5;

// To two decimals, halves away from zero.
double two_decimals(double value) {
    // Dividing a whole number by 100 gives the same double as the two-decimal literal, so
    // comparing a result with 0.4 or 0.5 is exact at the boundary.
    return std::round(value * 100.0) / 100.0;
}

// BLOCKED does not count as finished: such a task belongs to the current work.
bool finished(TaskState state) {
    return state == TaskState::Done || state == TaskState::Failed || state == TaskState::Cancelled;
}

}  // namespace

std::string_view to_string(RelationshipStatus status) {
    switch (status) {
        case RelationshipStatus::Unacquainted:
            return "UNACQUAINTED";
        case RelationshipStatus::New:
            return "NEW";
        case RelationshipStatus::Acquainted:
            return "ACQUAINTED";
        case RelationshipStatus::Established:
            return "ESTABLISHED";
        case RelationshipStatus::Strained:
            return "STRAINED";
    }
    return "NEW";
}

// The relationship's own object has to be assigned first, because the assignment replaces whatever
// `out` held; the derived keys are then appended after its keys.
void to_json(ordered_json& out, const DossierRelationship& r) {
    out = ordered_json(r.relationship);
    out["otherId"] = r.other_id;
    out["otherName"] = r.other_name;
    out["trust"] = json::or_null(r.trust);
    out["familiarity"] = r.familiarity;
    out["status"] = to_string(r.status);
    out["summary"] = r.summary;
}

void to_json(ordered_json& out, const AgentDossier& d) {
    out = ordered_json::object();
    out["agent"] = d.agent;
    out["stateSince"] = d.state_since;
    out["teams"] = d.teams;
    out["currentWork"] = d.current_work;
    out["recentWork"] = d.recent_work;
    out["inbox"] = d.inbox;
    out["sent"] = d.sent;
    out["memories"] = d.memories;
    out["memoryCount"] = d.memory_count;
    out["relationships"] = d.relationships;
    out["holdsModel"] = d.holds_model;
}

namespace profile {

DossierRelationship describe_relationship(std::string_view agent_id,
                                          std::span<const agents::Agent> agents,
                                          const Relationship& r) {
    DossierRelationship out;
    out.relationship = r;
    // Assumes the agent is one of the two sides: when it is not agent_a, agent_a is taken as the
    // other without a check.
    out.other_id = r.agent_a == agent_id ? r.agent_b : r.agent_a;
    const auto named = std::ranges::find(agents, out.other_id, &agents::Agent::id);
    out.other_name = named == agents.end() ? out.other_id : named->name;

    // The counts are the database's; summing them in double cannot overflow.
    const double outcomes = static_cast<double>(r.successes) + static_cast<double>(r.failures) +
                            static_cast<double>(r.disagreements);
    // Without any outcome trust stays absent, which also avoids dividing by zero. Disagreements
    // weigh like failures: 3 successes, 1 failure and 1 disagreement give 3 / 5 = 0.6.
    if (outcomes >= 1) out.trust = two_decimals(static_cast<double>(r.successes) / outcomes);
    const double contact = static_cast<double>(r.a_to_b) + static_cast<double>(r.b_to_a) +
                           static_cast<double>(r.handoffs);
    // Caps familiarity at 1.0, so a contact of 35 reads the same as 20. A contact of 7 gives 0.35,
    // and none leaves the default 0.0.
    if (contact >= kFullContact) {
        out.familiarity = 1.0;
    } else if (contact > 0) {
        out.familiarity = two_decimals(contact / kFullContact);
    }

    const double messages = static_cast<double>(r.a_to_b) + static_cast<double>(r.b_to_a);
    // The order of these tests matters. A pair without messages or handoffs is UNACQUAINTED even
    // if it has outcomes, and low trust outranks long contact: a contact of 30 with 1 success and
    // 3 failures (trust 0.25) is STRAINED, not ESTABLISHED.
    if (messages <= 0 && r.handoffs <= 0) {
        out.status = RelationshipStatus::Unacquainted;
    } else if (out.trust && *out.trust < kStrainedBelow) {
        out.status = RelationshipStatus::Strained;
    } else if (contact >= kFullContact) {
        out.status = RelationshipStatus::Established;
    } else if (out.familiarity >= kAcquaintedFrom) {
        out.status = RelationshipStatus::Acquainted;
    } else {
        out.status = RelationshipStatus::New;
    }
    out.summary = relationships::summary(r);
    return out;
}

Result<std::optional<AgentDossier>> dossier(db::Connection& conn, std::string_view agent_id,
                                            const util::Clock& clock) {
    std::optional<agents::Agent> agent = TRY(agents::store::get(conn, agent_id));
    if (!agent) return std::optional<AgentDossier>();
    // One reading of the clock serves the queue order, the memory ranking and the lease.
    const std::int64_t now = clock();
    const util::Clock at_now = [now] { return now; };
    AgentDossier d;
    d.agent = std::move(*agent);
    // The row was there a moment ago: its absence now is an error, not zeros.
    const std::optional<std::int64_t> since = TRY(agents::store::state_since(conn, agent_id));
    if (!since) return fail(std::string(db::kNoRows));
    // 0 is a row whose start was never recorded (inserted since the last
    // schema pass, which back-fills it): its status holds since its creation.
    d.state_since = *since == 0 ? d.agent.created_at : *since;
    d.teams = TRY(teams::of_agent(conn, agent_id));
    d.current_work = TRY(tasks::current_work(conn, agent_id));

    for (Task& task : TRY(tasks::for_agent(conn, agent_id))) {
        if (finished(task.state)) d.recent_work.push_back(std::move(task));
    }
    // Latest completion first, tasks without one last; ties keep creation order.
    std::ranges::stable_sort(d.recent_work, [](const Task& x, const Task& y) {
        // Two tasks without a completion time compare as equal, as a valid sort order requires.
        // Completion times 5, none, 9 come out as 9, 5, none.
        if (!x.completed_at || !y.completed_at) return x.completed_at && !y.completed_at;
        return *x.completed_at > *y.completed_at;
    });
    // Cut only after sorting, so the latest completions survive. The size test matters because
    // resize would pad a shorter list with blank tasks.
    if (d.recent_work.size() > kRecentWork) d.recent_work.resize(kRecentWork);

    d.inbox = TRY(messaging::next_for(conn, agent_id, at_now));
    std::vector<AgentMessage> sent = TRY(messaging::sent_by(conn, agent_id));
    // sent_by lists oldest first, so the copy runs backwards from the end: of 50 messages it takes
    // the 50th down to the 11th. The minimum keeps the range inside a shorter list.
    const std::size_t newest = std::min(sent.size(), kSent);
    d.sent.assign(std::make_move_iterator(sent.rbegin()),
                  std::make_move_iterator(sent.rbegin() + static_cast<std::ptrdiff_t>(newest)));

    agents::MemoryQuery query = agents::MemoryQuery::for_agent(std::string(agent_id));
    query.limit = kMemories;
    d.memories = TRY(agents::memory::list(conn, query, now));
    // Counted separately because the list above is limited and may include memories that are not
    // the agent's own; its size cannot stand in for this count.
    d.memory_count = TRY(agents::memory::count(conn, agent_id));

    // Read once before the loop, so naming the other side of each relationship needs no further
    // query.
    const std::vector<agents::Agent> everyone = TRY(agents::store::list_all(conn));
    for (const Relationship& r : TRY(relationships::all(conn))) {
        if (r.agent_a == agent_id || r.agent_b == agent_id) {
            d.relationships.push_back(describe_relationship(agent_id, everyone, r));
        }
    }
    // A failed check reads as not holding the model.
    const Result<std::int64_t> holds = agents::lease::holds_model_lease(conn, agent_id, now);
    // The value is read only after a successful check, and any count above zero means the lease is
    // held.
    d.holds_model = holds && *holds > 0;
    return std::optional<AgentDossier>(std::move(d));
}

}  // namespace profile
}  // namespace kyv::collab
