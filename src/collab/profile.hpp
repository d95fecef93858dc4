// The dossier: everything the operator reads about one agent in one call —
// its record, how long it has held its status, its teams, the work it holds
// and finished, its waiting and sent messages, what it remembers, its
// relationships with trust and familiarity worked out, and whether it holds
// the model now. Only reads; every list comes from the store that owns it.
//
// Bounds: recent work, sent messages and memories at most 40 each; teams,
// current work, inbox and relationships whole. The relationship list is
// computed over every pair of the database and filtered to the agent's.
// The reads are separate statements, not one transaction: a row changing
// between them may show in one list and not in another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/memory.hpp"
#include "collab/messaging.hpp"
#include "collab/relationships.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::collab {

// How well two participants know each other, first rule that matches:
// UNACQUAINTED (no message, no handoff), STRAINED (trust below 0.4),
// ESTABLISHED (contact 20 or more), ACQUAINTED (familiarity 0.5 or more),
// NEW. Written as the upper-case name.
enum class RelationshipStatus { Unacquainted, New, Acquainted, Established, Strained };
std::string_view to_string(RelationshipStatus status);

// One of the agent's relationships as the dossier shows it.
struct DossierRelationship {
    Relationship relationship;
    std::string other_id;    // the side that is not the agent
    std::string other_name;  // that agent's name; other_id when no agent has the id
    // successes / (successes + failures + disagreements), two decimals; none
    // when that sum is 0.
    std::optional<double> trust;
    // (aToB + bToA + handoffs) / 20, two decimals, within [0, 1].
    double familiarity = 0.0;
    RelationshipStatus status = RelationshipStatus::Unacquainted;
    std::string summary;  // relationships::summary

    bool operator==(const DossierRelationship&) const = default;
};

struct AgentDossier {
    agents::Agent agent;
    std::int64_t state_since = 0;     // when its status began; its creation when never recorded
    std::vector<Team> teams;          // unarchived teams it belongs to, oldest first
    std::vector<Task> current_work;   // held, IN_PROGRESS or BLOCKED, by start time
    std::vector<Task> recent_work;    // finished, latest completion first, at most 40
    std::vector<AgentMessage> inbox;  // QUEUED or DELIVERED reaching it, queue order
    std::vector<AgentMessage> sent;   // newest first, at most 40
    std::vector<agents::Memory> memories;  // visible to it, recall order, at most 40
    std::int64_t memory_count = 0;         // its own rows that are not superseded
    std::vector<DossierRelationship> relationships;
    bool holds_model = false;
};

// The relationship's eleven keys, then "otherId", "otherName", "trust"
// (null when none), "familiarity" (a number with a fraction: 1.0, 0.0),
// "status", "summary".
void to_json(nlohmann::ordered_json& out, const DossierRelationship& relationship);
// "agent", "stateSince", "teams", "currentWork", "recentWork", "inbox",
// "sent", "memories", "memoryCount", "relationships", "holdsModel".
void to_json(nlohmann::ordered_json& out, const AgentDossier& dossier);

namespace profile {

inline constexpr std::size_t kRecentWork = 40;
inline constexpr std::size_t kSent = 40;
inline constexpr std::uint64_t kMemories = 40;

// The agent's dossier read on `conn` (agents schema ensured), or none when
// no agent (archived ones included) has the id. The first failed read ends
// the call with its error — "Query returned no rows" when the agent vanishes
// after its record was read — except the lease check, whose failure reads
// as not holding the model. `clock` is read once, after the agent's record.
Result<std::optional<AgentDossier>> dossier(db::Connection& conn, std::string_view agent_id,
                                            const util::Clock& clock = util::now_ms);

// `relationship` (one of whose sides is `agent_id`) as the agent's dossier
// shows it; names are looked up in `agents`.
DossierRelationship describe_relationship(std::string_view agent_id,
                                          std::span<const agents::Agent> agents,
                                          const Relationship& relationship);

}  // namespace profile
}  // namespace kyv::collab
