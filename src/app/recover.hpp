// `kyv recover`: a new database made of every row the damaged one still
// holds, put in its place, with Kyv stopped.
//
// In order:
//  - a missing "kyv.db", or an empty one with no journal beside it, is
//    refused: there is nothing to recover;
//    so is one that is a symbolic link (the swap below would put the new
//    file in the place of the link, and keep a copy of the link);
//  - the folder's recover lock ("kyv.recover.lock"), then its instance lock
//    ("kyv.lock", app/instance.hpp), taken for the whole run: another
//    recover holding the folder makes it refuse ("another `kyv recover` is
//    running in {folder}: ..."), a Kyv running there too ("Kyv is running in
//    {folder}: ..."), and no Kyv can start meanwhile;
//  - a swap an earlier run left half done is settled
//    (db::recover::settle_swap);
//  - the rows are copied into a new file beside it
//    (db::recover::copy_readable_rows, which works on a copy of the damaged
//    file and its "-wal", never on them); a file found sound is said to be
//    healthy and nothing is changed;
//  - the new file is swapped into place, the damaged file kept beside it as
//    "kyv.db.damaged-{time}", its "-wal" as "kyv.db.damaged-{time}-wal"
//    (one that holds no frame is removed, and the report names no journal;
//    db::recover::swap_in: safe against a kill at any step);
//  - per table, the rows kept and the rows that could not be read go to
//    stdout, then where the damaged file is kept, and last whether the
//    recovery is whole: "...: Kyv can start again." when every row of the
//    file is in the new one, else "Only part of the damaged file was
//    recovered: ...", which says what the new file lacks (tables not found,
//    rows that could not be read or were left out, rows whose table could
//    not be told, a journal that could not be folded in), names the kept
//    copy (every start then reports it, app/db_health.hpp, while that copy is
//    there) and says to remove it once nothing in it is wanted.
// Exit code kRecoverDone when the new database is in place and whole, or the
// file was healthy; kRecoverPartial when it is in place and lacks something
// of the damaged file; kRecoverNothingWritten with the reason on stderr
// otherwise ("kyv.db" is then as it was).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kyv::db::recover {
struct Lacks;
}

namespace kyv::app {

inline constexpr std::string_view kRecoverLockFileName = "kyv.recover.lock";

inline constexpr int kRecoverDone = 0;
inline constexpr int kRecoverNothingWritten = 1;
inline constexpr int kRecoverPartial = 3;

int recover();

// What a partial recovery's database lacks, in words: "the tables that were
// not found (a, b) and 3 row(s) that could not be read".
std::string lacked_text(const db::recover::Lacks& lacks);

// What clears the report of a partial recovery, which every start gives
// while the kept copy `kept` is there: "remove it once nothing in it is
// wanted", naming its journal too when the recovery set one aside.
std::string kept_copy_removal_text(const db::recover::Lacks& lacks,
                                   const std::filesystem::path& kept);

}  // namespace kyv::app
