/*
 * Derives figures for pairs of ids from agent_messages and agent_tasks by running grouped SELECTs
 * and merging their rows in memory. `all` does the merging and sorting, `pair` picks one entry out
 * of its result, and `view` adds notes read on a second connection. `fill_counts` takes another
 * path, with statements bound to one pair; these have to agree with the grouped ones, so a change
 * to one set needs the matching change in the other. The row readers rely on the column order of
 * their statements.
 */
#include "collab/relationships.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "db/connection.hpp"
#include "json/write.hpp"

namespace kyv::collab {
namespace {

using nlohmann::ordered_json;

// Per pair, for the whole list: the same counts as the per-pair statements
// below, grouped by MIN/MAX of the two ids (BINARY order, as `=` compares).
// Every pair between which a task was directed, with how many (handoffs).
constexpr std::string_view kTaskPairs =
    "SELECT MIN(creator, assigned_to) AS a, MAX(creator, assigned_to) AS b, COUNT(*) "
    "FROM agent_tasks WHERE assigned_to IS NOT NULL AND creator <> assigned_to GROUP BY a, b";
// Grouped by assignee, where kTaskPairs uses assigned_to: a task directed at nobody still counts
// here for whoever held it at the end.
constexpr std::string_view kFinishedPairs =
    "SELECT MIN(creator, assignee) AS a, MAX(creator, assignee) AS b, COUNT(*), "
    "SUM(CASE WHEN state = 'DONE' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state = 'FAILED' THEN 1 ELSE 0 END) FROM agent_tasks "
    "WHERE state IN ('DONE', 'FAILED') AND assignee IS NOT NULL AND creator <> assignee "
    "GROUP BY a, b";
// kMessagePairs filters on no kind, so a DISAGREEMENT raises both the message count and this one.
constexpr std::string_view kDisagreementPairs =
    "SELECT MIN(sender, recipient) AS a, MAX(sender, recipient) AS b, COUNT(*) "
    "FROM agent_messages WHERE kind = 'DISAGREEMENT' AND sender <> recipient GROUP BY a, b";

// One pair's counts.
constexpr std::string_view kHandoffs =
    "SELECT COUNT(*) FROM agent_tasks "
    "WHERE (creator = ?1 AND assigned_to = ?2) OR (creator = ?2 AND assigned_to = ?1)";
// An aggregate without GROUP BY returns exactly one row even when nothing matches, so query_one
// has a row to read for a pair with no finished task.
constexpr std::string_view kCollaborations =
    "SELECT COUNT(*), SUM(CASE WHEN state = 'DONE' THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN state = 'FAILED' THEN 1 ELSE 0 END) FROM agent_tasks "
    "WHERE state IN ('DONE', 'FAILED') "
    "AND ((creator = ?1 AND assignee = ?2) OR (creator = ?2 AND assignee = ?1))";
constexpr std::string_view kDisagreements =
    "SELECT COUNT(*) FROM agent_messages WHERE kind = 'DISAGREEMENT' "
    "AND ((sender = ?1 AND recipient = ?2) OR (sender = ?2 AND recipient = ?1))";

// Limits the query before `view` filters by pair: with 60 RELATIONSHIP memories, a match in place
// 55 of the listing is not seen.
constexpr std::uint64_t kNoteCandidates = 50;

// Columns in the order of kMessagePairs. The task and disagreement counts keep their zero defaults
// until `all` sets them from its later statements.
Result<Relationship> read_message_pair(const db::Row& row) {
    Relationship r;
    r.agent_a = TRY(row.checked_text(0));
    r.agent_b = TRY(row.checked_text(1));
    r.a_to_b = TRY(row.checked_int64(2));
    r.b_to_a = TRY(row.checked_int64(3));
    r.last_exchange = TRY(row.checked_optional_int64(4));
    r.threads = TRY(row.checked_int64(5));
    return r;
}

// The pair of a grouped row (columns 0 and 1); other fields zero.
Result<Relationship> read_pair(const db::Row& row) {
    Relationship r;
    r.agent_a = TRY(row.checked_text(0));
    r.agent_b = TRY(row.checked_text(1));
    return r;
}

// Collaborations, successes and failures from three columns from `first` on.
Result<void> read_finished(const db::Row& row, int first, Relationship& r) {
    r.collaborations = TRY(row.checked_int64(first));
    // A sum over no rows is NULL: none finished.
    r.successes = TRY(row.checked_optional_int64(first + 1)).value_or(0);
    r.failures = TRY(row.checked_optional_int64(first + 2)).value_or(0);
    return {};
}

// For a pair joined only by tasks this record enters the list as it is, with message figures 0 and
// no last exchange.
Result<Relationship> read_task_pair(const db::Row& row) {
    Relationship r = TRY(read_pair(row));
    r.handoffs = TRY(row.checked_int64(2));
    return r;
}

// The pair takes columns 0 and 1, so the counts start at 2; kCollaborations selects no ids and
// starts at 0.
Result<Relationship> read_finished_pair(const db::Row& row) {
    Relationship r = TRY(read_pair(row));
    TRY(read_finished(row, 2, r));
    return r;
}

Result<Relationship> read_disagreement_pair(const db::Row& row) {
    Relationship r = TRY(read_pair(row));
    r.disagreements = TRY(row.checked_int64(2));
    return r;
}

Result<std::int64_t> read_count(const db::Row& row) {
    return row.checked_int64(0);
}

// "{n} {word}" with "s" unless n is exactly 1.
std::string counted(std::int64_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Shared by both to_json overloads, so their common keys cannot drift apart. ordered_json keeps
// insertion order, which makes the order of these lines the order of the output.
void write_fields(ordered_json& out, const Relationship& r) {
    out["agentA"] = r.agent_a;
    out["agentB"] = r.agent_b;
    out["aToB"] = r.a_to_b;
    out["bToA"] = r.b_to_a;
    out["handoffs"] = r.handoffs;
    out["lastExchange"] = json::or_null(r.last_exchange);
    out["threads"] = r.threads;
    out["collaborations"] = r.collaborations;
    out["successes"] = r.successes;
    out["failures"] = r.failures;
    out["disagreements"] = r.disagreements;
}

}  // namespace

void to_json(ordered_json& out, const Relationship& relationship) {
    out = ordered_json::object();
    write_fields(out, relationship);
}

void to_json(ordered_json& out, const RelationshipView& view) {
    out = ordered_json::object();
    write_fields(out, view.relationship);
    out["notes"] = view.notes;
}

namespace relationships {

// MIN and MAX with two arguments are SQLite's scalar forms and work within one row;
// MAX(created_at) is the aggregate. A message from "bob" to "amy" gives a = "amy", b = "bob" and
// adds 1 to the fourth column, b to a.
const std::string_view kMessagePairs =
    "SELECT MIN(sender, recipient) AS a, MAX(sender, recipient) AS b, "
    "SUM(CASE WHEN sender = MIN(sender, recipient) THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN sender = MAX(sender, recipient) THEN 1 ELSE 0 END), "
    "MAX(created_at), COUNT(DISTINCT thread_id) "
    "FROM agent_messages WHERE sender <> recipient GROUP BY a, b";

// The order of the four statements matters: the first two decide which pairs are listed, the last
// two only fill in entries already there.
Result<std::vector<Relationship>> all(db::Connection& conn) {
    // The listed pairs: those that exchanged messages, then those between
    // which a task was directed. Their other counts come from one grouped
    // statement each, which gives what fill_counts gives pair by pair.
    using Key = std::pair<std::string, std::string>;
    std::map<Key, Relationship> listed;
    for (Relationship& r : TRY(conn.query_all(kMessagePairs, read_message_pair))) {
        Key key{r.agent_a, r.agent_b};
        listed.emplace(std::move(key), std::move(r));
    }
    for (Relationship& r : TRY(conn.query_all(kTaskPairs, read_task_pair))) {
        // try_emplace leaves an existing entry alone, so a pair known from its messages keeps
        // those figures and only gets its handoffs set.
        const auto [at, added] = listed.try_emplace(Key{r.agent_a, r.agent_b}, r);
        if (!added) at->second.handoffs = r.handoffs;
    }
    for (const Relationship& r : TRY(conn.query_all(kFinishedPairs, read_finished_pair))) {
        const auto at = listed.find(Key{r.agent_a, r.agent_b});
        if (at == listed.end()) continue;
        at->second.collaborations = r.collaborations;
        at->second.successes = r.successes;
        at->second.failures = r.failures;
    }
    for (const Relationship& r : TRY(conn.query_all(kDisagreementPairs, read_disagreement_pair))) {
        const auto at = listed.find(Key{r.agent_a, r.agent_b});
        // A DISAGREEMENT is itself a message, so its pair is missing only if the message was
        // written after the first statement ran.
        if (at != listed.end()) at->second.disagreements = r.disagreements;
    }

    std::vector<Relationship> list;
    list.reserve(listed.size());
    for (auto& entry : listed) list.push_back(std::move(entry.second));
    // std::string compares as unsigned bytes: the BINARY order.
    std::sort(list.begin(), list.end(), [](const Relationship& x, const Relationship& y) {
        // The score is messages both ways plus handoffs: 3 + 2 messages and 1 handoff make 6.
        // Pairs are unique in the list, so the id comparisons settle every tie.
        const std::int64_t sx = x.a_to_b + x.b_to_a + x.handoffs;
        const std::int64_t sy = y.a_to_b + y.b_to_a + y.handoffs;
        if (sx != sy) return sx > sy;
        if (x.agent_a != y.agent_a) return x.agent_a < y.agent_a;
        return x.agent_b < y.agent_b;
    });
    return list;
}

// The statements test both directions, so the order of the two ids does not matter here. Fields
// are set as each statement succeeds; an error midway leaves `r` partly updated.
Result<void> fill_counts(db::Connection& conn, Relationship& r) {
    const db::Params ids = {r.agent_a, r.agent_b};
    r.handoffs = TRY(conn.query_one(kHandoffs, ids, read_count));
    TRY(conn.query_one(kCollaborations, ids,
                       [&r](const db::Row& row) { return read_finished(row, 0, r); }));
    r.disagreements = TRY(conn.query_one(kDisagreements, ids, read_count));
    return {};
}

// `wanted` is both the search key, in the id order that `all` uses, and the answer when nothing
// matches, as for an id paired with itself. The whole list is computed to find one pair.
Result<Relationship> pair(db::Connection& conn, std::string_view first, std::string_view second) {
    Relationship wanted;
    wanted.agent_a = std::string(std::min(first, second));
    wanted.agent_b = std::string(std::max(first, second));
    for (Relationship& r : TRY(all(conn))) {
        if (r.agent_a == wanted.agent_a && r.agent_b == wanted.agent_b) return std::move(r);
    }
    return wanted;
}

Result<RelationshipView> view(db::Connection& conn, db::Connection& memory_conn,
                              std::string_view viewer, std::string_view first,
                              std::string_view second, const util::Clock& clock) {
    RelationshipView out;
    out.relationship = TRY(pair(conn, first, second));
    agents::MemoryQuery query = agents::MemoryQuery::for_agent(std::string(viewer));
    query.limit = kNoteCandidates;
    query.memory_class = agents::MemoryClass::Relationship;
    for (agents::Memory& note : TRY(agents::memory::list(memory_conn, query, clock()))) {
        // A match on either id keeps the note; it need not concern both.
        if (note.related_agent == out.relationship.agent_a ||
            note.related_agent == out.relationship.agent_b) {
            out.notes.push_back(std::move(note));
        }
    }
    return out;
}

// For 2 + 1 messages, 1 handoff and 1 success the line is "3 messages, 1 handoff, 1 finished
// together (1 succeeded, 0 failed).". A pair with handoffs alone starts with "0 messages".
std::string summary(const Relationship& r) {
    const std::int64_t messages = r.a_to_b + r.b_to_a;
    if (messages < 1 && r.handoffs < 1) return "No contact.";
    std::string line = counted(messages, "message");
    if (r.handoffs >= 1) line += ", " + counted(r.handoffs, "handoff");
    if (r.collaborations > 0) {
        line += fmt::format(", {} finished together ({} succeeded, {} failed)", r.collaborations,
                            r.successes, r.failures);
    }
    if (r.disagreements > 0) line += ", " + counted(r.disagreements, "disagreement");
    return line + ".";
}

}  // namespace relationships
}  // namespace kyv::collab
