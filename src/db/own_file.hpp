// What Kyv knows of the database file it last wrote: whether the file is as
// Kyv's last clean stop left it, kept in a record beside the file, which
// decides whether the start checks the file again (a copy that drops it
// costs a check) and whether it vouches for the generation the file holds.
//
// The record of a clean stop, "{db file}.clean-stop", one line:
//   "kyv clean stop 2 inode=<n> size=<bytes> mtime=<s>.<ns> ctime=<s>.<ns> generation=<g>\n"
// written (record_clean_stop) after the stop's checkpoint, when the journal
// is empty and the file is the one the run checked or trusted; <g> is the
// generation the file then holds (journal_mark.hpp; 0: none). An earlier
// build's record (version 1, without it) is read for the check alone: a
// build that does not mark the file may have changed its pages. A start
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
// the journal themselves (journal_judgement.hpp), never by this record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    // The generation the file held at that stop, when it is as the stop
    // left it and the record names one (journal_mark.hpp).
    std::optional<std::int64_t> generation;
};

// Whether the file at `db_path` holds the generation it held at Kyv's last
// clean stop, as `found` says it is: nothing but Kyv changed it since its
// last mark. Reads the file alone (the file head).
bool clean_stop_vouches(const std::filesystem::path& db_path, const StartFinding& found);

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

}  // namespace kyv::db
