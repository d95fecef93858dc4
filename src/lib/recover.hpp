// `kyv recover`: a new database made of every row the damaged one still
// holds, put in its place, with Kyv stopped.
//
// In order:
//  - the data folder and its instance lock ("kyv.lock", lib/instance.hpp),
//    taken for the whole run: a Kyv running on the folder makes it refuse
//    ("Kyv is running in {folder}: ..."), and no Kyv can start meanwhile;
//  - a missing or empty "kyv.db" is refused: there is nothing to recover;
//  - the rows are copied into a new file beside it
//    (db::recover::copy_readable_rows, which works on a copy of the damaged
//    file and its "-wal", never on them);
//  - the damaged file is kept beside it as "kyv.db.damaged-{time}" (a hard
//    link, so that "kyv.db" is never missing), its "-wal" as
//    "kyv.db.damaged-{time}-wal" (that journal belongs to the damaged file
//    and would be replayed into the new one), its "-shm" removed; then the
//    new file is renamed over "kyv.db" and the folder flushed;
//  - per table, the rows kept and the rows that could not be read go to
//    stdout, then where the damaged file is kept.
// Exit code 0 when the new database is in place; kRecoverNothingWritten with
// the reason on stderr otherwise ("kyv.db" is then as it was).
#pragma once

namespace kyv::lib {

inline constexpr int kRecoverDone = 0;
inline constexpr int kRecoverNothingWritten = 1;

int recover();

}  // namespace kyv::lib
