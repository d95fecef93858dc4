// One running Kyv per data folder.
//
// Before anything else touches the data folder (the start-up log, the
// database, the gateway file), a start claims it: the folder is created when
// missing and set to 0700 on every start (an earlier build or the operator may
// have left it open to others), then the advisory lock on "kyv.lock" in it is
// taken for the life of the process; the kernel drops it when the process
// ends, however it ends, so a Kyv that crashed never blocks the next start.
//
// Holding the lock, the start settles a database swap a killed `kyv recover`
// left half done (db/recover_swap.hpp; files it cannot put in order stop the
// start, as a folder it cannot claim does), then removes the temporary files an earlier run was
// killed before it could rename (platform::remove_stale_temporaries): one
// may hold a copy of a private key.
//
// A second Kyv on the same folder changes nothing there: it logs "Kyv is
// already running in {folder} ({url})" as an error (platform/log.hpp; the url
// from the running one's gateway file, left out while it has none) and exits
// with code 1.
//
// A start that cannot claim the folder (the folder cannot be made, or
// "kyv.lock" cannot be opened or locked: a folder in its place, a file of
// another user, a read-only folder) stops too, before it writes anything: it
// logs why as an error, which file, and what to do about it, and exits with
// code 1. Running on without the lock would let a second Kyv share the
// database and remove the first one's gateway file when it ends.
//
// A start whose writes to the data folder the machine refuses (a full disk:
// the database cannot be made, the gateway file cannot be written) stops
// too, without a core dump: stop_on_unwritable_folder says which folder,
// the system's reason and what to do, and exits with code 1.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kyv::app {

inline constexpr std::string_view kInstanceLockFileName = "kyv.lock";
inline constexpr int kAlreadyRunningExitCode = 1;
inline constexpr int kCannotClaimExitCode = 1;
inline constexpr int kCannotWriteExitCode = 1;

// Claims the data folder as above. A folder that cannot be resolved is left
// to the setup hook (which ends the start with its own text); one that cannot
// be tightened is reported on stderr and the start goes on; one that cannot be
// created or locked ends the process.
void claim_data_folder();

// Says, on stderr and in the start-up log, that Kyv cannot write in `folder`
// and why (`cause`, the failed write's text; that its disk is full when it
// has less than platform::kNearlyFullBytes free), and ends the process with
// kCannotWriteExitCode.
[[noreturn]] void stop_on_unwritable_folder(const std::filesystem::path& folder,
                                            std::string_view cause);
std::string unwritable_folder_text(const std::filesystem::path& folder, std::string_view cause);

}  // namespace kyv::app
