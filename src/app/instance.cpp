#include "app/instance.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/run.hpp"
#include "boot/startup_log.hpp"
#include "db/db.hpp"
#include "db/recover_swap.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "shell/gateway.hpp"
#include "util/os_error.hpp"
#include "util/product.hpp"

namespace kyv::app {
namespace {

void warn(std::string_view text) {
    platform::log(platform::LogLevel::Warn, text);
}

// "Kyv is already running in {folder} ({url})".
std::string already_running_text(const std::filesystem::path& folder) {
    const auto running = shell::read_gateway_file(folder);
    if (!running) return fmt::format("Kyv is already running in {}", platform::path_text(folder));
    return fmt::format("Kyv is already running in {} ({}/)", platform::path_text(folder),
                       running->origin());
}

// The data folder itself cannot be made.
std::string cannot_claim_text(const std::filesystem::path& folder, std::string_view why) {
    return fmt::format(
        "Kyv cannot start: {}. Kyv keeps its database and settings in {}; make sure this user "
        "can create and write that folder, then start Kyv again.",
        why, folder.string());
}

// The lock cannot be taken: without it a second Kyv could run on the same
// database, so the start stops here.
std::string cannot_lock_text(const std::filesystem::path& file, std::string_view why) {
    return fmt::format(
        "Kyv cannot start: {}. Kyv locks that file so that only one Kyv uses this data folder. "
        "Make sure {} is a file this user may write (remove whatever else is in its place, "
        "such as a folder or a file left by another user) and that its folder is writable, then "
        "start Kyv again.",
        why, file.string());
}

}  // namespace

void claim_data_folder() {
    const auto folder = platform::app_data_dir(util::kBundleIdentifier);
    if (!folder) return;
    if (auto made = platform::create_folders(*folder); !made) {
        platform::log(platform::LogLevel::Error, cannot_claim_text(*folder, made.error()));
        exit_process(kCannotClaimExitCode);
    }
    if (::chmod(folder->c_str(), 0700) != 0)
        warn(fmt::format("could not make {} private: {}", folder->string(),
                         util::os_error_text(errno)));
    const auto lock_file = *folder / kInstanceLockFileName;
    auto lock = platform::FileLock::try_take(lock_file);
    if (!lock) {
        platform::log(platform::LogLevel::Error, cannot_lock_text(lock_file, lock.error()));
        exit_process(kCannotClaimExitCode);
    }
    if (!*lock) {
        platform::log(platform::LogLevel::Error, already_running_text(*folder));
        exit_process(kAlreadyRunningExitCode);
    }
    // Held until the process ends; never released by hand.
    static std::optional<platform::FileLock> held;
    held = std::move(*lock);
    // A `kyv recover` killed while it swapped the database's files is settled
    // before anything opens the database (and before its temp files go).
    const auto settled = db::recover::settle_swap(*folder / db::kDbFileName);
    if (!settled) {
        platform::log(platform::LogLevel::Error,
                      fmt::format("Kyv cannot start: {}. Put the database's files in order by "
                                  "hand, then start Kyv again.",
                                  settled.error()));
        exit_process(kCannotClaimExitCode);
    }
    if (*settled) platform::log(platform::LogLevel::Warn, **settled);
    // Under the lock no other Kyv writes here: a temp file left in the folder
    // is one an earlier run was killed before it could rename.
    const auto removed = platform::remove_stale_temporaries(*folder);
    if (!removed.empty())
        platform::log(platform::LogLevel::Info,
                      fmt::format("removed {} temporary file(s) an earlier run left in {}: {}",
                                  removed.size(), folder->string(), fmt::join(removed, ", ")));
}

std::string unwritable_folder_text(const std::filesystem::path& folder, std::string_view cause) {
    if (platform::disk_nearly_full(folder))
        return fmt::format(
            "Kyv cannot start: the disk that holds its data folder {} is full, so Kyv cannot "
            "write there ({}). Free some space on that disk, then start Kyv again.",
            platform::path_text(folder), cause);
    return fmt::format(
        "Kyv cannot start: it cannot write in its data folder {} ({}). Make sure this user may "
        "write that folder and the files in it, and that its disk has room, then start Kyv "
        "again.",
        platform::path_text(folder), cause);
}

void stop_on_unwritable_folder(const std::filesystem::path& folder, std::string_view cause) {
    const std::string text = unwritable_folder_text(folder, cause);
    boot::log_line(text);
    platform::log(platform::LogLevel::Error, text);
    exit_process(kCannotWriteExitCode);
}

}  // namespace kyv::app
