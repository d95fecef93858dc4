// `kyv recover`: a new database made of every row the damaged one still
// holds, put in its place, with Kyv stopped.
//
// In order:
//  - the data folder and its instance lock ("kyv.lock", app/instance.hpp),
//    taken for the whole run: a Kyv running on the folder makes it refuse
//    ("Kyv is running in {folder}: ..."), and no Kyv can start meanwhile;
//  - a missing or empty "kyv.db" is refused: there is nothing to recover;
//  - a swap an earlier run left half done is settled
//    (db::recover::settle_swap);
//  - the rows are copied into a new file beside it
//    (db::recover::copy_readable_rows, which works on a copy of the damaged
//    file and its "-wal", never on them); a file found sound is said to be
//    healthy and nothing is changed;
//  - the new file is swapped into place, the damaged file kept beside it as
//    "kyv.db.damaged-{time}", its "-wal" as "kyv.db.damaged-{time}-wal"
//    (db::recover::swap_in: safe against a kill at any step);
//  - per table, the rows kept and the rows that could not be read go to
//    stdout, then where the damaged file is kept, and last whether the
//    recovery is whole: "...: Kyv can start again." when every table of the
//    file was found, else "Only part of the damaged file was recovered: ...",
//    which names the tables not found and the kept copy (every start then
//    reports it, app/db_health.hpp, while that copy is there).
// Exit code kRecoverDone when the new database is in place and whole, or the
// file was healthy; kRecoverPartial when it is in place without tables that
// were not found; kRecoverNothingWritten with the reason on stderr otherwise
// ("kyv.db" is then as it was).
#pragma once

namespace kyv::app {

inline constexpr int kRecoverDone = 0;
inline constexpr int kRecoverNothingWritten = 1;
inline constexpr int kRecoverPartial = 3;

int recover();

}  // namespace kyv::app
