/*
 * Prepares the data folder and takes its instance lock, in that order because the lock file lies
 * inside the folder. Trouble with creating, tightening or locking the folder is only logged as a
 * warning, and the start goes on without the lock. Only a lock held by someone else ends the
 * process.
 */
#include "lib/instance.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/run.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "shell/gateway.hpp"
#include "util/os_error.hpp"
#include "util/product.hpp"

namespace kyv::lib {
namespace {

void warn(std::string_view text) {
    platform::log(platform::LogLevel::Warn, text);
}

// "Kyv is already running in {folder} ({url})".
std::string already_running_text(const std::filesystem::path& folder) {
    const auto running = shell::read_gateway_file(folder);
    if (!running) return fmt::format("Kyv is already running in {}", folder.string());
    return fmt::format("Kyv is already running in {} ({}/)", folder.string(), running->origin());
}

}  // namespace

void claim_data_folder() {
    const auto folder = platform::app_data_dir(util::BUNDLE_IDENTIFIER);
    if (!folder) return;
    if (auto made = platform::create_folders(*folder); !made) return warn(made.error());
    if (::chmod(folder->c_str(), 0700) != 0)
        warn(fmt::format("could not make {} private: {}", folder->string(),
                         util::os_error_text(errno)));
    auto lock = platform::FileLock::try_take(*folder / INSTANCE_LOCK_FILE_NAME);
    if (!lock) return warn(lock.error());
    // The outer result tells whether the attempt worked; an empty inner value means another
    // process holds the lock.
    if (!*lock) {
        platform::log(platform::LogLevel::Error, already_running_text(*folder));
        exit_process(kAlreadyRunningExitCode);
    }
    // Held until the process ends; never released by hand.
    static std::optional<platform::FileLock> held;
    // A local lock would be released on return, so it moves into a static.
    held = std::move(*lock);
}

}  // namespace kyv::lib
