// Relationships: how two participants have worked together, derived on every
// call from the messages between them and the tasks one directed at the
// other. Nothing is stored. A participant is any id that stands in a
// message's sender or recipient or a task's creator or assigned_to: an
// agent, "operator", "scheduler", or a team addressed as a whole; none is
// checked against the agents table, so archived and deleted agents keep
// their relationships.
//
// A pair is unordered and held in byte-wise order (agent_a < agent_b by the
// ids' UTF-8 bytes, as SQLite's BINARY collation compares them). A message
// or task of an id with itself counts nowhere.
//
// Every operation only reads, on its caller's connection(s), and returns the
// value or SQLite's error unchanged (no partial list). The statements of one
// call are not one transaction: writes by others between them may show in
// some counts and not in others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/memory.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::collab {

struct Relationship {
    std::string agent_a;  // the byte-wise smaller id
    std::string agent_b;
    std::int64_t a_to_b = 0;  // messages sent by agent_a to agent_b
    std::int64_t b_to_a = 0;
    std::int64_t handoffs = 0;  // tasks created by one and directed at the other, any state
    std::optional<std::int64_t> last_exchange;  // newest message between them
    std::int64_t threads = 0;                   // distinct threads among their messages
    // DONE or FAILED tasks created by one and held (assignee) by the other.
    std::int64_t collaborations = 0;
    std::int64_t successes = 0;
    std::int64_t failures = 0;
    std::int64_t disagreements = 0;  // DISAGREEMENT messages, either direction

    bool operator==(const Relationship&) const = default;
};

// A relationship with the viewing agent's notes about the pair.
struct RelationshipView {
    Relationship relationship;
    std::vector<agents::Memory> notes;
};

// "agentA", "agentB", "aToB", "bToA", "handoffs", "lastExchange" (null when
// they exchanged no message), "threads", "collaborations", "successes",
// "failures", "disagreements".
void to_json(nlohmann::ordered_json& out, const Relationship& relationship);
// The same eleven keys, then "notes": the memories in their own JSON form.
void to_json(nlohmann::ordered_json& out, const RelationshipView& view);

namespace relationships {

// The first statement of `all`: every pair that exchanged messages with its
// message figures (a, b, aToB, bToA, newest created_at, distinct threads).
extern const std::string_view kMessagePairs;

// Every pair that exchanged a message (any kind, state or recipient kind; a
// team message pairs the sender with the team) or between which a task was
// directed, with all counts filled. Ordered by aToB + bToA + handoffs,
// larger first, then agent_a, then agent_b (byte-wise ascending). A pair
// joined only by tasks that one created and the other finished is not
// listed.
Result<std::vector<Relationship>> all(db::Connection& conn);

// Sets handoffs, collaborations, successes, failures and disagreements of
// the pair (agent_a, agent_b) from the database; the other fields stay.
Result<void> fill_counts(db::Connection& conn, Relationship& relationship);

// The pair's relationship as `all` lists it (either argument order), or the
// zero relationship of the pair (every count 0, no last exchange) when it is
// not listed.
Result<Relationship> pair(db::Connection& conn, std::string_view first, std::string_view second);

// `pair` on `conn`, with the viewer's notes: of the viewer's first 50
// RELATIONSHIP memories by the memory listing (read on `memory_conn`: its
// own and shared ones, superseded ones left out), those related to agent_a
// or agent_b, in listing order.
Result<RelationshipView> view(db::Connection& conn, db::Connection& memory_conn,
                              std::string_view viewer, std::string_view first,
                              std::string_view second, const util::Clock& clock = util::now_ms);

// One line for people: "No contact." when the pair exchanged no message and
// directed no task; else "{n} message(s)", then when present ", {n}
// handoff(s)", ", {n} finished together ({s} succeeded, {f} failed)", ",
// {n} disagreement(s)", and a final ".".
std::string summary(const Relationship& relationship);

}  // namespace relationships
}  // namespace kyv::collab
