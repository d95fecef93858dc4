// The record of a clean stop and its comparison at the next start, and the
// standing of a journal beside the file (see own_file.hpp). The database
// file is looked at by stat(2), or read through SQLite: a descriptor of this
// process closed on a file its connections use would drop their locks
// (database_file.hpp).
#include "db/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/database_file.hpp"
#include "db/file_format.hpp"
#include "db/journal_mark.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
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

std::string record_line(const FileMark& mark) {
    return fmt::format("kyv clean stop 1 inode={} size={} mtime={}.{:09} ctime={}.{:09}\n",
                       mark.inode, mark.size, mark.mtime_s, mark.mtime_ns, mark.ctime_s,
                       mark.ctime_ns);
}

std::optional<FileMark> parse_record(const std::string& line) {
    FileMark mark;
    std::uint64_t inode = 0;
    long long size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    int end = 0;
    if (std::sscanf(line.c_str(),
                    "kyv clean stop 1 inode=%" SCNu64 " size=%lld mtime=%lld.%9lld "
                    "ctime=%lld.%9lld\n%n",
                    &inode, &size, &mtime_s, &mtime_ns, &ctime_s, &ctime_ns, &end) != 6 ||
        static_cast<std::size_t>(end) != line.size())
        return std::nullopt;
    mark = {.inode = inode,
            .size = size,
            .mtime_s = mtime_s,
            .mtime_ns = mtime_ns,
            .ctime_s = ctime_s,
            .ctime_ns = ctime_ns};
    if (record_line(mark) != line) return std::nullopt;  // one spelling only
    return mark;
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
    if (::stat(db_path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
    if (mark_of(st) != mark || journal_holds_anything(db_path))
        return fail("the file changed while Kyv was stopping");
    return platform::write_file_atomically(clean_stop_record_path(db_path), record_line(mark));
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
    else if (recorded->inode != now.inode || !S_ISREG(st.st_mode))
        found.check_because = kReplacedSinceCleanStop;
    else if (*recorded != now)
        found.check_because = kChangedSinceCleanStop;
    else if (journal_holds_anything(db_path))
        found.check_because = kJournalSinceCleanStop;
    return found;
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

std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path) {
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    const auto file = DatabaseFileReader::open(db_path);
    if (!file || !file->read(0, header).value_or(false)) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), kDatabaseMagic.size()) !=
        kDatabaseMagic)
        return std::nullopt;
    return named_page_size(header.data());
}

namespace {

JournalStanding not_its_own(std::string why) {
    return {.kind = JournalStanding::Kind::NotItsOwn, .why = std::move(why)};
}

}  // namespace

JournalStanding standing_of_journal(const std::filesystem::path& db_path,
                                    const JournalContents& journal) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0)
        return {.kind = JournalStanding::Kind::Foreign,
                .why = "there is no database file beside it"};
    // A file of no database's header: opening it says so, and changes nothing.
    if (st.st_size == 0) return standing_by_marks(db_path, journal.marks);
    const auto page = file_page_size(db_path);
    if (!page) return {};
    if (*page != journal.id.page)
        return {.kind = JournalStanding::Kind::Foreign,
                .why = fmt::format("its pages are of {} bytes, and those of the database file of "
                                   "{}: it is another database's",
                                   journal.id.page, *page)};
    return standing_by_marks(db_path, journal.marks);
}

JournalStanding standing_by_marks(const std::filesystem::path& db_path,
                                  std::span<const JournalMark> marks) {
    using Kind = FileGeneration::Kind;
    // No mark: an earlier Kyv's journal, another program's, or one cut off
    // before its first mark.
    if (marks.empty()) return {.why = "the journal holds no mark of the file's generation"};
    const auto names = [&](std::int64_t generation) {
        return std::ranges::any_of(marks, [&](const JournalMark& mark) {
            return mark.generation == generation || mark.follows == generation;
        });
    };
    const FileGeneration held = file_generation(db_path);
    switch (held.kind) {
        case Kind::Held:
            if (names(held.generation)) return {.kind = JournalStanding::Kind::Paired};
            return not_its_own(
                "its transactions were written on a state of the database that the file does not "
                "hold: the file is an older or newer copy of the one they were written on (as "
                "when a backup is put in its place), or another database's");
        case Kind::NoTable:
            // A new file whose first transactions the journal holds.
            if (names(kNoGeneration)) return {.kind = JournalStanding::Kind::Paired};
            return not_its_own(
                "its transactions were written on a database file that held Kyv's mark of its "
                "state, and this file holds no table: it was written for another database, or "
                "another state of this one");
        case Kind::NoMark:
            // An earlier Kyv's file whose first mark the journal holds.
            if (names(unmarked_file_fingerprint(db_path)))
                return {.kind = JournalStanding::Kind::Paired};
            return not_its_own(
                "its transactions were written on another database file than this one, which "
                "holds tables but no mark: it was written for another database, or another state "
                "of this one");
        case Kind::Unreadable:
            // Begun on a new file, and cut short copying into it: the file
            // holds nothing the journal does not.
            if (names(kNoGeneration) && file_pages_all_in_journal(db_path).value_or(false))
                return {.kind = JournalStanding::Kind::Paired};
            break;
    }
    return {.why = "the database file does not read alone, nor its mark from its pages"};
}

}  // namespace kyv::db
