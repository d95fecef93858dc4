/*
 * Reads and writes the first-run completion time and builds the reply that both commands share.
 * Each command opens the settings database, and `setup_complete` stores the time before going on.
 * Both then use `state_on`, which reads the time and the runtime settings on that connection and
 * has the assistant's name read on a second one. `to_json` turns the result into the front end's
 * object.
 */
#include "setup/commands/setup_state.hpp"

#include <algorithm>

#include "agents/assistant.hpp"
#include "identity/store.hpp"
#include "json/write.hpp"
#include "settings/store.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {
namespace {

// The assistant's name from its stored identity (the default profile's
// without one), read on a connection of its own that ensures the identity
// table first.
Result<std::string> assistant_name(const std::filesystem::path& db_path) {
    auto conn = TRY(identity::store::open(db_path));
    auto stored = TRY(identity::store::load(conn, kyv::agents::assistant::kAssistantId));
    // A database without a stored identity is no error: the name then comes from the default
    // profile.
    return (stored ? std::move(*stored) : identity::profile::default_profile()).assistant_name;
}

// Reports on an open settings connection.
Result<SetupState> state_on(db::Connection& settings_conn, const std::filesystem::path& db_path) {
    // Of the three reads only the name can fail the report; an unreadable completion time just
    // leaves the member empty.
    SetupState state;
    state.completed_at = read_completed_at(settings_conn);
    state.assistant_name = TRY(assistant_name(db_path));
    state.runtime = settings::summary_of(settings::read_runtime(settings_conn));
    return state;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SetupState& state) {
    out = nlohmann::ordered_json::object();
    // Presence decides, not the value: a stored "0" gives completed true and completedAt 0, while
    // "abc" gives false and null.
    out["completed"] = state.completed_at.has_value();
    out["completedAt"] = json::or_null(state.completed_at);
    out["completionPersistable"] = true;
    out["runtime"] = state.runtime;
    out["assistantName"] = state.assistant_name;
    out["kyvAgentId"] = kyv::agents::assistant::kAssistantId;
}

std::optional<std::int64_t> read_completed_at(db::Connection& settings_conn) {
    const auto stored = settings::get(settings_conn, settings::kSetupCompletedAtKey);
    if (!stored) return std::nullopt;
    // Trimming comes first, so " 1700\n" reads as 1700.
    return text::parse_decimal<std::int64_t>(text::trim(*stored));
}

Result<void> record_completion(db::Connection& settings_conn, std::int64_t now_ms) {
    auto written = settings::set(settings_conn, settings::kSetupCompletedAtKey,
                                 std::to_string(now_ms), now_ms);
    if (!written) return fail(written.error().display());
    return {};
}

Result<SetupState> setup_state(const command::DbPath& db) {
    auto conn = TRY(settings::open(db.path));
    return state_on(conn, db.path);
}

Result<SetupState> setup_complete(const command::DbPath& db) {
    auto conn = TRY(settings::open(db.path));
    // The write comes before the report, so the reply shows the new time. If the report then
    // fails, the time stays stored.
    TRY(record_completion(conn, util::now_ms()));
    return state_on(conn, db.path);
}

}  // namespace kyv::setup::commands
