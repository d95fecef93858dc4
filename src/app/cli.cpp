#include "app/cli.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "app/command_help.hpp"
#include "app/command_table.hpp"
#include "app/recover.hpp"
#include "app/run.hpp"
#include "platform/paths.hpp"
#include "shell/gateway_client.hpp"
#include "text/text.hpp"
#include "util/product.hpp"

namespace kyv::app {
namespace {

constexpr const char* kExitCodesText =
    "Exit codes:\n"
    "  0   done: the command answered (its reply is on stdout)\n"
    "  1   Kyv rejected the call, or `kyv recover` wrote nothing (the reason is on stderr)\n"
    "  2   bad usage: an unknown option, subcommand or command name\n"
    "  3   `kyv recover` put a database in place that lacks tables it could not find\n"
    "  69  no running Kyv could be reached, or it went away\n"
    "\n"
    "`kyv commands` lists every command; `kyv help NAME` explains one.";

// `text` as it may reach a terminal: valid UTF-8, and every control
// character but the line break and the tab written as \u{hex}, so that a
// text from elsewhere (a rejection quoting its input, say) can neither hide
// itself nor drive the terminal.
std::string terminal_text(std::string_view text) {
    const std::string valid = text::from_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
            out += fmt::format("\\u{{{:x}}}", next);
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

void print_error(std::string_view text) {
    fmt::print(stderr, "{}\n", terminal_text(text));
}

Result<shell::GatewayInfo> running_gateway() {
    const auto dir = TRY(platform::app_data_dir(util::kBundleIdentifier));
    return shell::find_running_gateway(dir);
}

// The words after the command's name, as one argument text: a "--" right
// after the name only marks where they begin.
std::string call_arguments(std::vector<std::string> words) {
    if (!words.empty() && words.front() == "--") words.erase(words.begin());
    return fmt::format("{}", fmt::join(words, " "));
}

// The arguments of `kyv call NAME -`: all of stdin, at most what the gateway
// takes in one request.
Result<std::string> read_stdin_args() {
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        text.append(buffer, n);
        if (text.size() > shell::kMaxRequestBodyBytes)
            return fail(fmt::format("the arguments on stdin are longer than {} bytes",
                                    shell::kMaxRequestBodyBytes));
    }
    if (std::ferror(stdin)) return fail("the arguments could not be read from stdin");
    return text;
}

int call(const std::string& command, std::string args) {
    if (find_command(command) == nullptr)
        return print_error(unknown_command_text(command)), kCliUsage;
    if (args == "-") {
        auto read = read_stdin_args();
        if (!read) return print_error(read.error()), kCliUsage;
        args = std::move(*read);
    }
    if (text::is_blank(args)) args.clear();  // no arguments, as when none are given
    const auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnavailable;
    const auto outcome = shell::call_command(*gateway, command, args);
    if (!outcome)
        return print_error(fmt::format("could not reach the running Kyv: {}", outcome.error())),
               kCliUnavailable;
    if (!outcome->resolved) return print_error(outcome->rejection), kCliRejected;
    fmt::print("{}\n", outcome->reply);
    return kCliDone;
}

// Follows the events until Kyv goes away, which is never a success: whoever
// reads them learns that no more will come.
int events() {
    const auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnavailable;
    const auto followed = shell::follow_events(*gateway, [](const std::string& message) {
        fmt::print("{}\n", message);
        std::fflush(stdout);
        return true;
    });
    print_error(followed ? "the running Kyv stopped: no more events will come" : followed.error());
    return kCliUnavailable;
}

int page() {
    const auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnavailable;
    fmt::print("{}\n", gateway->page_url());
    return kCliDone;
}

int help(const CLI::App& cli, const std::string& name) {
    if (name.empty()) {
        // The whole command line's help (App::help would give the subcommand's).
        fmt::print(
            "{}", cli.get_formatter()->make_help(&cli, cli.get_name(), CLI::AppFormatMode::Normal));
        return kCliDone;
    }
    const auto text = command_help(name);
    if (!text) return print_error(unknown_command_text(name)), kCliUsage;
    fmt::print("{}", *text);
    return kCliDone;
}

}  // namespace

int cli_main(int argc, char** argv) {
    CLI::App cli{
        "Kyv, a local-first personal assistant. Without a subcommand it runs the application.",
        "kyv"};
    cli.require_subcommand(0, 1);
    cli.set_version_flag("-V,--version", std::string(util::kVersion));
    cli.footer(kExitCodesText);

    std::string command;
    std::vector<std::string> args;
    auto* call_cmd =
        cli.add_subcommand("call", "Call a command of the running Kyv and print its reply");
    // Everything after the name belongs to the arguments, a word that begins
    // with "-" too: no option is looked for there.
    call_cmd->positionals_at_end();
    call_cmd->add_option("command", command, "The command's name, such as boot_health")->required();
    call_cmd->add_option("json", args,
                         "The arguments as a JSON object (default {}); - reads them from stdin; "
                         "the words after the name are joined with blanks, and a \"--\" right "
                         "after the name is skipped");
    bool as_json = false;
    auto* commands_cmd = cli.add_subcommand(
        "commands", "List every command: its name, mode (sync or async) and arguments");
    commands_cmd->add_flag("--json", as_json, "One JSON array, for scripts");
    std::string help_name;
    auto* help_cmd = cli.add_subcommand("help", "Explain a command's arguments, or this line");
    help_cmd->add_option("command", help_name, "The command's name, such as settings_set");
    auto* events_cmd = cli.add_subcommand("events", "Print the running Kyv's events as JSON lines");
    auto* page_cmd = cli.add_subcommand(
        "page", "Print the address of the running Kyv's page (it holds the gateway's token)");
    auto* recover_cmd = cli.add_subcommand(
        "recover",
        "With Kyv stopped, copy every row a damaged database still holds into a new one in its "
        "place; the damaged file is kept beside it");

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? kCliDone : kCliUsage;
    }
    if (call_cmd->parsed()) return call(command, call_arguments(std::move(args)));
    if (commands_cmd->parsed()) {
        fmt::print("{}", as_json ? commands_json().dump() + "\n" : commands_listing());
        return kCliDone;
    }
    if (help_cmd->parsed()) return help(cli, help_name);
    if (events_cmd->parsed()) return events();
    if (page_cmd->parsed()) return page();
    if (recover_cmd->parsed()) return recover();
    run();
}

}  // namespace kyv::app
