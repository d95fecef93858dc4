// What Kyv knows of the database file it last wrote, and the judgement made
// from it before anything opens the file: whether the file is as Kyv's last
// clean stop left it, and whether the journal ("-wal") beside it belongs to
// it. Two records beside the file keep it.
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
// The record of Kyv's own writes, "{db file}.own-journal": one line of
// exactly kOwnRecordBytes, padded with blanks,
//   "kyv own journal 2 file=<size>:<mtime s>.<ns> journal=<page>:<salt1>:<salt2> sum=<hex>"
// with "file=-" or "journal=-" for what Kyv does not vouch for: the file's
// size and modification time as Kyv's last own write left them (a
// checkpoint, or the start's own writes), and the journal Kyv writes,
// named by its page size and salts (SQLite draws new salts each time it
// starts the journal over). "sum" is a checksum of what precedes it, so a
// torn line reads as no record. It is rewritten in place, so that it never
// needs room on the disk once it is there (own_journal.hpp says when).
//
// A journal is judged by positive evidence only (standing_of_journal). It
// belongs elsewhere when its pages are of another size than the file's,
// when the file is as Kyv's last clean stop left it (that stop left no
// journal, and any run of Kyv since would have changed the file's ctime),
// when the file's size or modification time are not those the record keeps
// (the file was replaced, restored or written by another program since;
// copies of the whole folder with `cp -a`, `rsync -a`, `mv` or `tar` keep
// both, the modification time at least to the second: a new inode alone is
// no evidence), or when the record names another journal. No record, one
// that cannot be read, a torn one or one of an earlier version is no
// evidence either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/journal_file.hpp"
#include "util/result.hpp"

namespace kyv::db {

inline constexpr std::string_view kCleanStopSuffix = ".clean-stop";
inline constexpr std::string_view kOwnJournalSuffix = ".own-journal";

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

// What the record of Kyv's own writes keeps of the file.
struct FileTimes {
    std::int64_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0;
    bool operator==(const FileTimes&) const = default;
};

// The record of Kyv's own writes (the file head).
struct OwnRecord {
    std::optional<FileTimes> file;
    std::optional<JournalId> journal;
    bool operator==(const OwnRecord&) const = default;
};

inline constexpr std::size_t kOwnRecordBytes = 160;

// "{db_path}.own-journal"
std::filesystem::path own_journal_record_path(const std::filesystem::path& db_path);

// The record's line, exactly kOwnRecordBytes long.
std::string own_record_text(const OwnRecord& record);
// The record a line holds, when it is a whole line of this version.
std::optional<OwnRecord> parse_own_record(std::string_view text);

// The size and modification time of the file at `path`, when it is there.
std::optional<FileTimes> file_times(const std::filesystem::path& path);

// Whether the file at `path` now (`now`) is the one whose times Kyv
// recorded: the same size, and the same modification time, or that time cut
// to the microsecond, the millisecond or the second, as copies that keep
// times keep it on file systems or in archives of coarser times.
bool same_file_times(const FileTimes& recorded, const FileTimes& now);

// What Kyv's records and the file's header say of a journal beside the file
// (the file head), before anything opens the file.
struct JournalStanding {
    enum class Kind {
        Named,     // the record names it, and the file is the one Kyv last wrote
        Unknown,   // no evidence either way
        NotItsOwn, // evidence that it was written for another state of the file
        Foreign,   // written for no file of this page size, or with no file there
    };
    Kind kind = Kind::Unknown;
    // The record names this journal (for NotItsOwn: the evidence is against
    // the file alone).
    bool named = false;
    // For NotItsOwn and Foreign: the evidence, and what the journal then
    // holds, in words.
    std::string why;
};
JournalStanding standing_of_journal(const std::filesystem::path& db_path, const JournalId& journal);
// The same, of the records alone: the file's header is not read (`kyv
// recover` reads the page size from the pages of a file whose header may be
// damaged).
JournalStanding standing_by_records(const std::filesystem::path& db_path, const JournalId& journal);

// Keeps the record of Kyv's own writes beside one file: rewritten in place
// once it is there (the file head). Not thread-safe: its owner serialises.
class OwnRecordFile {
  public:
    // Reads the record at `path` as it is; opens it for rewriting when it is
    // a whole record of this version.
    explicit OwnRecordFile(std::filesystem::path path);
    ~OwnRecordFile();
    OwnRecordFile(const OwnRecordFile&) = delete;
    OwnRecordFile& operator=(const OwnRecordFile&) = delete;

    // What the record held when it was read, or was last written.
    const std::optional<OwnRecord>& held() const { return held_; }

    // Puts `record` on disk (written in place and flushed; the first time,
    // whatever was there is replaced by a new file). True when the disk
    // holds it then, or holds no record at all that could stand against it;
    // false when a record is there that could not be rewritten.
    bool keep(const OwnRecord& record);

    // The reason the last keep failed, when it did.
    const std::string& last_failure() const { return last_failure_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<OwnRecord> held_;
    std::string last_failure_;
};

}  // namespace kyv::db
