// The command dispatcher: the application's command handler, through which
// every front-end call reaches its command.
//
// `dispatch_command` looks the call's name up in the command table
// (command_table.hpp) and nothing else about the call. A miss returns false
// and the shell rejects the call with "Command {} not found". A match returns
// true whatever the command then does: a command that runs on the event loop
// has replied when it returns; one that runs on the blocking pool (every
// asynchronous command, and the synchronous ones whose row says `on_pool`)
// runs as one task there, which reads the state and arguments, so its reply
// (an argument error included) comes after the dispatcher has returned.
//
// Every matched call is answered exactly once, through its reply channel: the
// body's value as JSON, or a rejection whose payload is a JSON string; what
// the body left for after its reply (command/after_reply.hpp) runs then. A body
// that throws writes the panic record through the panic hook, the call is
// rejected with "command `{name}` stopped on an internal error: {message}",
// and the process goes on.
#pragma once

#include <string>
#include <string_view>

#include "command/command_row.hpp"
#include "shell/call.hpp"

namespace kyv::app {

bool dispatch_command(shell::Call call);

// Runs `handler` (a row's `run` or `probe`) for `row` on the calling thread
// and answers the call once with its outcome.
void run_command(const command::CommandRow& row, shell::Call call, command::Handler handler);

// The rejection of a call whose body threw `message`.
std::string internal_error_text(std::string_view command, std::string_view message);

}  // namespace kyv::app
