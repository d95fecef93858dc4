// The judgement of a journal found beside the database file (see
// journal_judgement.hpp). It runs before anything of this process opens the
// file: the file is read through SQLite, the journal directly (SQLite locks
// nothing in it), and the "-shm" is asked of the kernel's list of locks.
#include "db/journal_judgement.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/damage_watch.hpp"
#include "db/database_file.hpp"
#include "db/file_format.hpp"
#include "db/journal_mark.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/unique_fd.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"

namespace kyv::db {
namespace journal_judgement {
namespace {

// SQLite's lock byte in the "-shm" that every connection using the journal
// holds shared for as long as it is open.
constexpr off_t kLiveLockByte = 128;

// Whether a running program, this one included, has the journal open: it
// holds SQLite's lock byte of the "-shm". Asked of the kernel's list of
// locks; only where that cannot be read, of the lock itself, through a
// descriptor of the "-shm" opened and closed for it, which drops every lock
// this process holds on it: never while a connection of this process has
// the file open (then the journal is live).
bool journal_is_live(const std::filesystem::path& db_path) {
    const auto shm = platform::with_suffix(db_path, "-shm");
    if (const auto holders = platform::lock_holders(shm.native(), kLiveLockByte, 1))
        return !holders->empty();
    if (open_in_this_process(db_path)) return true;
    const platform::UniqueFd fd(::open(shm.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLiveLockByte;
    probe.l_len = 1;
    return ::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// What the file reads as, with its journal or alone (nothing written, the
// journal not copied into the file as the reading ends).
FileReading read_file(const std::filesystem::path& db_path, bool with_journal) {
    const OutsideTheFile judging;
    auto conn = Connection::open(with_journal ? db_path.native() : file_alone_uri(db_path));
    if (!conn) return {};
    (void)sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    FileReading reading;
    const auto lines =
        conn->query_all("PRAGMA quick_check", [](const Row& row) { return row.text(0); });
    reading.whole = lines && lines->size() == 1 && lines->front() == "ok";
    reading.tables = conn->query_all("SELECT name FROM sqlite_schema WHERE type = 'table'",
                                     [](const Row& row) { return row.text(0); })
                         .value_or(std::vector<std::string>());
    conn->close();
    return reading;
}

JournalStanding not_its_own(JournalStanding::Evidence evidence, std::string_view why) {
    return {.kind = JournalStanding::Kind::NotItsOwn, .evidence = evidence, .why = std::string(why)};
}

// "YYYY-MM-DDThh-mm-ssZ" for now.
std::string time_for_name() {
    std::string time = util::format_timestamp(util::now_ms());
    std::ranges::replace(time, ' ', 'T');
    std::ranges::replace(time, ':', '-');
    return time;
}

// A path beside the file named "{db file}{mark}{time}", or with "-{n}" after
// it when that one is taken.
std::filesystem::path free_name_beside(const std::filesystem::path& db_path,
                                       std::string_view mark) {
    std::filesystem::path path =
        platform::with_suffix(db_path, std::string(mark) + time_for_name());
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(path, ec); ++n)
        path = platform::with_suffix(db_path, fmt::format("{}{}-{}", mark, time_for_name(), n));
    return path;
}

// The paths in the file's folder whose names begin with the file's and `mark`.
std::vector<std::filesystem::path> named_beside(const std::filesystem::path& db_path,
                                                std::string_view mark) {
    const std::string prefix = db_path.filename().string() + std::string(mark);
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    std::ranges::sort(found);
    return found;
}

// Whether the copy at `path` is whole: a database's header whose count of
// pages is the file's size, in whole pages (a copy cut short is shorter
// than its header says).
bool whole_copy(const std::filesystem::path& path) {
    const auto file = DatabaseFileReader::open(path);
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    if (!file || !file->read(0, header).value_or(false)) return false;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), kDatabaseMagic.size()) !=
        kDatabaseMagic)
        return false;
    const auto size = file->size();
    const std::int64_t page = named_page_size(header.data());
    if (!size || page == 0 || *size % page != 0) return false;
    // The count is the file's own only while the version it is valid for
    // is the file's change counter.
    return read_be32(header.data() + 92) != read_be32(header.data() + 24) ||
           *size == static_cast<std::int64_t>(read_be32(header.data() + 28)) * page;
}

}  // namespace
}  // namespace journal_judgement

JournalStanding standing_of_journal(const std::filesystem::path& db_path,
                                    const JournalContents& journal) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0)
        return {.kind = JournalStanding::Kind::Foreign,
                .why = std::string(kNoFileBeside)};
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
                                  std::span<const MarkInJournal> marks) {
    using Kind = FileGeneration::Kind;
    using Evidence = JournalStanding::Evidence;
    if (marks.empty()) return {.why = std::string(kNoMarkInJournal)};
    const auto names = [&](std::int64_t generation) {
        return std::ranges::any_of(marks, [&](const MarkInJournal& found) {
            return found.mark.generation == generation || found.mark.follows == generation;
        });
    };
    const auto names_on = [&](std::int64_t generation, std::uint32_t page) {
        return std::ranges::any_of(marks, [&](const MarkInJournal& found) {
            return found.page == page &&
                   (found.mark.generation == generation || found.mark.follows == generation);
        });
    };
    const FileGeneration held = file_generation(db_path);
    switch (held.kind) {
        case Kind::Held:
            if (names_on(held.generation, held.page)) return {.kind = JournalStanding::Kind::Paired};
            // Marks of Kyv's on none of the file's pages that hold one: the
            // file's pages are not those they were written on.
            if (std::ranges::none_of(marks, [&](const MarkInJournal& found) {
                    return found.page == held.page;
                }))
                return journal_judgement::not_its_own(Evidence::LaidOutAnew, kLaidOutAnew);
            return journal_judgement::not_its_own(Evidence::AnotherState, kAnotherState);
        case Kind::NoTable:
            // A new file whose first transactions the journal holds.
            if (names(kNoGeneration)) return {.kind = JournalStanding::Kind::Paired};
            return journal_judgement::not_its_own(Evidence::AnotherState, kNoTableForIt);
        case Kind::NoMark:
            // An earlier Kyv's file, and the first mark this Kyv made on it
            // (and those after) before they reached the file.
            if (names(kNoGeneration)) return {.why = std::string(kFirstMarkOnly)};
            return journal_judgement::not_its_own(Evidence::MarkGone, kMarkGone);
        case Kind::Unreadable:
            // Begun on a new file, and cut short copying into it: the file
            // holds nothing the journal does not.
            if (names(kNoGeneration) && file_pages_all_in_journal(db_path).value_or(false))
                return {.kind = JournalStanding::Kind::Paired};
            break;
    }
    return {.why = std::string(kUnreadableAlone)};
}

Result<JournalJudgement> judge_by_reading(const JournalStanding& standing,
                                          const std::function<Result<FileReading>()>& with_it,
                                          const std::function<Result<FileReading>()>& alone) {
    using Kind = JournalStanding::Kind;
    using Outcome = JournalJudgement::Outcome;
    const auto set_aside = [&](std::string why) {
        return JournalJudgement{
            .outcome = Outcome::SetAside, .why = std::move(why), .evidence = standing.evidence};
    };
    switch (standing.kind) {
        case Kind::Paired:
            return JournalJudgement{.outcome = Outcome::Fold, .paired = true};
        case Kind::Foreign:
            return set_aside(standing.why);
        case Kind::NotItsOwn:
            if (TRY(alone()).whole || !TRY(with_it()).whole) return set_aside(standing.why);
            return JournalJudgement{.outcome = Outcome::FoldNeeded, .why = standing.why};
        case Kind::Unknown:
            break;
    }
    const FileReading joined = TRY(with_it());
    const FileReading single = TRY(alone());
    const bool keeps_tables = std::ranges::all_of(single.tables, [&](const std::string& table) {
        return std::ranges::find(joined.tables, table) != joined.tables.end();
    });
    if (!keeps_tables) return set_aside(std::string(kTablesOfAnotherFile));
    if (joined.whole || !single.whole)
        return JournalJudgement{.outcome = Outcome::FoldUnproven, .why = standing.why};
    return set_aside(std::string(kPagesOfAnotherFile));
}

JournalJudgement judge_journal(const std::filesystem::path& db_path) {
    const auto journal = read_journal(platform::with_suffix(db_path, "-wal"));
    // One that cannot be read is SQLite's to report as it opens the file.
    if (!journal) return {.outcome = JournalJudgement::Outcome::Fold};
    if (!*journal || (*journal)->commits == 0) return {};
    if (journal_judgement::journal_is_live(db_path))
        return {.outcome = JournalJudgement::Outcome::Fold};
    const auto read = [&db_path](bool with_journal) {
        return [&db_path, with_journal]() -> Result<FileReading> {
            return journal_judgement::read_file(db_path, with_journal);
        };
    };
    return judge_by_reading(standing_of_journal(db_path, **journal), read(true), read(false))
        .value_or(JournalJudgement{.outcome = JournalJudgement::Outcome::Fold});
}

Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path) {
    const std::filesystem::path aside =
        journal_judgement::free_name_beside(db_path, kSetAsideMark);
    const auto wal = platform::with_suffix(db_path, "-wal");
    if (::rename(wal.c_str(), aside.c_str()) != 0)
        return fail(fmt::format("{}: {}", wal.native(), util::os_error_text(errno)));
    // The index of the journal set aside: SQLite makes it anew.
    (void)::unlink(platform::with_suffix(db_path, "-shm").c_str());
    if (auto flushed = platform::flush_folder(aside.parent_path()); !flushed)
        return fail(flushed.error());
    return aside;
}

std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path) {
    return journal_judgement::named_beside(db_path, kSetAsideMark);
}

std::vector<std::filesystem::path> files_kept_before_fold(const std::filesystem::path& db_path) {
    auto kept = journal_judgement::named_beside(db_path, kKeptBeforeFoldMark);
    std::erase_if(kept, [](const std::filesystem::path& copy) {
        return !journal_judgement::whole_copy(copy);
    });
    return kept;
}

}  // namespace kyv::db
