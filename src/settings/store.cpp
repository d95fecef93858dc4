/*
 * Reads, writes and deletes rows of app_settings by key, with checks in front of the writes. set
 * and clear first ask is_known_key, which searches the same array that known_keys and key_words
 * hand out, so one list governs them all. Database failures of a write leave through as_written as
 * a SettingError, while get folds them into an empty result.
 */
#include "settings/store.hpp"

#include <algorithm>
#include <array>

#include "command/arg_shape.hpp"
#include "settings/endpoint.hpp"
#include "text/text.hpp"

namespace kyv::settings {
namespace {

// The size is written out: an eleventh name does not compile until it is raised, but raising it
// without adding a name leaves an empty view in the array, and "" would then count as a known key.
constexpr std::array<std::string_view, 10> kKnownKeys = {
    kEndpointKey,         kReasoningModelKey,  kVisionModelKey,     kCognitionModeKey,
    kSetupCompletedAtKey, kUpdateChannelKey,   kUpdateAutoCheckKey, kUpdateLastCheckedKey,
    kHotkeyBindingsKey,   kOverlayPositionKey,
};

constexpr std::string_view kSelectValue = "SELECT value FROM app_settings WHERE key = ?1";

// `excluded` is the row the insert tried to add, so a repeated key overwrites the value and time
// of its existing row.
constexpr std::string_view kUpsert =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";

constexpr std::string_view kDeleteRow = "DELETE FROM app_settings WHERE key = ?1";

// Drops the success value and keeps only success or the database's text, so a delete that matched
// no row still counts as done.
template <class T>
Written as_written(const Result<T>& outcome) {
    if (!outcome) return std::unexpected(SettingError::database(outcome.error()));
    return {};
}

}  // namespace

std::span<const std::string_view> known_keys() {
    return kKnownKeys;
}

const command::ArgShape& key_words() {
    static const command::ArgShape shape = command::word_shape("SettingKey", kKnownKeys);
    return shape;
}

bool is_known_key(std::string_view key) {
    return std::ranges::find(kKnownKeys, key) != kKnownKeys.end();
}

Result<db::Connection> open(const std::filesystem::path& db_path) {
    return db::Connection::open(db_path);
}

std::optional<std::string> get(db::Connection& conn, std::string_view key) {
    auto value = conn.query_optional(kSelectValue, {key},
                                     [](const db::Row& row) { return row.checked_text(0); });
    // The order matters: the first test covers a failed query, the second a missing row, and
    // `**value` may be read only after both.
    if (!value || !*value || text::is_blank(**value)) return std::nullopt;
    return std::move(**value);
}

Written set(db::Connection& conn, std::string_view key, std::string_view value,
            std::int64_t now_ms) {
    if (!is_known_key(key)) return std::unexpected(SettingError::unknown_key(std::string(key)));
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::unexpected(SettingError::empty());
    if (key == kEndpointKey) {
        // The rule does not trim, so it gets the trimmed text, which is also what is stored below.
        const auto target = check_loopback_endpoint(trimmed);
        if (!target) return std::unexpected(SettingError::not_loopback());
        if (const auto storable = target->storable(); !storable)
            return std::unexpected(SettingError::not_loopback(storable.error()));
    }
    return as_written(conn.execute(kUpsert, {key, trimmed, now_ms}));
}

Written clear(db::Connection& conn, std::string_view key) {
    if (!is_known_key(key)) return std::unexpected(SettingError::unknown_key(std::string(key)));
    return as_written(conn.execute(kDeleteRow, {key}));
}

}  // namespace kyv::settings
