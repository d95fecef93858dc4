// Application updates: the channel followed (stable or beta), automatic
// checks with a six-hour cooldown, one check against the update service, the
// verdict on an offered version, the install behind a gate that waits while
// the assistant answers or a model job runs, and the restart.
//
// State: the three settings "update.channel", "update.auto_check" and
// "update.last_checked_ms" are all there is; nothing is kept in memory. Every
// command opens its own short-lived connections, so checks and installs may
// run side by side (the last stamp written wins).
//
// Every updater failure of a check becomes the outcome "failed" with a
// sentence (classify_error), never a command error. An install fails closed:
// a gate that cannot read its state installs nothing (outcome "failed"), and
// only bytes whose signature verifies are installed (update/updater.hpp).
//
// Commands: update_state, update_set_channel, update_set_auto_check,
// update_check (asynchronous), update_install (asynchronous), update_restart.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::models::jobs {
class JobRegistry;
}

namespace kyv::update {
struct PublishedAt;
}

namespace kyv::update::commands {

// The running version, fixed at build time.
inline constexpr std::string_view kCurrentVersion = KYV_VERSION;
// Between automatic checks.
inline constexpr std::int64_t kCooldownMs = 21'600'000;

inline constexpr std::string_view kNoUsableEndpoint = "no usable update endpoint for this channel";
inline constexpr std::string_view kBetaWarning =
    "Beta builds are released earlier and are tested less. You can move back to Stable at any "
    "time.";
inline constexpr std::string_view kStableWarning =
    "You will stay on your current version until Stable passes it. Kyv never installs an older "
    "build over a newer one.";
inline constexpr std::string_view kAnsweringWait =
    "Kyv is in the middle of answering. The update will install once it finishes.";
inline constexpr std::string_view kDownloadingWait =
    "A download is still running. Restarting Kyv now would lose it.";
// The install gate could not read its state; the reason follows in parentheses.
inline constexpr std::string_view kGateUnknown =
    "Kyv could not check whether it is busy, so it did not install the update.";

// ---- Channels and settings ----

enum class UpdateChannel { Stable, Beta };
inline constexpr std::array<UpdateChannel, 2> kChannels = {UpdateChannel::Stable,
                                                           UpdateChannel::Beta};

// "stable", "beta".
std::string_view channel_word(UpdateChannel channel);
std::vector<std::string_view> channel_names(std::span<const UpdateChannel> channels = kChannels);
// Trimmed, ASCII letters lower-cased, then "stable" or "beta"; none otherwise.
std::optional<UpdateChannel> parse_channel(std::string_view text);
// The channels' words, as a text argument's fixed words.
const command::ArgShape& channel_words();

// A connection on the database with app_settings ensured; none on any failure.
std::optional<db::Connection> open_settings(const std::filesystem::path& db_path);
// Off exactly when the stored text, trimmed, is "false"; on without a connection.
bool read_auto_check(db::Connection* conn);
// The stored time of the last check, a signed decimal; none when absent or unreadable.
std::optional<std::int64_t> read_last_checked(db::Connection* conn);
// The stored channel; Stable when absent, unreadable or without a connection.
UpdateChannel read_channel(db::Connection* conn);

// ---- The cooldown ----

struct CheckDecision {
    enum class Kind { Disabled, FirstEver, ClockWentBackwards, TooSoon, CooldownElapsed };
    Kind kind = Kind::FirstEver;
    std::int64_t last = 0;         // ClockWentBackwards
    std::int64_t now = 0;          // ClockWentBackwards
    std::int64_t since_ms = 0;     // TooSoon, CooldownElapsed
    std::int64_t retry_in_ms = 0;  // TooSoon
};
// {"decision": ..., fields of the shape}.
void to_json(nlohmann::ordered_json& out, const CheckDecision& decision);

CheckDecision check_decision(bool auto_check, std::optional<std::int64_t> last, std::int64_t now);

// ---- Versions ----

// 1 to 4 dot-separated parts of ASCII digits, each within 64 bits, after
// trimming; none otherwise ("v1", "1.0-rc1", "1..2", five parts).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

enum class VersionOrder { Less, Equal, Greater, Unreadable };
// `a` against `b`, the shorter padded with zeros: 0.9 equals 0.9.0.
VersionOrder compare_versions(std::string_view a, std::string_view b);

struct VersionVerdict {
    enum class Kind { Newer, Same, Downgrade, Unreadable };
    Kind kind = Kind::Unreadable;
    std::string current;
    std::string offered;
};
// {"verdict": ..., "current", and "offered" but for "same"}.
void to_json(nlohmann::ordered_json& out, const VersionVerdict& verdict);

VersionVerdict version_verdict(std::string_view current, std::string_view offered);

// The operator sentence for an updater error, then the error itself in
// parentheses.
std::string classify_error(std::string_view error);

// Each origin followed by "/kyv/beta/latest.json", in order.
std::vector<std::string> beta_endpoints(std::span<const std::string> origins);
// The texts that parse as URLs, in order; the others are dropped.
std::vector<std::string> parse_endpoints(std::span<const std::string> texts);

// "2025-06-01 9:30:00.0 +00:00:00".
std::string published_at_text(const PublishedAt& at);

// ---- Outcomes ----

struct ChannelOutcome {
    enum class Kind { Unchanged, Changed, Unknown };
    Kind kind = Kind::Unknown;
    UpdateChannel channel = UpdateChannel::Stable;  // Unchanged; the `from` of Changed
    UpdateChannel to = UpdateChannel::Stable;       // Changed
    std::string requested;                          // Unknown: the argument as sent
};
void to_json(nlohmann::ordered_json& out, const ChannelOutcome& outcome);

ChannelOutcome channel_outcome(UpdateChannel current, std::string_view requested);

struct UpdateState {
    std::string current_version;
    UpdateChannel channel = UpdateChannel::Stable;
    std::optional<std::int64_t> last_checked_ms;
    bool auto_check = true;
    bool settings_readable = false;
    CheckDecision check_decision;
};
void to_json(nlohmann::ordered_json& out, const UpdateState& state);

struct UpdateCheckOutcome {
    enum class Status { UpToDate, Skipped, Refused, Failed, Available };
    Status status = Status::Failed;
    CheckDecision decision;                   // Skipped
    VersionVerdict verdict;                   // Refused
    std::string because;                      // Refused, Failed
    std::string version;                      // Available: as offered
    std::string notes;                        // Available
    std::optional<std::string> published_at;  // Available
};
void to_json(nlohmann::ordered_json& out, const UpdateCheckOutcome& outcome);

struct InstallOutcome {
    enum class Kind { Installed, Waiting, UpToDate, Failed };
    Kind kind = Kind::Failed;
    std::string version;  // Installed
    std::string because;  // Waiting (the moment's), Failed
};
void to_json(nlohmann::ordered_json& out, const InstallOutcome& outcome);

// ---- The install gate ----

struct BusyState {
    bool answering = false;    // the model lease is held at `now`
    bool downloading = false;  // a model job is running
};

// Reads the model lease on `conn` (a database without the lease table holds
// no lease) and the job registry once. Fails when either cannot be read.
Result<BusyState> probe_busy(db::Connection& conn, std::int64_t now,
                             const models::jobs::JobRegistry& jobs);

// The sentence that defers the install, or none; `operator_asked` changes nothing.
std::optional<std::string_view> install_wait_reason(BusyState busy, bool operator_asked);

// ---- Commands ----

UpdateState update_state(const command::DbPath& db);
Result<ChannelOutcome> update_set_channel(const command::DbPath& db, std::string channel);
Result<bool> update_set_auto_check(const command::DbPath& db, bool enabled);
UpdateCheckOutcome update_check(shell::AppHandle app, const command::DbPath& db, bool force);
Result<InstallOutcome> update_install(shell::AppHandle app, const command::DbPath& db,
                                      bool operator_asked);
// Answers that Kyv restarts and, once the answer is out (after_reply), has
// the application stop as it does on exit, then start the installed program
// in its place (AppHandle::restart). First
// the program proves that it is a Kyv that starts: run with --version, it
// prints a version alone on one line and exits 0 within kProgramProofTime.
// A program that cannot be run (a folder, a text file, a cut one), does not
// answer so, or could not be held open with Kyv's own program beside it to
// fall back on, is refused with the reason, with nothing stopped; so is a
// restart while another is under way (kAlreadyRestarting). What was proven
// is what starts (the file held open, whatever its path names by then);
// should it not start after all, Kyv starts again as it was
// (shell/restart.hpp).
Result<std::string> update_restart(shell::AppHandle app);
inline constexpr std::chrono::seconds kProgramProofTime{5};
inline constexpr std::string_view kAlreadyRestarting =
    "Kyv is already restarting. Nothing more was started.";

}  // namespace kyv::update::commands
