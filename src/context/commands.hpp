// Bodies of the six context, task and entity commands: three small records
// the front end keeps on the shared connection db::Db and reads back.
//   context:  a key-value store (get_context, set_context);
//   tasks:    the operator's tasks as the front end describes them, with a
//             `json` text the back end never parses (record_task,
//             get_task_history);
//   entities: files, folders, commands and applications tasks touched, from
//             which the front end asks for the latest of some kinds
//             (record_entity, get_most_recent_entity).
// The tables come with the baseline schema. Each body holds db::Db's lock
// until it has its result. A database failure rejects the call with the
// database's text, reads included: a locked or unreadable database is never
// answered as "no value" or as a shorter history.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "util/result.hpp"

namespace kyv::context {

// The entity types, compared byte for byte.
inline constexpr std::array<std::string_view, 4> kEntityTypes = {"File", "Folder", "Command",
                                                                 "Application"};

// One row of `entities`, the reply of get_most_recent_entity.
struct EntityRow {
    std::int64_t id = 0;
    std::string entity_type;
    std::string value;
    std::string task_id;
    std::int64_t created_at = 0;
};
void to_json(nlohmann::ordered_json& out, const EntityRow& row);

// The stored value, or nothing when the key has no row.
Result<std::optional<std::string>> get_context(db::Db& db, std::string key);
Result<void> set_context(db::Db& db, std::string key, std::string value);

// Inserts the task; a task seen again keeps its raw input and creation time
// and takes the new state and json.
Result<void> record_task(db::Db& db, std::string id, std::string raw_input, std::string state,
                         std::string json, std::int64_t created_at);
// The `json` of every task, newest first; rows whose json is not text are
// skipped.
Result<std::vector<std::string>> get_task_history(db::Db& db);

// The new row's id; refuses a type that is not one of kEntityTypes with
// "invalid entity_type: {type}".
Result<std::int64_t> record_entity(db::Db& db, std::string entity_type, std::string value,
                                   std::string task_id, std::int64_t created_at);
// The entity with the highest id among the given types; nothing for an empty
// list or when none has a row. Refuses the first unknown type with
// "invalid entity_type in allowed_types: {type}".
Result<std::optional<EntityRow>> get_most_recent_entity(db::Db& db,
                                                        std::vector<std::string> allowed_types);

}  // namespace kyv::context
