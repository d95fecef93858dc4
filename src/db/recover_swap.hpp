// The swap that puts a recovered database in place of the damaged one, safe
// against a kill or a power cut at any of its steps, and what the next start
// or `kyv recover` does with a swap it finds half done.
//
// Before its first step the swap writes a record beside the database,
// "{db}.recovery" (atomically, flushed to disk), naming the recovered file,
// the kept copy and the tables the recovery could not find. Then, each step
// flushed to disk before the next (so that a power cut leaves a state some
// kill could have left):
//   1. the damaged file is kept as "{db}.damaged-{time}", a hard link, so
//      that the database's name never goes missing;
//   2. its "-wal" becomes the kept copy's "-wal": that journal belongs to the
//      damaged file and would be replayed into the new one;
//   3. its "-shm" is removed;
//   4. the recovered file is renamed over the database.
// The record of a whole recovery is removed once it has been reported; that
// of a partial one stays, for every start to report while the kept copy is
// there.
//
// settle_swap reads a record left behind, with the folder's lock held and
// before anything opens the database:
//  - the database is still the damaged file (the kept copy is the same
//    file): the swap is undone: the journal goes back beside the database,
//    the kept copy's name and the recovered file are removed;
//  - there is no kept copy: nothing was moved yet (or the copy was removed
//    since): the recovered file, if any, goes;
//  - else the recovered file is in place: the swap is done.
// Either way the record goes, but that of a done partial recovery whose
// kept copy is still there. So the database is always either the damaged
// file with its journal or the recovered one, and never the damaged file
// without its journal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::db::recover {

// What the record beside the database holds; names are of files in its folder.
struct SwapRecord {
    std::string recovered;
    std::string kept;
    std::vector<std::string> not_found;  // none: a whole recovery
};

// "{db_path}.recovery".
std::filesystem::path swap_record_path(const std::filesystem::path& db_path);

// Puts the database at `recovered` in place of `db_path` as the file head
// says, keeping the damaged file as `kept` (a free name in the same folder).
// `after_step` is called after each step with its name ("record", "keep",
// "journal", "shm", "swap"). A step that fails undoes the ones before it
// (settle_swap) and fails with the reason. Answers whether the damaged file
// had a journal, now kept beside its copy.
Result<bool> swap_in(const std::filesystem::path& db_path, const std::filesystem::path& recovered,
                     const std::filesystem::path& kept, const std::vector<std::string>& not_found,
                     const std::function<void(std::string_view)>& after_step);

// Removes the record of a whole recovery once it has been reported.
void end_whole_swap(const std::filesystem::path& db_path);

// Settles a swap the record of `db_path` shows half done, as the file head
// says. Answers what it did, in words, when it did something; fails with the
// reason when the record or the files are not as any swap leaves them, and
// leaves them as they are then.
Result<std::optional<std::string>> settle_swap(const std::filesystem::path& db_path);

// The record of a partial recovery whose recovered file is in place and
// whose kept copy is still there.
std::optional<SwapRecord> partial_recovery(const std::filesystem::path& db_path);

}  // namespace kyv::db::recover
