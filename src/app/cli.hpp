// The command line of `kyv`:
//   kyv                          runs the application
//   kyv call NAME [JSON | -]     calls a command of the running Kyv and prints
//                                its reply; `-` reads the JSON from stdin;
//                                the words after the name are the arguments
//                                (joined with blanks); -h or --help among
//                                them gives NAME's help, any other word that
//                                begins with "-" (but "-") is an unknown
//                                option, and a "--" marks where the words
//                                that are only arguments begin
//   kyv commands [--json]        lists every command with its mode and its
//                                arguments (from the command table)
//   kyv help [NAME]              explains one command or subcommand, or the
//                                command line
//   kyv events                   prints the running Kyv's events, one JSON
//                                object per line, until it stops or drops
//                                the subscription for falling behind
//   kyv page                     prints the address of the running Kyv's page
//   kyv recover                  with Kyv stopped, puts a new database made of
//                                every readable row of a damaged one in its
//                                place (app/recover.hpp)
//   kyv -V | --version           prints the version
// `kyv call` checks NAME against the command table (aliases too) before it
// reads stdin or looks for Kyv: an unknown name is bad usage, as is a first
// word that is neither an option nor a subcommand. Arguments that are only
// blanks are no arguments. What reaches the terminal of text from elsewhere
// is held back as app/terminal_text.hpp says: a message on stderr (a
// rejection, CLI11's word on bad usage) without its trailing line breaks and
// with every other control character and bidirectional control written as
// \u{hex}; a reply or an event line as the same JSON with DEL, C1 and the
// bidirectional controls written as JSON escapes.
// The clients find the running Kyv through the gateway file in the data
// folder, and trust it only while the process it names holds the listening
// socket on its port. Exit codes: each subcommand's --help lists those it
// can give, in its own words, and `kyv --help` all of them: 0 done (what was
// asked for is on stdout), 1 rejected by Kyv or nothing recovered (the reason
// on stderr), 2 bad usage (an unknown option, subcommand or command name;
// arguments on stdin that cannot be read or are longer than the gateway
// takes), 3 `kyv recover` put a partial database in place,
// 69 no running Kyv could be reached, or it went away (sysexits'
// EX_UNAVAILABLE), 75 `kyv call` found Kyv busy with other calls and still
// busy when it asked again as the answer said, a few times within a bound
// (shell::next_busy_wait; sysexits' EX_TEMPFAIL); each wait is told on
// stderr; 4 `kyv events` fell behind the events and Kyv dropped the
// subscription (Kyv runs on; the events from then on were not printed).
#pragma once

namespace kyv::app {

inline constexpr int kCliDone = 0;
inline constexpr int kCliRejected = 1;
inline constexpr int kCliUsage = 2;
inline constexpr int kCliFellBehind = 4;
inline constexpr int kCliUnavailable = 69;
inline constexpr int kCliBusy = 75;

// The process entry's whole work; returns the exit code (running the
// application does not return).
int cli_main(int argc, char** argv);

}  // namespace kyv::app
