// What Kyv knows of the database file it last wrote, and the judgement made
// from it before anything opens the file: whether the file is as Kyv's last
// clean stop left it, and whether the journal ("-wal") beside it belongs to
// it. The first is kept in a record beside the file, which decides only
// whether the start checks the file again (a copy that drops it costs a
// check); the second is told by the file and the journal alone.
//
// The record of a clean stop, "{db file}.clean-stop", one line:
//   "kyv clean stop 1 inode=<n> size=<bytes> mtime=<s>.<ns> ctime=<s>.<ns>\n"
// written (record_clean_stop) after the stop's checkpoint, when the journal
// is empty and the file is the one the run checked or trusted. A start
// compares the file with it (changes_since_clean_stop) before anything opens
// the file: unchanged when it is the same inode with the same size,
// modification time and inode change time, and its journal is missing or
// empty. The record stays where it is (removing it would free room on a full
// disk that the start's other files then take): it vouches for the file only
// as it was, and a run that goes on to use the file changes what the record
// keeps, whatever it does with it: db::open sets the file's mode on every
// start, which stamps its change time; a write fills the journal, and a
// checkpoint writes the file. So a run that ends without a clean stop (a
// crash, a kill, a power cut) leaves a record that no longer matches, and
// the next start checks the file.
//
// Why that suffices: a program that writes the file, through SQLite or byte
// by byte, changes its inode change time (ctime), which the kernel sets to
// the current time on every write and on every change of size, times, mode
// or owner, and which no program can set back (restoring the modification
// time with utimes sets the ctime to now). A copy put in its place is
// another inode, and one written over it in place stamps its ctime; the
// record lives beside the file, not in it, so a copy of the file does not
// carry it along, and a copy of the whole folder is other inodes. Rows
// another program writes either reach the file (a checkpoint) or wait in
// the journal. What it does not see: the raw device
// written beneath the file system, the clock turned back by its owner, a
// write in the few milliseconds of one tick of the kernel's file clock
// right after the stop's checkpoint, and the disk's own decay. The device
// number is not kept: some file systems give a file another one at every
// mount. SQLite's file change counter is no help either: in WAL mode a
// commit need not change it.
//
// Whether a journal beside the file belongs to it is told by the file and
// the journal themselves (standing_of_journal, from the marks of the file's
// generation: journal_mark.hpp), never by records beside them. A journal
// belongs elsewhere when its pages are of another size than the file's,
// when there is no file beside it, or when the generations its marks name
// are not the one the file alone holds. A journal with no mark (one of an
// earlier Kyv, of another program, or cut off before its first mark), or
// beside a file that cannot be read alone, gives no evidence either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/journal_file.hpp"
#include "util/result.hpp"

namespace kyv::db {

inline constexpr std::string_view kCleanStopSuffix = ".clean-stop";
// The record of Kyv's own journal earlier builds kept beside the file: it
// tells nothing now, and goes.
inline constexpr std::string_view kEarlierOwnJournalSuffix = ".own-journal";

// Why a start checks its file, as changes_since_clean_stop says it.
inline constexpr std::string_view kNoCleanStopRecord =
    "there is no record of a clean stop of Kyv that found it sound";
inline constexpr std::string_view kUnreadableCleanStopRecord =
    "the record of Kyv's last clean stop cannot be read";
inline constexpr std::string_view kReplacedSinceCleanStop =
    "the file was replaced since Kyv's last clean stop";
inline constexpr std::string_view kChangedSinceCleanStop =
    "the file changed since Kyv's last clean stop";
inline constexpr std::string_view kJournalSinceCleanStop =
    "its journal holds writes made since Kyv's last clean stop";

// What the clean-stop record keeps of the file: what changes when anything
// writes it.
struct FileMark {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0;
    std::int64_t ctime_s = 0, ctime_ns = 0;

    bool operator==(const FileMark&) const = default;
};

// The mark of the file at `path` now, when it is there.
std::optional<FileMark> file_mark(const std::filesystem::path& path);

// "{db_path}.clean-stop"
std::filesystem::path clean_stop_record_path(const std::filesystem::path& db_path);

// What a start found of the file before opening it.
struct StartFinding {
    // None when the file is as Kyv's last clean stop left it, or missing
    // with no journal (the start makes it anew); else why it must be checked.
    std::optional<std::string> check_because;
    // The file's inode, when it is there.
    std::optional<std::uint64_t> inode;
};

// Compares the file at `db_path` with the record of the last clean stop, as
// the file head says.
StartFinding changes_since_clean_stop(const std::filesystem::path& db_path);

// The inode of the file at `path`, when it is there.
std::optional<std::uint64_t> inode_of(const std::filesystem::path& path);

// Records the file at `db_path` as known good, as it is now. Fails, leaving
// no record, when it is not the inode `checked` (the file the run checked or
// trusted was replaced), when its journal holds anything, or when the record
// cannot be written.
Result<void> record_clean_stop(const std::filesystem::path& db_path, std::uint64_t checked);

// Removes the record, for a stop that cannot vouch for the file.
void forget_clean_stop(const std::filesystem::path& db_path);

// The page size the header of the file at `db_path` names, when it is a
// database's.
std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path);

// What the file and the journal beside it say of the journal (the file
// head), before anything opens the file.
struct JournalStanding {
    enum class Kind {
        Paired,     // its marks name the generation the file holds
        Unknown,    // no evidence either way
        NotItsOwn,  // written for another state of the file, or another database
        Foreign,    // written for no file of this page size, or with no file there
    };
    Kind kind = Kind::Unknown;
    // For NotItsOwn and Foreign: the evidence, in words; for Unknown, why
    // there is none.
    std::string why;
};
JournalStanding standing_of_journal(const std::filesystem::path& db_path,
                                    const JournalContents& journal);
// The same, of the marks alone: the file's header is not read (`kyv
// recover` reads the page size from the pages of a file whose header may be
// damaged).
JournalStanding standing_by_marks(const std::filesystem::path& db_path,
                                  std::span<const JournalMark> marks);

}  // namespace kyv::db
