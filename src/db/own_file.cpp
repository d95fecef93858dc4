// The record of a clean stop and its comparison at the next start (see
// own_file.hpp). The database file is looked at by stat(2), or read through
// SQLite: a descriptor of this
// process closed on a file its connections use would drop their locks
// (database_file.hpp).
#include "db/own_file.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "platform/files.hpp"
#include "util/os_error.hpp"

namespace kyv::db {
namespace {

// The longest a tick of the kernel's coarse clock lasts (HZ 100), with room.
constexpr int kLongestTickMs = 50;

FileMark mark_of(const struct stat& st) {
    return {.inode = static_cast<std::uint64_t>(st.st_ino),
            .size = static_cast<std::int64_t>(st.st_size),
            .mtime_s = static_cast<std::int64_t>(st.st_mtim.tv_sec),
            .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            .ctime_s = static_cast<std::int64_t>(st.st_ctim.tv_sec),
            .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// A record as read: the file as the stop left it, and (from version 2) the
// generation it held.
struct CleanStopRecord {
    FileMark mark;
    std::optional<std::int64_t> generation;
};

std::string record_line(const CleanStopRecord& record) {
    const FileMark& mark = record.mark;
    const std::string line =
        fmt::format("kyv clean stop {} inode={} size={} mtime={}.{:09} ctime={}.{:09}",
                    record.generation ? 2 : 1, mark.inode, mark.size, mark.mtime_s,
                    mark.mtime_ns, mark.ctime_s, mark.ctime_ns);
    if (!record.generation) return line + "\n";
    return fmt::format("{} generation={}\n", line, *record.generation);
}

// A record of either version; an earlier build's (version 1) names no
// generation.
std::optional<CleanStopRecord> parse_record(const std::string& line) {
    std::uint64_t inode = 0;
    int version = 0, end = 0;
    long long size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0, generation = 0;
    const int read = std::sscanf(line.c_str(),
                                 "kyv clean stop %d inode=%" SCNu64 " size=%lld mtime=%lld.%9lld "
                                 "ctime=%lld.%9lld%n generation=%lld%n",
                                 &version, &inode, &size, &mtime_s, &mtime_ns, &ctime_s, &ctime_ns,
                                 &end, &generation, &end);
    if (read < 7 || (version == 1) != (read == 7)) return std::nullopt;
    CleanStopRecord record{.mark = {.inode = inode,
                                    .size = size,
                                    .mtime_s = mtime_s,
                                    .mtime_ns = mtime_ns,
                                    .ctime_s = ctime_s,
                                    .ctime_ns = ctime_ns}};
    if (version == 2) record.generation = generation;
    if (record_line(record) != line) return std::nullopt;  // one spelling only
    return record;
}

// record_clean_stop without the removal of the record when it fails.
Result<void> write_record(const std::filesystem::path& db_path, std::uint64_t checked) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
    const FileMark mark = mark_of(st);
    if (mark.inode != checked || !S_ISREG(st.st_mode))
        return fail(std::string(kReplacedSinceCleanStop));
    if (journal_holds_anything(db_path)) return fail("its journal is not empty");
    // The kernel stamps a change with its coarse clock, so a write in the
    // same tick as the last one would leave the times as they are: the
    // record waits for the next tick (a few milliseconds), after which any
    // write shows, and then finds the file still as it was.
    const auto tick_passed = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > mark.ctime_s ||
               (now.tv_sec == mark.ctime_s && now.tv_nsec > mark.ctime_ns);
    };
    for (int waited = 0; !tick_passed() && waited < kLongestTickMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!tick_passed()) return fail("the system clock stands before the file's last change");
    // The generation the file holds (none recorded without one: the next
    // start then does not vouch for it).
    const FileGeneration held = file_generation(db_path);
    if (::stat(db_path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
    if (mark_of(st) != mark || journal_holds_anything(db_path))
        return fail("the file changed while Kyv was stopping");
    return platform::write_file_atomically(
        clean_stop_record_path(db_path),
        record_line({.mark = mark,
                     .generation = held.kind == FileGeneration::Kind::Held
                                       ? held.generation
                                       : kNoGeneration}));
}

}  // namespace

std::optional<FileMark> file_mark(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return mark_of(st);
}

std::filesystem::path clean_stop_record_path(const std::filesystem::path& db_path) {
    return db_path.native() + std::string(kCleanStopSuffix);
}

std::optional<std::uint64_t> inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

StartFinding changes_since_clean_stop(const std::filesystem::path& db_path) {
    const auto record = platform::read_file_if_present(clean_stop_record_path(db_path));
    StartFinding found;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) {
        // A new file, made by this start: nothing of it to check.
        if (errno == ENOENT && !journal_holds_anything(db_path)) return found;
        found.check_because = kNoCleanStopRecord;
        return found;
    }
    const FileMark now = mark_of(st);
    found.inode = now.inode;
    if (!record) {
        found.check_because = kUnreadableCleanStopRecord;
        return found;
    }
    if (!*record) {
        found.check_because = kNoCleanStopRecord;
        return found;
    }
    const auto recorded = parse_record(**record);
    if (!recorded)
        found.check_because = kUnreadableCleanStopRecord;
    else if (recorded->mark.inode != now.inode || !S_ISREG(st.st_mode))
        found.check_because = kReplacedSinceCleanStop;
    else if (recorded->mark != now)
        found.check_because = kChangedSinceCleanStop;
    else if (journal_holds_anything(db_path))
        found.check_because = kJournalSinceCleanStop;
    else
        found.generation = recorded->generation;
    return found;
}

bool clean_stop_vouches(const std::filesystem::path& db_path, const StartFinding& found) {
    if (found.check_because || !found.generation || *found.generation == kNoGeneration)
        return false;
    const FileGeneration held = file_generation(db_path);
    return held.kind == FileGeneration::Kind::Held && held.generation == *found.generation;
}

void forget_clean_stop(const std::filesystem::path& db_path) {
    std::error_code ec;
    std::filesystem::remove(clean_stop_record_path(db_path), ec);
}

Result<void> record_clean_stop(const std::filesystem::path& db_path, std::uint64_t checked) {
    auto recorded = write_record(db_path, checked);
    if (!recorded) forget_clean_stop(db_path);
    return recorded;
}

}  // namespace kyv::db
