// Agent memories: what each agent knows, one row of `agent_memories` per
// memory. This header holds the record, its enumerations with their stored
// and JSON words, and the five store operations; the ranking that orders a
// listing lives in memory_rank.hpp.
//
// Every operation runs on the caller's connection (agents schema in place)
// and keeps nothing between calls. Writes are single statements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::db {
class Connection;
class Row;
}  // namespace kyv::db

namespace kyv::command {
struct ArgShape;
}
namespace kyv::agents {

enum class MemoryClass { Episodic, Semantic, Procedural, Task, Relationship, Identity };
enum class Importance { Ephemeral, Low, Normal, High, Critical };
enum class Provenance {
    UserStatement,
    AgentObservation,
    OtherAgent,
    ToolResult,
    TaskResult,
    SystemFact,
};
enum class Visibility { Private, Team, Project, Global };

// Stored words (upper case, as in the database) and their exact parse; a
// word that is none of them parses to nothing. Rows fall back to the first
// value noted at `read_row`.
std::string_view to_string(MemoryClass value);
std::string_view to_string(Importance value);
std::string_view to_string(Provenance value);  // with underscores: "USER_STATEMENT"
std::string_view to_string(Visibility value);
std::optional<MemoryClass> parse_memory_class(std::string_view word);
std::optional<Importance> parse_importance(std::string_view word);
std::optional<Provenance> parse_provenance(std::string_view word);
std::optional<Visibility> parse_visibility(std::string_view word);
// The class and importance words, as a text argument's fixed words.
const command::ArgShape& memory_class_words();
const command::ArgShape& importance_words();

// The provenance as the front end receives it: no underscores ("USERSTATEMENT").
std::string_view json_word(Provenance value);

// The listing weight: EPHEMERAL 0.1, LOW 0.4, NORMAL 1.0, HIGH 2.0, CRITICAL 4.0.
double weight(Importance value);

struct Memory {
    std::string id;
    std::string agent_id;
    MemoryClass memory_class = MemoryClass::Episodic;
    std::string content;
    Importance importance = Importance::Normal;
    Provenance provenance = Provenance::AgentObservation;
    Visibility visibility = Visibility::Private;
    double confidence = 0.0;
    std::vector<std::string> tags;
    std::optional<std::string> task_id;
    std::optional<std::string> related_agent;
    bool pinned = false;
    std::optional<std::string> superseded_by;
    std::vector<std::string> contradicts;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t access_count = 0;
    std::int64_t last_accessed = 0;
};

// The JSON the front end receives: every key always present, in record order.
void to_json(nlohmann::ordered_json& out, const Memory& memory);

struct NewMemory {
    std::string agent_id;
    std::string content;
    MemoryClass memory_class = MemoryClass::Episodic;
    Importance importance = Importance::Normal;
    Provenance provenance = Provenance::AgentObservation;
    Visibility visibility = Visibility::Private;
    double confidence = 0.0;
    std::vector<std::string> tags;
    std::optional<std::string> task_id;
    std::optional<std::string> related_agent;
};

struct MemoryQuery {
    std::string agent_id;
    std::optional<std::string> text;  // none: no text filter
    std::uint64_t limit = 20;
    bool include_superseded = false;
    std::optional<MemoryClass> memory_class;

    // The query made for an agent: no text, limit 20, superseded left out, any class.
    static MemoryQuery for_agent(std::string agent_id);
};

namespace memory {

// Stores one new memory (new id, created and updated now) and returns it as
// stored. The content is taken as given: callers clean it first.
Result<Memory> insert(db::Connection& conn, NewMemory input);

// Pins or unpins; "Query returned no rows" when no memory has the id.
Result<void> set_pinned(db::Connection& conn, std::string_view memory_id, bool pinned);

// Deletes one memory (the store's delete); false when none had the id.
Result<bool> remove(db::Connection& conn, std::string_view memory_id);

// The agent's own memories that are not superseded.
Result<std::int64_t> count(db::Connection& conn, std::string_view agent_id);

// Every memory visible to the query's agent (its own, and every TEAM,
// PROJECT or GLOBAL one), filtered and ranked best first (memory_rank.hpp) at
// the time `now_ms`, at most `limit`. One of those rows that read_row cannot
// read fails the listing, whatever the limit and the search text, with
// "memory {id}: {read_row's error}" ("memory at rowid {n}: ..." when the id
// itself is what is damaged).
Result<std::vector<Memory>> list(db::Connection& conn, const MemoryQuery& query,
                                 std::int64_t now_ms = util::now_ms());

// Several listings of the same rows from one pass over them: for each query,
// what `list` gives for it at `now_ms`, in the queries' order. The queries
// may differ only in text and limit (the rest selects the rows); queries that
// differ otherwise fail with "listings read together must select the same rows".
Result<std::vector<std::vector<Memory>>> list_together(db::Connection& conn,
                                                       std::span<const MemoryQuery> queries,
                                                       std::int64_t now_ms = util::now_ms());

// One row of the listing's 18 columns, in table order. Unknown enumeration
// words read as EPISODIC, NORMAL, AGENT_OBSERVATION and PRIVATE; unreadable
// tags or contradicts as empty lists; any other bad column fails.
Result<Memory> read_row(const db::Row& row);

// A stored tags or contradicts list: a JSON array of strings; anything else
// reads as empty.
std::vector<std::string> decode_list(std::string_view stored);

}  // namespace memory
}  // namespace kyv::agents
