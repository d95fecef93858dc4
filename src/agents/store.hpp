// The agent store: the personality map's rules, the stored encodings of the
// record's structured fields, and the reads and writes of `agents` rows on a
// connection that the caller opened (the tables are made at start:
// db/schema.hpp).
//
// Every operation runs on its caller's connection and thread and returns the
// database layer's error unchanged; nothing is retried. Operations that need
// an existing row and find none fail with "Query returned no rows" where the
// comment says so; the others report absence as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::agents::store {

// Maps one row of the twelve agent columns (agent_id, name, role, description,
// personality, instructions, goals, grants, status, created_at, updated_at,
// archived_at). A value of the wrong SQL type fails the read.
Result<Agent> read_row(const db::Row& row);

// The agent with this id, or absent.
Result<std::optional<Agent>> get(db::Connection& conn, std::string_view agent_id);
// Active agents (archived_at NULL), oldest first. One bad row fails the list.
Result<std::vector<Agent>> list(db::Connection& conn);
// Every agent, archived ones included, oldest first.
Result<std::vector<Agent>> list_all(db::Connection& conn);

// Stores a new record and returns it as stored: a blank name is replaced by a
// generated name and personality (the names of all agents count as taken);
// created_at, updated_at and state_since become now. Names are not unique.
Result<Agent> insert(db::Connection& conn, Agent record);
// Writes the editable columns and the status back and moves updated_at;
// "Query returned no rows" when no row has the record's id.
Result<void> update(db::Connection& conn, const Agent& record);
// Archives (archived_at = now) or restores (NULL); false when no row has the id.
Result<bool> set_archived(db::Connection& conn, std::string_view agent_id, bool archived);
// Deletes the agent's row and nothing else (its memories, context,
// memberships, tasks, messages and identity stay); false when no row has the id.
Result<bool> remove(db::Connection& conn, std::string_view agent_id);
// Sets the status; state_since moves to now only when the status changes.
// "Query returned no rows" when no row has the id.
Result<void> set_status(db::Connection& conn, std::string_view agent_id, AgentStatus status);
// When the current status began (a row an older build stored with 0 gets its
// created_at at the next start), or absent when no row has the id.
Result<std::optional<std::int64_t>> state_since(db::Connection& conn, std::string_view agent_id);

// A fresh record, not yet stored: a new id, the name trimmed and cut to 60
// characters, the role trimmed and cut to 120, everything else empty, IDLE.
Agent new_record(std::string_view name, std::string_view role);

// The map with the entry inserted or replaced: the name trimmed and
// lower-cased, the value clamped to [0, 1] (NaN and infinities become 0.5).
// A blank name leaves the map unchanged.
Personality put_trait(Personality map, std::string_view name, double value);

// The record with its personality replaced whole and its archetype derived anew.
Agent set_personality(Agent record, Personality map);

// Every trait, highest value first; equal values keep name order.
std::vector<std::pair<std::string, double>> ranked_traits(const Personality& map);

// Stored encodings of the structured columns. Writing never fails; reading
// never fails either: text that is not the expected shape reads as empty
// (personality entries pass through put_trait again).
std::string encode_personality(const Personality& map);
std::string encode_goals(const std::vector<std::string>& goals);
std::string encode_grants(const std::vector<ToolGrant>& grants);
Personality decode_personality(std::string_view stored);
std::vector<std::string> decode_goals(std::string_view stored);
std::vector<ToolGrant> decode_grants(std::string_view stored);
// The nine status words exactly; anything else reads as IDLE.
AgentStatus decode_status(std::string_view stored);

}  // namespace kyv::agents::store
