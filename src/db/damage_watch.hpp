// Whether SQLite has met a damaged database file in this process: its error
// log (SQLITE_CONFIG_LOG) reports every page it finds corrupt, whichever
// connection reads it. A run that met damage does not leave its file known
// good (clean_stop.hpp), so the next start checks the file and reports it.
//
// Threads: any thread may read; SQLite calls the log from any thread.
#pragma once

namespace kyv::db {

// Sets the log up, once per process, before SQLite's first use
// (Connection::open calls it first); later, with SQLite running, it changes
// nothing. True when the log is set up so.
bool watch_for_damage();

// Whether SQLite has reported a corrupt file since watch_for_damage.
bool damage_seen();

}  // namespace kyv::db
