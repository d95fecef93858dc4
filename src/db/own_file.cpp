// The record of a clean stop and its comparison at the next start (see
// clean_stop.hpp). Only stat(2) touches the database file here: a
// descriptor of this process closed on a file its connections use would drop
// their locks (database_file.hpp).
#include "db/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/file_format.hpp"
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

namespace {

constexpr std::string_view kOwnRecordHead = "kyv own journal 2";

// FNV-1a of `text`, 64 bits: a torn or altered line does not match it.
std::uint64_t checksum_of(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// A field's value: "-" for none. False when it is not one.
bool parse_file_field(const std::string& value, std::optional<FileTimes>& times) {
    if (value == "-") return true;
    long long size = 0, s = 0, ns = 0;
    int end = 0;
    if (std::sscanf(value.c_str(), "%lld:%lld.%9lld%n", &size, &s, &ns, &end) != 3 ||
        static_cast<std::size_t>(end) != value.size())
        return false;
    times = FileTimes{.size = size, .mtime_s = s, .mtime_ns = ns};
    return true;
}

bool parse_journal_field(const std::string& value, std::optional<JournalId>& journal) {
    if (value == "-") return true;
    JournalId id;
    int end = 0;
    if (std::sscanf(value.c_str(), "%" SCNu32 ":%8" SCNx32 ":%8" SCNx32 "%n", &id.page, &id.salt1,
                    &id.salt2, &end) != 3 ||
        static_cast<std::size_t>(end) != value.size())
        return false;
    journal = id;
    return true;
}

// The page size the header of the file at `db_path` names, when it is a
// database's.
std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path) {
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    const platform::UniqueFd fd(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd ||
        ::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), kDatabaseMagic.size()) !=
        kDatabaseMagic)
        return std::nullopt;
    return named_page_size(header.data());
}

FileTimes times_of(const struct stat& st) {
    return {.size = static_cast<std::int64_t>(st.st_size),
            .mtime_s = static_cast<std::int64_t>(st.st_mtim.tv_sec),
            .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

JournalStanding not_its_own(std::string why) {
    return {.kind = JournalStanding::Kind::NotItsOwn, .why = std::move(why)};
}

}  // namespace

std::filesystem::path own_journal_record_path(const std::filesystem::path& db_path) {
    return db_path.native() + std::string(kOwnJournalSuffix);
}

std::string own_record_text(const OwnRecord& record) {
    const std::string file =
        record.file ? fmt::format("{}:{}.{:09}", record.file->size, record.file->mtime_s,
                                  record.file->mtime_ns)
                    : std::string("-");
    const std::string journal =
        record.journal ? fmt::format("{}:{:08x}:{:08x}", record.journal->page,
                                     record.journal->salt1, record.journal->salt2)
                       : std::string("-");
    std::string line = fmt::format("{} file={} journal={}", kOwnRecordHead, file, journal);
    line += fmt::format(" sum={:016x}", checksum_of(line));
    line.resize(kOwnRecordBytes - 1, ' ');
    line += '\n';
    return line;
}

std::optional<OwnRecord> parse_own_record(std::string_view text) {
    if (text.size() != kOwnRecordBytes || !text.starts_with(kOwnRecordHead)) return std::nullopt;
    // "file=... journal=... sum=...", then blanks.
    std::vector<std::string> fields;
    std::size_t at = kOwnRecordHead.size();
    while (at < text.size() && text[at] == ' ' && fields.size() < 3) {
        const std::size_t end = text.find_first_of(" \n", at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        fields.emplace_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    if (fields.size() != 3 || !fields[0].starts_with("file=") ||
        !fields[1].starts_with("journal="))
        return std::nullopt;
    OwnRecord record;
    if (!parse_file_field(fields[0].substr(5), record.file) ||
        !parse_journal_field(fields[1].substr(8), record.journal))
        return std::nullopt;
    // One spelling only, its checksum included.
    if (own_record_text(record) != text) return std::nullopt;
    return record;
}

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return times_of(st);
}

bool same_file_times(const FileTimes& recorded, const FileTimes& now) {
    if (now.size != recorded.size || now.mtime_s != recorded.mtime_s) return false;
    for (const std::int64_t unit : {1, 1000, 1000000, 1000000000})
        if (now.mtime_ns == recorded.mtime_ns - recorded.mtime_ns % unit) return true;
    return false;
}

JournalStanding standing_of_journal(const std::filesystem::path& db_path,
                                    const JournalId& journal) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0)
        return {.kind = JournalStanding::Kind::Foreign,
                .why = "there is no database file beside it"};
    const auto page = file_page_size(db_path);
    if (!page) return {};  // not a database: opening it says so, and changes nothing
    if (*page != journal.page)
        return {.kind = JournalStanding::Kind::Foreign,
                .why = fmt::format("its pages are of {} bytes, and those of the database file of "
                                   "{}: it is another database's",
                                   journal.page, *page)};
    return standing_by_records(db_path, journal);
}

JournalStanding standing_by_records(const std::filesystem::path& db_path,
                                    const JournalId& journal) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return {};
    const StartFinding found = changes_since_clean_stop(db_path);
    if (!found.check_because || *found.check_because == kJournalSinceCleanStop)
        return not_its_own(
            "the file is as Kyv's last clean stop left it, with no journal: this one was written "
            "since, and not by Kyv");
    const auto text = platform::read_file_if_present(own_journal_record_path(db_path));
    const auto record = text && *text ? parse_own_record(**text) : std::nullopt;
    if (!record) return {};
    const bool named = record->journal == journal;
    if (record->file && !same_file_times(*record->file, times_of(st))) {
        auto standing = not_its_own(
            "the database file is not the one Kyv last wrote (its size or modification time "
            "changed since, as when a backup is put in its place): the journal holds writes made "
            "to the file that was in its place");
        standing.named = named;
        return standing;
    }
    if (!record->journal) return {};
    if (named) return {.kind = JournalStanding::Kind::Named, .named = true};
    return not_its_own(
        "it is not the journal Kyv last wrote, which Kyv's record names: it holds writes of "
        "another copy of Kyv or of another program");
}

OwnRecordFile::OwnRecordFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    std::string text(kOwnRecordBytes + 1, '\0');
    const ssize_t got = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    held_ = parse_own_record(text);
    // Anything but a record of this version is replaced whole by the first keep.
    if (!held_) {
        ::close(fd_);
        fd_ = -1;
    }
}

OwnRecordFile::~OwnRecordFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OwnRecordFile::keep(const OwnRecord& record) {
    if (fd_ >= 0 && held_ == record) return true;
    const std::string text = own_record_text(record);
    if (fd_ >= 0) {
        if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
            ::fdatasync(fd_) == 0) {
            held_ = record;
            return true;
        }
        last_failure_ = util::os_error_text(errno);
        held_.reset();  // the line on disk may be torn: it is written whole next time
        return false;
    }
    // No record of this version is there: what is there goes, and a new one
    // takes its place.
    (void)::unlink(path_.c_str());
    if (auto written = platform::write_file_atomically(path_, text); !written) {
        last_failure_ = written.error();
        struct stat st {};
        return ::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    held_ = record;
    return true;
}

}  // namespace kyv::db
