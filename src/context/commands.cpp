/*
 * Stores and reads context values, tasks and entities through SQL on one shared connection. Each
 * command locks the connection in a local that lives until return, so its statements and the
 * reading of their results are not interleaved with another command's. Entity types are checked
 * before the lock is taken, and values reach the SQL as bound parameters, not as formatted text.
 */
#include "context/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kyv::context {
namespace {

constexpr std::string_view kSelectContext = "SELECT value FROM context WHERE key = ?1";
// ?2 appears in both the insert and the update, so one bound value serves whichever branch runs.
constexpr std::string_view kUpsertContext =
    "INSERT INTO context (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";
// The update leaves out ?2 and ?5, so a conflicting id changes state and json alone; adding
// created_at there would move old tasks in the history.
constexpr std::string_view kUpsertTask =
    "INSERT INTO tasks (id, raw_input, state, json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "         ON CONFLICT(id) DO UPDATE SET state = ?3, json = ?4";
constexpr std::string_view kSelectHistory = "SELECT json FROM tasks ORDER BY created_at DESC";
constexpr std::string_view kInsertEntity =
    "INSERT INTO entities (entity_type, value, task_id, created_at) VALUES (?1, ?2, ?3, ?4)";
// {} becomes one "?" per allowed type.
constexpr std::string_view kSelectLatestEntity =
    "SELECT id, entity_type, value, task_id, created_at FROM entities WHERE entity_type IN ({}) "
    "ORDER BY id DESC LIMIT 1";

bool is_entity_type(std::string_view type) {
    return std::ranges::find(kEntityTypes, type) != kEntityTypes.end();
}

// "?,?,...,?" with `count` marks.
std::string placeholders(std::size_t count) {
    std::string marks;
    marks.reserve(count * 2);
    // A count of 3 gives "?,?,?", which is 5 characters and fits the 6 reserved.
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
    return marks;
}

}  // namespace

// Starts from a fresh object, dropping whatever out held. The keys are camelCase and differ from
// the member names, so renaming a member must not change them.
void to_json(nlohmann::ordered_json& out, const EntityRow& row) {
    out = nlohmann::ordered_json::object();
    out["id"] = row.id;
    out["entityType"] = row.entity_type;
    out["value"] = row.value;
    out["taskId"] = row.task_id;
    out["createdAt"] = row.created_at;
}

Result<std::optional<std::string>> get_context(db::Db& db, std::string key) {
    auto conn = db.lock();
    return conn->query_optional(kSelectContext, {key},
                                [](const db::Row& row) { return row.text(0); });
}

Result<void> set_context(db::Db& db, std::string key, std::string value) {
    auto conn = db.lock();
    TRY(conn->execute(kUpsertContext, {key, value}));
    return {};
}

Result<void> record_task(db::Db& db, std::string id, std::string raw_input, std::string state,
                         std::string json, std::int64_t created_at) {
    auto conn = db.lock();
    TRY(conn->execute(kUpsertTask, {id, raw_input, state, json, created_at}));
    return {};
}

Result<std::vector<std::string>> get_task_history(db::Db& db) {
    auto conn = db.lock();
    auto stmt = TRY(conn->prepare_cached(kSelectHistory));
    std::vector<std::string> history;
    // A failing step leaves through TRY and discards the rows gathered so far, so the caller gets
    // the error and not a partial list.
    while (TRY(stmt.step())) {
        // A json that is not text (NULL, a number) is not part of the history.
        if (auto json = stmt.row().checked_text(0)) history.push_back(std::move(*json));
    }
    return history;
}

Result<std::int64_t> record_entity(db::Db& db, std::string entity_type, std::string value,
                                   std::string task_id, std::int64_t created_at) {
    if (!is_entity_type(entity_type))
        return fail(fmt::format("invalid entity_type: {}", entity_type));
    auto conn = db.lock();
    TRY(conn->execute(kInsertEntity, {entity_type, value, task_id, created_at}));
    // Read while conn still holds the lock; after release, another insert on the shared connection
    // could change this value.
    return conn->last_insert_rowid();
}

Result<std::optional<EntityRow>> get_most_recent_entity(db::Db& db,
                                                        std::vector<std::string> allowed_types) {
    // Answered before any SQL is built, since no types would mean no marks between the parentheses
    // of IN.
    if (allowed_types.empty()) return std::nullopt;
    for (const std::string& type : allowed_types) {
        if (!is_entity_type(type))
            return fail(fmt::format("invalid entity_type in allowed_types: {}", type));
    }
    const std::vector<db::Value> types(allowed_types.begin(), allowed_types.end());
    auto conn = db.lock();
    // Two types give "IN (?,?)". The text depends on the number of types and not on which they
    // are, and bind_values below supplies one value per mark.
    auto stmt = TRY(conn->prepare_cached(
        fmt::format(fmt::runtime(kSelectLatestEntity), placeholders(types.size()))));
    TRY(stmt.bind_values(types));
    if (!TRY(stmt.step())) return std::nullopt;
    const db::Row row = stmt.row();
    EntityRow entity;
    // The indexes follow the column order of kSelectLatestEntity, so the two must change together.
    // A column of the wrong type fails the whole call here, whereas get_task_history skips such a
    // row.
    entity.id = TRY(row.checked_int64(0));
    entity.entity_type = TRY(row.checked_text(1));
    entity.value = TRY(row.checked_text(2));
    entity.task_id = TRY(row.checked_text(3));
    entity.created_at = TRY(row.checked_int64(4));
    return entity;
}

}  // namespace kyv::context
