// The process-wide list of files whose writes the machine refuses (see
// write_faults.hpp).
#include "db/write_faults.hpp"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace kyv::db {
namespace {

// `g_any_write_fault` spares a committed write the lock while nothing is
// listed, which is always but while the machine refuses writes.
std::atomic<bool> g_any_write_fault{false};
std::mutex g_write_faults_mutex;
// The map is allocated on first use and never freed, so it stays valid for a thread that still
// notes a write while the process shuts down.
std::map<std::string, std::string>& listed_write_faults() {  // guarded by g_write_faults_mutex
    static auto* faults = new std::map<std::string, std::string>;
    return *faults;
}

}  // namespace

std::vector<WriteFault> write_faults() {
    std::vector<WriteFault> faults;
    if (!g_any_write_fault.load(std::memory_order_acquire)) return faults;
    std::lock_guard lock(g_write_faults_mutex);
    for (const auto& [path, reason] : listed_write_faults()) faults.push_back({path, reason});
    return faults;
}

std::optional<std::string> write_fault_of(const std::filesystem::path& path) {
    if (!g_any_write_fault.load(std::memory_order_acquire)) return std::nullopt;
    std::error_code ec;
    // The list is keyed by absolute path strings, so a relative path is completed before the
    // lookup; symbolic links are not resolved.
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    std::lock_guard lock(g_write_faults_mutex);
    const auto found = listed_write_faults().find(absolute.native());
    if (found == listed_write_faults().end()) return std::nullopt;
    return found->second;
}

bool is_refused_write(int extended_code) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR. The exceptions below compare the full code again.
    switch (extended_code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
            return true;
        case SQLITE_IOERR:
            // Reading a damaged or cut file is another matter.
            return extended_code != SQLITE_IOERR_READ && extended_code != SQLITE_IOERR_SHORT_READ &&
                   extended_code != SQLITE_IOERR_NOMEM;
        default:
            return false;
    }
}

void note_refused_write(const std::string& path, std::string reason) {
    std::lock_guard lock(g_write_faults_mutex);
    // True only when the path was not listed yet, so repeated refusals update the reason without
    // another log line.
    const bool first = listed_write_faults().insert_or_assign(path, reason).second;
    g_any_write_fault.store(true, std::memory_order_release);
    if (first)
        platform::log(platform::LogLevel::Warn,
                      fmt::format("writes to {} are refused: {}",
                                  platform::path_text(std::filesystem::path(path)), reason));
}

void note_write_committed(const std::string& path) {
    if (!g_any_write_fault.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_write_faults_mutex);
    // Another file may be the listed one, or another thread may have dropped this path first; then
    // there is nothing to announce.
    if (listed_write_faults().erase(path) == 0) return;
    // The flag stays true while other files are listed. Storing it under the lock keeps it from
    // overwriting the true of a refusal noted at the same moment.
    g_any_write_fault.store(!listed_write_faults().empty(), std::memory_order_release);
    platform::log(platform::LogLevel::Info,
                  fmt::format("writes to {} succeed again",
                              platform::path_text(std::filesystem::path(path))));
}

}  // namespace kyv::db
