#include "app/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "command/after_reply.hpp"
#include "util/panic.hpp"

namespace kyv::app {

std::string internal_error_text(std::string_view command, std::string_view message) {
    return fmt::format("command `{}` stopped on an internal error: {}", command, message);
}

void run_command(const command::CommandRow& row, shell::Call call, command::Handler handler) {
    // What the body leaves for after its reply runs once the call is answered.
    const command::AfterReplyScope after_reply;
    const command::Invocation invocation{
        row, command::ArgSource{row.name, call.args.json(), call.args.duplicates()}, call.app};
    Result<command::Reply> outcome = [&]() -> Result<command::Reply> {
        try {
            return handler(invocation);
        } catch (...) {
            const std::exception_ptr payload = std::current_exception();
            util::report_panic(util::info_for_exception(payload));
            return fail(internal_error_text(row.name, util::panic_message(payload)));
        }
    }();
    if (outcome) {
        call.reply.resolve(std::move(*outcome));
    } else {
        call.reply.reject(command::Reply(std::move(outcome).error()));
    }
}

bool dispatch_command(shell::Call call) {
    const command::CommandRow* row = find_command(call.command);
    if (row == nullptr) return false;
    if (row->runs_on == command::RunsOn::EventLoop) {
        run_command(*row, std::move(call), row->run);
        return true;
    }
    // The task owns the call; should the pool refuse it (shutting down), the
    // dropped reply channel rejects the call itself.
    const shell::AppHandle app = call.app;
    app.spawn_blocking(
        [row, call = std::move(call)]() mutable { run_command(*row, std::move(call), row->run); });
    return true;
}

}  // namespace kyv::app
