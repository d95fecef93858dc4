// The swap that puts a recovered database in place of the damaged one, safe
// against a kill or a power cut at any of its steps, and what the next start
// or `kyv recover` does with a swap it finds half done.
//
// Before its first step the swap writes a record beside the database,
// "{db}.recovery" (atomically, flushed to disk), naming the recovered file,
// the kept copy and what the recovered file lacks (tables not found, rows
// that could not be read: recover.hpp's Lacks). Then, each step flushed to
// disk before the next (so that a power cut leaves a state some kill could
// have left):
//   1. the damaged file is kept as "{db}.damaged-{time}", a hard link, so
//      that the database's name never goes missing;
//   2. its "-wal" becomes the kept copy's "-wal": that journal belongs to the
//      damaged file and would be replayed into the new one. One that holds
//      no frame (no more than its header: what a start that could not
//      checkpoint leaves) holds nothing, and is removed instead;
//   3. its "-shm" is removed;
//   4. the recovered file is renamed over the database.
// Once reported, the swap is ended (end_swap): what a partial recovery lacks
// goes into a note beside its kept copy, "{kept}.lacks", and the record goes.
// The note stays while the copy is there, for every start to report
// (partial_recoveries), whatever recoveries come after.
//
// settle_swap reads a record left behind, with the folder's lock held and
// before anything opens the database:
//  - the database is still the damaged file (the kept copy is the same
//    file): the swap is undone: the journal goes back beside the database,
//    the kept copy's name, its note and the recovered file are removed;
//  - there is no kept copy: nothing was moved yet (or the copy was removed
//    since): the recovered file, if any, goes;
//  - else the recovered file is in place: the swap is done, and ended.
// Either way the record goes. So the database is always either the damaged
// file with its journal or the recovered one, and never the damaged file
// without its journal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/recover.hpp"
#include "util/result.hpp"

namespace kyv::db::recover {

// What the record beside the database holds; names are of files in its folder.
struct SwapRecord {
    std::string recovered;
    std::string kept;
    Lacks lacks;  // empty: a whole recovery
};

// "{db_path}.recovery".
std::filesystem::path swap_record_path(const std::filesystem::path& db_path);
// "{kept}.lacks".
std::filesystem::path lacks_note_path(const std::filesystem::path& kept);

// Puts the database at `recovered` in place of `db_path` as the file head
// says, keeping the damaged file as `kept` (a free name in the same folder).
// `after_step` is called after each step with its name ("record", "keep",
// "journal", "shm", "swap"). A step that fails undoes the ones before it
// (settle_swap) and fails with the reason. Answers whether the damaged file
// had a journal that holds frames, now kept beside its copy.
Result<bool> swap_in(const std::filesystem::path& db_path, const std::filesystem::path& recovered,
                     const std::filesystem::path& kept, const Lacks& lacks,
                     const std::function<void(std::string_view)>& after_step);

// Ends a swap that is done, once it has been reported, as the file head
// says. Fails with the reason when the note of a partial recovery cannot be
// written (the record then stays, for the next start to end it).
Result<void> end_swap(const std::filesystem::path& db_path);

// Settles a swap the record of `db_path` shows half done, as the file head
// says. Answers what it did, in words, when it did something; fails with the
// reason when the record or the files are not as any swap leaves them, and
// leaves them as they are then.
Result<std::optional<std::string>> settle_swap(const std::filesystem::path& db_path);

// A kept copy of a partial recovery and what the database lacks that it may hold.
struct PartialRecovery {
    std::filesystem::path kept;
    Lacks lacks;
};

// The kept copies of `db_path` with a note of what it lacks, oldest first
// (the database itself excepted, should a copy be it).
std::vector<PartialRecovery> partial_recoveries(const std::filesystem::path& db_path);

}  // namespace kyv::db::recover
