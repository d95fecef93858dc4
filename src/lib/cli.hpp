// The command line of `kyv`:
//   kyv                          runs the application
//   kyv call <command> [json]    calls a command of the running Kyv and
//                                prints its reply (exit 0), or prints the
//                                rejection on stderr (exit 1); every word
//                                after the name is part of the arguments
//                                (joined with blanks), one that begins with
//                                "-" too; a "--" right after the name is
//                                skipped
//   kyv events                   prints the running Kyv's events, one JSON
//                                object per line, until it stops
// The clients find the running Kyv through the gateway file in the data
// folder, and trust it only while the process it names holds the listening
// socket on its port. Exit code 2: no running Kyv could be reached (none was
// found, or the file was left by one that has ended), or bad usage.
#pragma once

namespace kyv::lib {

inline constexpr int kCliRejected = 1;
inline constexpr int kCliUnreachable = 2;

// The process entry's whole work; returns the exit code (running the
// application does not return).
int cli_main(int argc, char** argv);

}  // namespace kyv::lib
