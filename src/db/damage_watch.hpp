// Whether SQLite has met a damaged database file in this process: its error
// log (SQLITE_CONFIG_LOG) reports every page it finds corrupt, whichever
// connection reads it. A run that met damage does not leave its file known
// good (own_file.hpp), so the next start checks the file and reports it.
//
// Threads: any thread may read; SQLite calls the log from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace kyv::db {

// Sets the log up, once per process, before SQLite's first use
// (Connection::open calls it first); later, with SQLite running, it changes
// nothing. True when the log is set up so.
bool watch_for_damage();

// Whether SQLite has reported a corrupt file since watch_for_damage.
bool damage_seen();

// From now on, the first damage SQLite reports on a thread that is not
// checking the file itself (FoundByCheck) is handed to `report` with
// SQLite's message, once, on that thread and inside SQLite's log: `report`
// uses no SQLite call.
void report_damage_with(std::function<void(std::string_view)> report);

// While it lives, damage this thread meets is the finding of its check of
// the file, which reports it itself.
class FoundByCheck {
  public:
    FoundByCheck();
    ~FoundByCheck();
    FoundByCheck(const FoundByCheck&) = delete;
    FoundByCheck& operator=(const FoundByCheck&) = delete;
};

// While it lives, damage this thread meets is not the file's own: a journal
// read with the file only to judge it (journal_judgement.hpp). It is neither seen
// nor reported.
class OutsideTheFile {
  public:
    OutsideTheFile();
    ~OutsideTheFile();
    OutsideTheFile(const OutsideTheFile&) = delete;
    OutsideTheFile& operator=(const OutsideTheFile&) = delete;
};

}  // namespace kyv::db
