#include "setup/commands/setup_state.hpp"

#include <algorithm>
#include <charconv>

#include "db/schema.hpp"
#include "identity/assistant_name.hpp"
#include "json/write.hpp"
#include "settings/store.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {
namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// A signed 64-bit decimal: optional "+" or "-", then one or more digits and
// nothing else.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
    std::string_view digits = s;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
    // from_chars reads a "-" itself but not a "+".
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The assistant's name, read on a connection of its own that ensures the
// identity table first.
Result<std::string> assistant_name(const std::filesystem::path& db_path) {
    auto conn = TRY(db::Connection::open(db_path));
    TRY(conn.exec_batch(db::schema::AGENT_IDENTITY_TABLE));
    auto stored = TRY(identity::stored_assistant_name(conn, identity::kAssistantAgentId));
    return stored ? std::move(*stored) : std::string(identity::kDefaultAssistantName);
}

// Reports on an open settings connection.
Result<SetupState> state_on(db::Connection& settings_conn, const std::filesystem::path& db_path) {
    SetupState state;
    state.completed_at = read_completed_at(settings_conn);
    state.assistant_name = TRY(assistant_name(db_path));
    state.runtime = settings::summary_of(settings::read_runtime(settings_conn));
    return state;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SetupState& state) {
    out = nlohmann::ordered_json::object();
    out["completed"] = state.completed_at.has_value();
    out["completedAt"] = json::or_null(state.completed_at);
    out["completionPersistable"] = true;
    out["runtime"] = state.runtime;
    out["assistantName"] = state.assistant_name;
    out["kyvAgentId"] = identity::kAssistantAgentId;
}

std::optional<std::int64_t> read_completed_at(db::Connection& settings_conn) {
    const auto stored = settings::get(settings_conn, settings::SETUP_COMPLETED_AT_KEY);
    if (!stored) return std::nullopt;
    return parse_decimal(text::trim(*stored));
}

Result<void> record_completion(db::Connection& settings_conn, std::int64_t now_ms) {
    auto written = settings::set(settings_conn, settings::SETUP_COMPLETED_AT_KEY,
                                 std::to_string(now_ms), now_ms);
    if (!written) return fail(written.error().display());
    return {};
}

Result<SetupState> setup_state(const ipc::DbPath& db) {
    auto conn = TRY(settings::open(db.path));
    return state_on(conn, db.path);
}

Result<SetupState> setup_complete(const ipc::DbPath& db) {
    auto conn = TRY(settings::open(db.path));
    TRY(record_completion(conn, util::now_ms()));
    return state_on(conn, db.path);
}

}  // namespace kyv::setup::commands
