// One running Kyv per data folder.
//
// Before anything else touches the data folder (the start-up log, the
// database, the gateway file), a start claims it: the folder is created when
// missing and set to 0700 on every start (an earlier build or the operator may
// have left it open to others), then the advisory lock on "kyv.lock" in it is
// taken for the life of the process; the kernel drops it when the process
// ends, however it ends, so a Kyv that crashed never blocks the next start.
//
// A second Kyv on the same folder changes nothing there: it logs "Kyv is
// already running in {folder} ({url})" as an error (platform/log.hpp; the url
// from the running one's gateway file, left out while it has none) and exits
// with code 1.
#pragma once

#include <string_view>

namespace kyv::lib {

inline constexpr std::string_view INSTANCE_LOCK_FILE_NAME = "kyv.lock";
inline constexpr int kAlreadyRunningExitCode = 1;

// Claims the data folder as above. A folder that cannot be resolved is left
// to the setup hook (which ends the start with its own text); one that cannot
// be created, tightened or locked is reported on stderr and the start goes on.
void claim_data_folder();

}  // namespace kyv::lib
