/*
 * Keeps agents' conversation sessions and turns in SQLite and gathers what an agent needs for one
 * turn. The newest session row of an agent is its current one: open_session finds or creates it,
 * and append_turn checks it again before writing, so a session stops taking turns once a newer one
 * exists. load reads the agent first, then the checkpoint, then the memories; the first failure
 * ends it, and no partial context is returned.
 */
#include "agents/context.hpp"

#include <unordered_set>

#include "agents/store.hpp"
#include "db/connection.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::agents::context {
namespace {

constexpr std::string_view kLatestSession =
    "SELECT session_id FROM agent_context_sessions WHERE agent_id = ?1 "
    "ORDER BY created_at DESC LIMIT 1";

constexpr std::string_view kNewSession =
    "INSERT INTO agent_context_sessions (session_id, agent_id, created_at) VALUES (?1,?2,?3)";

constexpr std::string_view kAppendTurn =
    "INSERT INTO agent_context_turns (turn_id, session_id, agent_id, role, content, created_at) "
    "VALUES (?1,?2,?3,?4,?5,?6)";

// read_checkpoint reads these columns by position, 0 to 10, so the two must change together. The
// rowid settles the order of checkpoints with equal created_at.
constexpr std::string_view kLatestCheckpoint =
    "SELECT checkpoint_id, agent_id, task_id, objective, current_state, completed, pending, "
    "blockers, decisions, next_action, created_at FROM agent_checkpoints WHERE agent_id = ?1 "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1";

constexpr std::string_view kDatabasePath =
    "SELECT file FROM pragma_database_list WHERE name = 'main'";

// How many listed memories are searched for CRITICAL ones.
constexpr std::uint64_t kCriticalScan = 200;

Result<Checkpoint> read_checkpoint(const db::Row& row) {
    Checkpoint cp;
    cp.checkpoint_id = TRY(row.checked_text(0));
    cp.agent_id = TRY(row.checked_text(1));
    cp.task_id = TRY(row.checked_optional_text(2));
    cp.objective = TRY(row.checked_text(3));
    cp.current_state = TRY(row.checked_text(4));
    // Lists share the agents' string-list encoding; a malformed one reads empty.
    cp.completed = store::decode_goals(TRY(row.checked_text(5)));
    cp.pending = store::decode_goals(TRY(row.checked_text(6)));
    cp.blockers = store::decode_goals(TRY(row.checked_text(7)));
    cp.decisions = store::decode_goals(TRY(row.checked_text(8)));
    cp.next_action = TRY(row.checked_text(9));
    cp.created_at = TRY(row.checked_int64(10));
    return cp;
}

}  // namespace

Result<std::optional<std::string>> latest_session(db::Connection& conn, std::string_view agent_id) {
    return conn.query_optional(kLatestSession, {agent_id},
                               [](const db::Row& row) { return row.checked_text(0); });
}

Result<ContextSession> open_session(db::Connection& conn, std::string_view agent_id) {
    // Most turns find the session without taking the write lock.
    if (auto existing = TRY(latest_session(conn, agent_id)))
        return ContextSession{std::move(*existing), std::string(agent_id)};
    return db::write_atomically(conn, [&]() -> Result<ContextSession> {
        // Another connection may have added a session between the first look and the lock. Say A
        // and B both find none: A locks and inserts s1, then B gets the lock, finds s1 here and
        // returns it instead of adding a second.
        if (auto existing = TRY(latest_session(conn, agent_id)))
            return ContextSession{std::move(*existing), std::string(agent_id)};
        ContextSession session{util::new_id(), std::string(agent_id)};
        TRY(conn.execute(kNewSession, {session.session_id, session.agent_id, util::now_ms()}));
        return session;
    });
}

Result<void> check_current_session(db::Connection& conn, const ContextSession& session) {
    const auto newest = TRY(latest_session(conn, session.agent_id));
    // An agent with no session and one with a newer session fail alike; the caller cannot tell
    // them apart.
    if (!newest || *newest != session.session_id) return fail(std::string(db::kNoRows));
    return {};
}

Result<void> append_turn(db::Connection& conn, const ContextSession& session,
                         const ContextTurn& turn) {
    TRY(check_current_session(conn, session));
    TRY(conn.execute(kAppendTurn, {util::new_id(), session.session_id, session.agent_id, turn.role,
                                   turn.content, util::now_ms()}));
    return {};
}

Result<std::optional<Checkpoint>> latest_checkpoint(db::Connection& conn,
                                                    std::string_view agent_id) {
    return conn.query_optional(kLatestCheckpoint, {agent_id}, read_checkpoint);
}

Result<std::string> database_path(db::Connection& conn) {
    return conn.query_one(kDatabasePath, [](const db::Row& row) { return row.text(0); });
}

// The agent and its memories are read on the given connection: the same
// database file as a second and third connection on its path would read,
// without the cost of opening them (and also right for a temporary database,
// which has no path to reopen). Both memory listings come from one pass over
// the rows, ranked at the same instant.
Result<AgentContext> load(db::Connection& conn, std::string_view agent_id,
                          std::string_view operator_text, std::int64_t now_ms) {
    auto agent = TRY(store::get(conn, agent_id));
    if (!agent) return fail(std::string(db::kNoRows));
    auto checkpoint = TRY(latest_checkpoint(conn, agent_id));
    AgentContext context{std::move(*agent), {}, std::move(checkpoint)};

    // The first query has no text, so critical memories are found whether or not they relate to
    // the operator's words. Only with a non-blank text is there a second query, a copy of the
    // first with its own limit and text; a blank one therefore yields critical memories alone.
    std::vector<MemoryQuery> queries{MemoryQuery::for_agent(std::string(agent_id))};
    queries[0].limit = kCriticalScan;
    if (!text::is_blank(operator_text)) {
        queries.push_back(queries[0]);
        queries[1].limit = kMaxContextMemories;
        queries[1].text = std::string(operator_text);
    }
    auto listed = TRY(memory::list_together(conn, queries, now_ms));

    std::unordered_set<std::string> kept_ids;
    for (auto& m : listed[0]) {
        // The importance test must come before the insert: recording the ids of other memories
        // here would make the second listing skip them as already kept. The id is copied into the
        // set before the memory is moved away.
        if (m.importance == Importance::Critical && kept_ids.insert(m.id).second)
            context.memories.push_back(std::move(m));
    }
    // Relevant memories fill the room the critical ones leave. With 5 critical kept and 24 listed
    // here, of which 2 are among those 5 and 3 are ephemeral, 19 are added and the context holds
    // 24.
    if (listed.size() > 1) {
        for (auto& m : listed[1]) {
            if (context.memories.size() >= kMaxContextMemories) break;
            if (m.importance == Importance::Ephemeral || kept_ids.contains(m.id)) continue;
            kept_ids.insert(m.id);
            context.memories.push_back(std::move(m));
        }
    }
    // Only critical memories can pass the limit, since the loop above stops at it. With 30
    // critical ones that loop adds nothing and the last 6 in listing order are dropped here.
    if (context.memories.size() > kMaxContextMemories) context.memories.resize(kMaxContextMemories);
    return context;
}

}  // namespace kyv::agents::context
