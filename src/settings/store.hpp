// The settings store: the operator's few persistent preferences, one row per
// key in the `app_settings` table of kyv.db.
//
// It guards what may be written: only the ten known keys (matched byte for
// byte), never a value that is empty after trimming, and never a
// "runtime.endpoint" that fails the loopback rule, or that carries user
// information or a ":" without a port a client can dial after its host
// (LoopbackTarget::storable): all are NotLoopback, the others with the
// endpoint reader's text (SettingError::not_loopback). Values are stored
// trimmed and otherwise opaque: their meaning belongs to the component that
// owns the key. Nothing is cached in memory; every reader reads the
// table when it needs the value, so a change takes effect at the next use.
//
// Operations that take a connection accept one opened by `open` (or opened the
// same way) and leave it open. The table is made at start; `get` only reads,
// and reports a failure as "no value".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "settings/setting_error.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::settings {

// The keys this build knows.
inline constexpr std::string_view kEndpointKey = "runtime.endpoint";
inline constexpr std::string_view kReasoningModelKey = "runtime.reasoning_model";
inline constexpr std::string_view kVisionModelKey = "runtime.vision_model";
inline constexpr std::string_view kCognitionModeKey = "runtime.cognition_mode";
inline constexpr std::string_view kSetupCompletedAtKey = "setup.completed_at";
inline constexpr std::string_view kUpdateChannelKey = "update.channel";
inline constexpr std::string_view kUpdateAutoCheckKey = "update.auto_check";
inline constexpr std::string_view kUpdateLastCheckedKey = "update.last_checked_ms";
inline constexpr std::string_view kHotkeyBindingsKey = "hotkeys.bindings";
inline constexpr std::string_view kOverlayPositionKey = "overlay.position";

// The ten known keys, in the order above.
std::span<const std::string_view> known_keys();
// The same, as a text argument's fixed words.
const command::ArgShape& key_words();
bool is_known_key(std::string_view key);

// Outcome of a write.
using Written = Result<void, SettingError>;

// Opens a connection on the database file by the house convention (the
// table is made at start). The error is the database's text.
Result<db::Connection> open(const std::filesystem::path& db_path);

// The stored value of `key` (any key, known or not), unchanged; nothing when
// there is no row, the value is blank or not text, or the read fails.
std::optional<std::string> get(db::Connection& conn, std::string_view key);

// Validates (key, then emptiness, then the loopback rule and the port for the
// endpoint), then upserts the trimmed value with `updated_at` = now_ms.
// Invalid input touches nothing.
Written set(db::Connection& conn, std::string_view key, std::string_view value,
            std::int64_t now_ms);

// Removes the row of a known key; a key without a row succeeds.
Written clear(db::Connection& conn, std::string_view key);

}  // namespace kyv::settings
