/*
 * Parses the command line and either starts the application or acts as a client of one already
 * running. Both client commands first look up the running gateway through the data folder, then
 * talk to it; replies and events go to stdout and errors to stderr, so the output can be piped.
 * Each failure becomes one of the two exit codes in cli.hpp.
 */
#include "lib/cli.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "lib/run.hpp"
#include "platform/paths.hpp"
#include "shell/gateway_client.hpp"
#include "util/product.hpp"

namespace kyv::lib {
namespace {

void print_error(std::string_view text) {
    fmt::print(stderr, "{}\n", text);
}

Result<shell::GatewayInfo> running_gateway() {
    const auto dir = TRY(platform::app_data_dir(util::BUNDLE_IDENTIFIER));
    return shell::find_running_gateway(dir);
}

// The words after the command's name, as one argument text: a "--" right
// after the name only marks where they begin.
std::string call_arguments(std::vector<std::string> words) {
    if (!words.empty() && words.front() == "--") words.erase(words.begin());
    return fmt::format("{}", fmt::join(words, " "));
}

int call(const std::string& command, const std::string& args) {
    const auto gateway = running_gateway();
    // The comma operator prints first and then yields the exit code.
    if (!gateway) return print_error(gateway.error()), kCliUnreachable;
    const auto outcome = shell::call_command(*gateway, command, args);
    if (!outcome)
        return print_error(fmt::format("could not reach the running Kyv: {}", outcome.error())),
               kCliUnreachable;
    // The call got through but the command refused it, hence a code of its own.
    if (!outcome->resolved) return print_error(outcome->rejection), kCliRejected;
    fmt::print("{}\n", outcome->reply);
    return 0;
}

int events() {
    const auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnreachable;
    const auto followed = shell::follow_events(*gateway, [](const std::string& message) {
        fmt::print("{}\n", message);
        // Output to a pipe is buffered in blocks; without the flush a reader would get events
        // late.
        std::fflush(stdout);
        return true;
    });
    if (!followed) return print_error(followed.error()), kCliUnreachable;
    return 0;
}

}  // namespace

int cli_main(int argc, char** argv) {
    CLI::App cli{
        "Kyv, a local-first personal assistant. Without a subcommand it runs the application.",
        "kyv"};
    cli.require_subcommand(0, 1);
    cli.set_version_flag("--version", std::string(util::VERSION));

    // CLI11 keeps references to these two and fills them in parse(), so they must outlive it.
    std::string command;
    std::vector<std::string> args;
    auto* call_cmd =
        cli.add_subcommand("call", "Call a command of the running Kyv and print its reply");
    // Everything after the name belongs to the arguments, a word that begins
    // with "-" too: no option is looked for there.
    call_cmd->positionals_at_end();
    call_cmd->add_option("command", command, "The command's name, such as boot_health")->required();
    call_cmd->add_option("json", args,
                         "The arguments as a JSON object (default {}); the words after the "
                         "name are joined with blanks, and a \"--\" right after the name is "
                         "skipped");
    auto* events_cmd = cli.add_subcommand("events", "Print the running Kyv's events as JSON lines");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help, version or error text. Help and version give 0; CLI11's other
        // codes are folded into one.
        const int code = cli.exit(e);
        return code == 0 ? 0 : kCliUnreachable;
    }
    if (call_cmd->parsed()) return call(command, call_arguments(std::move(args)));
    if (events_cmd->parsed()) return events();
    // Reached when no subcommand was given.
    run();
}

}  // namespace kyv::lib
