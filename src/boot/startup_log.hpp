// The start-up log, the start-up failure list and the panic record.
//
// "startup.log" is the record of a start that went wrong when nothing else can
// show it. It is opened first thing, before the shell exists, in the first
// log folder that can be created (APPDATA, XDG_DATA_HOME, HOME/.local/share,
// then a private folder in the temp folder; each joined with the bundle
// identifier). Each start rotates a log above 512 KiB to "startup.log.old"
// and appends an empty separator line and the banner. Every line opens,
// appends and closes the file (lines known together, such as a report's,
// share one opening and one write), so a line written just before a crash is
// on disk. The panic hook installed here leaves the stop record as the last two
// lines. Failures that must not stop the start are recorded in the
// process-wide list that `boot_health` reports.
//
// Threads: LOG_PATH is fixed once, on the main thread, before any other
// thread exists, and read lock-free afterwards. FAILURES has its own mutex.
// Appends from several threads are independent and may interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/panic.hpp"
#include "util/result.hpp"

namespace kyv::boot {

inline constexpr std::string_view kLogFileName = "startup.log";
inline constexpr std::string_view kOldLogFileName = "startup.log.old";
// A log larger than this is rotated at start; it may grow past it meanwhile.
inline constexpr std::uintmax_t kRotateAboveBytes = 524288;
inline constexpr std::uint64_t kTailDefaultLines = 50;
inline constexpr std::uint64_t kTailMaxLines = 500;

inline constexpr std::string_view kNoLogText = "no startup log on this machine";
inline constexpr std::string_view kStopRecordText =
    "Kyv stopped here. This file is the only record of it.";

// One start-up failure that did not stop the start.
struct StartupFailure {
    std::string kind;       // dotted, such as "db.migration"
    std::string summary;    // the sentence shown to the operator
    std::string technical;  // the display text of the underlying error
};
void to_json(nlohmann::ordered_json& j, const StartupFailure& failure);

// The reply of `boot_health`.
struct BootHealth {
    bool healthy = true;  // exactly when `failures` is empty
    std::vector<StartupFailure> failures;
    std::optional<std::string> log_path;  // display text; null without a log
};
void to_json(nlohmann::ordered_json& j, const BootHealth& health);

// The path of the start-up log: fixed at most once, never changed after.
class LogPath {
  public:
    // Fixes the path; false, changing nothing, when it is fixed already.
    bool set(const std::filesystem::path& path);
    // The path, or nullptr while the process has no log.
    const std::filesystem::path* get() const { return path_.load(std::memory_order_acquire); }

  private:
    std::atomic<const std::filesystem::path*> path_{nullptr};
};

// The process-wide list of recorded start-up failures, in recorded order.
class FailureList {
  public:
    void push(StartupFailure failure);
    std::vector<StartupFailure> copy() const;

  private:
    mutable std::mutex mutex_;
    std::vector<StartupFailure> failures_;  // guarded by mutex_
};

// Process-wide and never destroyed: threads that outlive main may still log.
extern LogPath& LOG_PATH;
extern FailureList& FAILURES;

// A place the log may live; `shared_temp` marks the one under the shared
// temp folder, which must be a private folder of ours.
struct LogFolderCandidate {
    std::filesystem::path folder;
    bool shared_temp = false;
};

// The log folder candidates, in order of preference: APPDATA, XDG_DATA_HOME,
// HOME/.local/share (each only when set to an absolute path), then the temp
// folder; each joined with the bundle identifier.
std::vector<LogFolderCandidate> log_folder_candidates(const platform::EnvReader& env);

// Creates the candidates in turn; the first that can be created (an existing
// folder counts) is the log folder. Nothing when none can.
std::optional<std::filesystem::path> create_log_folder(
    const std::vector<LogFolderCandidate>& candidates);

// Opens the start-up log: picks and creates the log folder, rotates the log,
// fixes LOG_PATH, writes the separator and the banner of `version`, and
// installs the panic hook. Returns the log path, or nothing when no folder
// could be created (then there is no log and no hook for the whole run).
std::optional<std::filesystem::path> init_startup_log(
    std::string_view version, const platform::EnvReader& env = platform::process_env);

// Moves a log larger than kRotateAboveBytes to "startup.log.old" beside it,
// replacing an older one. Every error leaves the log where it is.
void rotate_log(const std::filesystem::path& path);

// Appends "{time stamp} {text}\n" to the file at `path`, creating it when
// missing. Never fails: a line that cannot be written is lost. Ill-formed
// UTF-8 in `text` is written as U+FFFD so the log stays readable as text.
void append_log_line(const std::filesystem::path& path, std::string_view text);

// append_log_line for several lines at once, in order, with one opening of
// the file and one write: for lines that are all known before any of them is
// written. They are all on disk when it returns.
void append_log_lines(const std::filesystem::path& path, std::span<const std::string_view> texts);

// append_log_line to LOG_PATH when the process has a log; nothing otherwise.
void log_line(std::string_view text);
// append_log_lines to LOG_PATH when the process has a log; nothing otherwise.
void log_lines(std::span<const std::string_view> texts);

// Logs "[{kind}] {summary}: {technical}" (in the start-up log and, as a
// warning, in the runtime log) and appends the failure to FAILURES.
void record_failure(std::string_view kind, std::string_view summary, std::string_view technical);

// A copy of the failure list.
std::vector<StartupFailure> failures();

// The time stamp of every log line.
using util::format_timestamp;

// The text of a panic payload.
using util::panic_message;

// Command bodies.

// Answers once no start's check of its database holds its writes
// (db::hold_writes): the file is then known sound or its damage recorded.
// Healthy exactly when no failure was recorded, no database's writes are
// refused now and no other program holds a database's journal; the
// failures, then a kWritesRefusedKind entry for each database whose writes
// the machine refuses (db/write_faults.hpp) for as long as it does, and a
// kJournalHeldKind entry for each whose journal other programs' reads keep
// from being copied into the file (db/own_journal.hpp) while they do; the
// log path.
BootHealth boot_health();

// The kind and summary of a database whose writes are refused now.
inline constexpr std::string_view kWritesRefusedKind = "db.writes_refused";
std::string writes_refused_summary(const std::filesystem::path& db_path);

// The kind, summary and technical text of a database whose journal other
// programs' reads hold: `readers` names them ("sqlite3 (pid 1234)").
inline constexpr std::string_view kJournalHeldKind = "db.journal_held";
std::string journal_held_summary(const std::filesystem::path& db_path, std::string_view readers,
                                 std::int64_t since_ms, std::uintmax_t journal_bytes);
std::string journal_held_technical(std::int64_t since_ms, std::uintmax_t journal_bytes);

// The log path's display text (lossy UTF-8), or nothing without a log.
std::optional<std::string> boot_log_path();

// The last `lines` lines of the log (50 when absent, at most 500), oldest
// first. Fails with kNoLogText without a log, or with the read error's text.
Result<std::vector<std::string>> boot_log_tail(std::optional<std::uint64_t> lines);

// boot_log_tail of the log file at `path`.
Result<std::vector<std::string>> read_log_tail(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> lines);

}  // namespace kyv::boot
