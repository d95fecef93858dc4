/*
 * Keeps a plain-text record of each start and a list of the failures met on the way, and turns
 * both into the replies of the boot commands. init_startup_log comes first: it fixes LOG_PATH, and
 * until then log_line and log_lines drop what they are given. record_failure feeds the file, the
 * runtime log and FAILURES with the same event. boot_health reads a copy of that list and adds the
 * database conditions that hold at that moment, while boot_log_tail reads the file itself back.
 */
#include "boot/startup_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/own_journal.hpp"
#include "db/write_faults.hpp"
#include "platform/build_target.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/processes.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/product.hpp"

namespace kyv::boot {

LogPath& LOG_PATH = *new LogPath;
FailureList& FAILURES = *new FailureList;

namespace {

// Chains the stop record in front of the hook installed so far.
void install_panic_hook() {
    // The capture is evaluated before set_panic_hook runs, so `previous` is the earlier hook.
    // Looking it up inside the lambda would find this hook and call it without end.
    util::set_panic_hook([previous = util::current_panic_hook()](const util::PanicInfo& info) {
        log_line(fmt::format("PANIC in thread '{}' at {}: {}", info.thread_name, info.location,
                             info.message));
        // Both records are written before the earlier hook runs, so they are kept even if that
        // hook does not return.
        log_line(kStopRecordText);
        if (previous) previous(info);
    });
}

// Lines split at LF; a CR right before the LF is not part of the line, and a
// final LF does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view content) {
    // The views point into `content`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b":
    // an empty line in the middle counts.
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        // Without an LF after it, a CR at the very end of the text stays part of the last line.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    }
    return lines;
}

}  // namespace

// The JSON library finds this overload by the argument's type. ordered_json keeps the keys in the
// order they are assigned here.
void to_json(nlohmann::ordered_json& j, const StartupFailure& failure) {
    j = nlohmann::ordered_json::object();
    j["kind"] = failure.kind;
    j["summary"] = failure.summary;
    j["technical"] = failure.technical;
}

void to_json(nlohmann::ordered_json& j, const BootHealth& health) {
    j = nlohmann::ordered_json::object();
    j["healthy"] = health.healthy;
    // Set to an array first, so that a healthy reply carries [] and not null.
    j["failures"] = nlohmann::ordered_json::array();
    for (const StartupFailure& failure : health.failures) j["failures"].push_back(failure);
    // The key is present without a log too, with the value null.
    j["logPath"] = health.log_path ? nlohmann::ordered_json(*health.log_path) : nullptr;
}

bool LogPath::set(const std::filesystem::path& path) {
    // The published path is never freed or changed, so a pointer from get() stays good for the
    // rest of the process.
    auto* fresh = new std::filesystem::path(path);
    const std::filesystem::path* expected = nullptr;
    // Succeeds only while the pointer is still null, so of several callers one wins and the others
    // delete their own copy. The release half of the ordering makes the finished path visible to
    // the acquire load in get().
    if (path_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
}

void FailureList::push(StartupFailure failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
}

// The result is copied before the lock is released, so callers can walk it while other threads
// push.
std::vector<StartupFailure> FailureList::copy() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::vector<LogFolderCandidate> log_folder_candidates(const platform::EnvReader& env) {
    const std::filesystem::path bundle(util::kBundleIdentifier);
    std::vector<LogFolderCandidate> candidates;
    if (auto appdata = platform::absolute_folder_var(env, "APPDATA"))
        candidates.push_back({*appdata / bundle});
    if (auto data_home = platform::absolute_folder_var(env, "XDG_DATA_HOME"))
        candidates.push_back({*data_home / bundle});
    if (auto home = platform::absolute_folder_var(env, "HOME"))
        candidates.push_back({*home / ".local" / "share" / bundle});
    // Added unconditionally, so the list is never empty even when none of the variables is usable.
    candidates.push_back({platform::temp_folder(env) / bundle, /*shared_temp=*/true});
    return candidates;
}

std::optional<std::filesystem::path> create_log_folder(
    const std::vector<LogFolderCandidate>& candidates) {
    for (const LogFolderCandidate& candidate : candidates) {
        // In the shared temp folder another user could own a folder of this name, so mere
        // existence is not enough there. A candidate's error is dropped and the next one is tried.
        const Result<void> created = candidate.shared_temp
                                         ? platform::ensure_private_folder(candidate.folder)
                                         : platform::create_folders(candidate.folder);
        if (created) return candidate.folder;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> init_startup_log(std::string_view version,
                                                      const platform::EnvReader& env) {
    const std::optional<std::filesystem::path> folder =
        create_log_folder(log_folder_candidates(env));
    if (!folder) return std::nullopt;
    const std::filesystem::path path = *folder / kLogFileName;
    // Rotation comes before the banner, so that the banner of this start opens the new file
    // instead of ending the old one.
    rotate_log(path);
    // A later call still writes its banner to the path it found, but log_line stays with the path
    // fixed first.
    const bool first = LOG_PATH.set(path);
    const std::string banner = fmt::format("── Kyv {} starting ── {} {} ──", version,
                                           platform::kOsName, platform::kArchName);
    // The empty text still gets a time stamp, so the separator is a line with a stamp and nothing
    // after it.
    append_log_lines(path, std::array<std::string_view, 2>{"", banner});
    // One hook per process, however often this runs.
    if (first) install_panic_hook();
    return path;
}

void rotate_log(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // A missing file gives an error here and there is nothing to rotate. A log of exactly 524288
    // bytes stays; one byte more moves it.
    if (error || size <= kRotateAboveBytes) return;
    // The overload with an error code does not throw on a failed rename; the log then simply goes
    // on growing.
    std::filesystem::rename(path, path.parent_path() / kOldLogFileName, error);
}

void append_log_line(const std::filesystem::path& path, std::string_view text) {
    append_log_lines(path, std::span<const std::string_view>(&text, 1));
}

void append_log_lines(const std::filesystem::path& path, std::span<const std::string_view> texts) {
    // Returns before the open, so an empty batch does not create the file.
    if (texts.empty()) return;
    // O_APPEND places each write at the current end of the file, so writers with their own
    // descriptors do not overwrite each other. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Taken once, so all lines of a batch carry the same stamp.
    const std::string stamp = format_timestamp(util::now_ms());
    std::string lines;
    for (const std::string_view text : texts)
        lines += fmt::format("{} {}\n", stamp, text::from_utf8_lossy(text));
    std::string_view rest = lines;
    // A write may take only part of the text: if 60 of 100 bytes go out, the next round writes the
    // other 40. An interrupted call is repeated; any other error, or a write of nothing, gives up
    // the rest.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void log_line(std::string_view text) {
    if (const std::filesystem::path* path = LOG_PATH.get()) append_log_line(*path, text);
}

void log_lines(std::span<const std::string_view> texts) {
    if (const std::filesystem::path* path = LOG_PATH.get()) append_log_lines(*path, texts);
}

// The file comes first, so the failure is on record before anything else is done with it. Equal
// failures are not merged: each call adds an entry.
void record_failure(std::string_view kind, std::string_view summary, std::string_view technical) {
    const std::string line = fmt::format("[{}] {}: {}", kind, summary, technical);
    log_line(line);
    platform::log(platform::LogLevel::Warn, line);
    FAILURES.push({std::string(kind), std::string(summary), std::string(technical)});
}

std::vector<StartupFailure> failures() {
    return FAILURES.copy();
}

// A path is raw bytes and need not be UTF-8, while this text ends up in a JSON reply, hence the
// lossy conversion.
std::string writes_refused_summary(const std::filesystem::path& db_path) {
    return fmt::format(
        "Kyv cannot save anything now: the system refuses its writes to its database {}, so "
        "what it is told or does meanwhile is not kept. Free some space on that disk, or make "
        "the folder and the file writable again; this goes away once a write succeeds",
        text::from_utf8_lossy(db_path.native()));
}

// "1.5 MB"
std::string megabytes(std::uintmax_t bytes) {
    // Counts a megabyte as 1,000,000 bytes: 1,572,864 gives "1.6 MB", and 40,000 gives "0.0 MB".
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

std::string journal_held_summary(const std::filesystem::path& db_path, std::string_view readers,
                                 std::int64_t since_ms, std::uintmax_t journal_bytes) {
    return fmt::format(
        "Another program ({}) has held a read of Kyv's database {} open since {}, so Kyv cannot "
        "copy its journal into the file: the journal has grown to {}. Nothing is lost; once that "
        "program ends its read (or is closed), Kyv copies the journal in and this goes away",
        readers, text::from_utf8_lossy(db_path.native()), format_timestamp(since_ms),
        megabytes(journal_bytes));
}

// Gives the exact byte count, where the summary has it rounded to megabytes.
std::string journal_held_technical(std::int64_t since_ms, std::uintmax_t journal_bytes) {
    return fmt::format(
        "every checkpoint since {} stopped short of the journal's end; the journal holds {} bytes",
        format_timestamp(since_ms), journal_bytes);
}

namespace {

// "sqlite3 (pid 1234), backup (pid 99)": the programs, as /proc names them.
std::string reader_names(const std::vector<pid_t>& pids) {
    std::string names;
    for (const pid_t pid : pids) {
        if (!names.empty()) names += ", ";
        // A process can end between the search for holders and this read; its pid is still listed,
        // with a phrase in place of the name.
        const auto process = platform::read_process(pid);
        names += fmt::format("{} (pid {})", process ? text::from_utf8_lossy(process->comm)
                                                    : std::string("a program that has ended"),
                             pid);
    }
    return names;
}

}  // namespace

BootHealth boot_health() {
    // A start's check of its database says first whether the file is sound.
    db::wait_for_held_writes();
    // A private copy: the entries added below never reach FAILURES, so they are gone from the next
    // reply once their condition has ended.
    std::vector<StartupFailure> list = failures();
    // What lasts only while it is so: each database whose writes are refused,
    // and each whose journal other programs' reads hold.
    for (db::WriteFault& fault : db::write_faults())
        list.push_back({std::string(kWritesRefusedKind), writes_refused_summary(fault.path),
                        std::move(fault.reason)});
    for (const db::HeldJournal& held : db::held_journals())
        list.push_back({std::string(kJournalHeldKind),
                        journal_held_summary(held.db_path, reader_names(held.holders),
                                             held.since_ms, held.journal_bytes),
                        journal_held_technical(held.since_ms, held.journal_bytes)});
    // Taken before the list is moved into the reply.
    const bool healthy = list.empty();
    return {healthy, std::move(list), boot_log_path()};
}

std::optional<std::string> boot_log_path() {
    const std::filesystem::path* path = LOG_PATH.get();
    if (path == nullptr) return std::nullopt;
    return text::from_utf8_lossy(path->native());
}

Result<std::vector<std::string>> boot_log_tail(std::optional<std::uint64_t> lines) {
    const std::filesystem::path* path = LOG_PATH.get();
    if (path == nullptr) return fail(std::string(kNoLogText));
    return read_log_tail(*path, lines);
}

Result<std::vector<std::string>> read_log_tail(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> lines) {
    // Reads the whole file, however few lines are wanted.
    const std::string content = TRY(platform::read_file(path));
    // Checked over the whole file, so one ill-formed byte fails the call even when it lies before
    // the lines asked for.
    if (!text::is_valid_utf8(content)) return fail("the startup log is not valid UTF-8 text");
    const std::vector<std::string_view> all = split_lines(content);
    // The cap applies to a given number only: 9999 becomes 500, absent becomes 50, and 0 stays 0
    // and yields an empty list.
    const std::uint64_t wanted = lines ? std::min(*lines, kTailMaxLines) : kTailDefaultLines;
    // Limited to the lines there are, so the start below cannot fall before the first one: 50
    // wanted of 20 gives 20.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, all.size()));
    // Copies the lines into strings, since the views end with `content`.
    return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
}

}  // namespace kyv::boot
