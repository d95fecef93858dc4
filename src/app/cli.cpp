#include "app/cli.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "app/command_help.hpp"
#include "app/command_table.hpp"
#include "app/recover.hpp"
#include "app/run.hpp"
#include "app/terminal_text.hpp"
#include "platform/paths.hpp"
#include "shell/gateway_client.hpp"
#include "text/text.hpp"
#include "util/product.hpp"

namespace kyv::app {
namespace {

// What an exit code means for one subcommand, or for the whole command line.
struct ExitCodeLine {
    int code;
    std::string_view meaning;
};
constexpr ExitCodeLine kLineExits[] = {
    {kCliDone, "done: what was asked for is on stdout"},
    {kCliRejected, "Kyv rejected the call, or `kyv recover` wrote nothing (reason on stderr)"},
    {kCliUsage, "bad usage: an unknown option, subcommand or command name"},
    {kRecoverPartial, "`kyv recover` put a database in place that lacks part of the damaged one"},
    {kCliFellBehind, "`kyv events` fell behind the events, and Kyv dropped it"},
    {kCliUnavailable, "no running Kyv could be reached, or it went away"},
    {kCliBusy, "Kyv was busy with other calls, also each time `kyv call` asked again"},
};
constexpr ExitCodeLine kCallExits[] = {
    {kCliDone, "the command answered: its reply (or the help asked for) is on stdout"},
    {kCliRejected, "Kyv rejected the call: the reason is on stderr"},
    {kCliUsage,
     "bad usage: an unknown option or command name, or arguments on stdin that cannot be read "
     "or are longer than 8 MiB"},
    {kCliUnavailable, "no running Kyv could be reached, or it went away"},
    {kCliBusy,
     "Kyv was busy with other calls, and still was each time it was asked again: try again "
     "later"},
};
constexpr ExitCodeLine kCommandsExits[] = {
    {kCliDone, "the list (or the help asked for) is on stdout"},
    {kCliUsage, "bad usage: an unknown option or argument"},
};
constexpr ExitCodeLine kHelpExits[] = {
    {kCliDone, "the help is on stdout"},
    {kCliUsage, "bad usage: an unknown option, or no command or subcommand of that name"},
};
constexpr ExitCodeLine kEventsExits[] = {
    {kCliDone, "only when the help was asked for: following the events ends with 4 or 69"},
    {kCliUsage, "bad usage: an unknown option or argument"},
    {kCliFellBehind,
     "the events came faster than they were read, and Kyv dropped the subscription: it runs on, "
     "and the events after those printed were not printed"},
    {kCliUnavailable, "no running Kyv could be reached, or it stopped: no more events will come"},
};
constexpr ExitCodeLine kPageExits[] = {
    {kCliDone, "the address (or the help asked for) is on stdout"},
    {kCliUsage, "bad usage: an unknown option or argument"},
    {kCliUnavailable, "no running Kyv could be reached"},
};
constexpr ExitCodeLine kRecoverExits[] = {
    {kRecoverDone,
     "the database was recovered whole, or it was healthy and is unchanged; the account (or the "
     "help asked for) is on stdout"},
    {kRecoverNothingWritten,
     "nothing was written; the database is as it was (the reason is on stderr)"},
    {kCliUsage, "bad usage: an unknown option or argument"},
    {kRecoverPartial, "the recovered database is in place but lacks part of the damaged one"},
};

// The exit codes of each subcommand.
struct SubcommandExits {
    std::string_view subcommand;
    std::span<const ExitCodeLine> codes;
};
constexpr SubcommandExits kSubcommandExits[] = {
    {"call", kCallExits},     {"commands", kCommandsExits}, {"help", kHelpExits},
    {"events", kEventsExits}, {"page", kPageExits},         {"recover", kRecoverExits},
};

// The width the exit codes are wrapped at.
constexpr std::size_t kExitCodesWidth = 80;

// The help's footer: the exit codes `subcommand` can give (the whole command
// line's when it is empty), each meaning wrapped under its own column.
std::string exit_codes_text(std::string_view subcommand) {
    std::span<const ExitCodeLine> codes = kLineExits;
    for (const SubcommandExits& sub : kSubcommandExits)
        if (sub.subcommand == subcommand) codes = sub.codes;
    std::string out = "Exit codes:\n";
    for (const ExitCodeLine& code : codes) {
        std::string line = fmt::format("  {:<4}", code.code);
        const std::size_t indent = line.size();
        bool first = true;
        for (const auto word : std::views::split(code.meaning, ' ')) {
            const std::string_view w(word.begin(), word.end());
            if (!first && line.size() + 1 + w.size() > kExitCodesWidth) {
                out += line + "\n";
                line = std::string(indent, ' ');
                first = true;
            }
            line += first ? w : fmt::format(" {}", w);
            first = false;
        }
        out += line + "\n";
    }
    return out + "\n`kyv commands` lists every command; `kyv help NAME` explains one.";
}

void print_error(std::string_view text) {
    fmt::print(stderr, "{}\n", terminal_line(text));
}

Result<shell::GatewayInfo> running_gateway() {
    const auto dir = TRY(platform::app_data_dir(util::kBundleIdentifier));
    return shell::find_running_gateway(dir);
}

// `kyv call`'s words, read here rather than by CLI11, which takes a word
// such as "[1,2]" for a list of its own and splits it. Before the name: -h or
// --help (the subcommand's help), or "--", which only marks where the name
// begins. After the name, up to a "--" (which only marks where the arguments
// that are left begin): -h or --help (the command's help). Any other word
// that begins with "-" (but "-" alone, which reads stdin) in either place is
// an unknown option, wherever it stands among the arguments. The rest are the
// arguments' text, joined with blanks.
struct CallLine {
    enum class Kind { Call, SubcommandHelp, CommandHelp, Usage };
    Kind kind = Kind::Call;
    std::string command;
    std::string text;  // Call: the arguments; Usage: what is wrong
};

CallLine read_call_line(std::span<char* const> words) {
    using Kind = CallLine::Kind;
    // What the option `word` asks for; none when it is no option.
    const auto option = [](std::string_view word, Kind help) -> std::optional<CallLine> {
        if (word == "-h" || word == "--help") return CallLine{help, {}, {}};
        if (word.starts_with('-') && word != "-" && word != "--")
            return CallLine{Kind::Usage,
                            {},
                            fmt::format("{} is no option of `kyv call`; `kyv call --help` lists "
                                        "its options (put -- before arguments that begin with -)",
                                        word)};
        return std::nullopt;
    };
    std::size_t at = 0;
    if (at < words.size()) {
        if (auto asked = option(words[at], Kind::SubcommandHelp)) return std::move(*asked);
        if (std::string_view(words[at]) == "--") ++at;
    }
    if (at == words.size())
        return {Kind::Usage, {}, "the command is required; `kyv call --help` says how to name one"};
    std::string command = words[at++];
    std::vector<std::string_view> args;
    for (bool options_end = false; at < words.size(); ++at) {
        const std::string_view word = words[at];
        if (!options_end && word == "--") {
            options_end = true;
            continue;
        }
        if (!options_end) {
            if (auto asked = option(word, Kind::CommandHelp)) {
                asked->command = std::move(command);
                return std::move(*asked);
            }
        }
        args.push_back(word);
    }
    return {Kind::Call, std::move(command), fmt::format("{}", fmt::join(args, " "))};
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

int call(const CLI::App& cli, const CLI::App& call_cmd, std::span<char* const> words) {
    CallLine line = read_call_line(words);
    if (line.kind == CallLine::Kind::SubcommandHelp)
        return fmt::print("{}", call_cmd.help(cli.get_name())), kCliDone;
    if (line.kind == CallLine::Kind::Usage) return print_error(line.text), kCliUsage;
    const std::string& command = line.command;
    if (find_command(command) == nullptr)
        return print_error(unknown_command_text(command)), kCliUsage;
    if (line.kind == CallLine::Kind::CommandHelp)
        return fmt::print("{}", *command_help(command)), kCliDone;
    std::string args = std::move(line.text);
    if (args == "-") {
        auto read = read_stdin_args();
        if (!read) return print_error(read.error()), kCliUsage;
        args = std::move(*read);
    }
    if (text::is_blank(args)) args.clear();  // no arguments, as when none are given
    auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnavailable;
    auto outcome = shell::call_command(*gateway, command, args);
    // A busy Kyv is asked again a few times, as it asks (shell::next_busy_wait),
    // each time only once the gateway file still names a Kyv that holds its port.
    std::chrono::seconds waited{0};
    for (int waits = 0; outcome && outcome->busy_wait; ++waits) {
        const auto wait = shell::next_busy_wait(*outcome->busy_wait, waits, waited);
        if (!wait) return print_error(outcome->rejection), kCliBusy;
        print_error(fmt::format("the running Kyv is busy; asking again in {} s", wait->count()));
        std::this_thread::sleep_for(*wait);
        waited += *wait;
        gateway = running_gateway();
        if (!gateway) return print_error(gateway.error()), kCliUnavailable;
        outcome = shell::call_command(*gateway, command, args);
    }
    if (!outcome)
        return print_error(fmt::format("could not reach the running Kyv: {}", outcome.error())),
               kCliUnavailable;
    if (!outcome->resolved) return print_error(outcome->rejection), kCliRejected;
    fmt::print("{}\n", terminal_json(outcome->reply));
    return kCliDone;
}

// Whether the Kyv of `followed` still runs and takes a subscription: the
// gateway file names it still, alive and holding its port, before anything
// is sent to that port again.
bool still_takes_subscriptions(const shell::GatewayInfo& followed) {
    const auto gateway = running_gateway();
    return gateway && gateway->token == followed.token && gateway->port == followed.port &&
           shell::takes_subscriptions(*gateway);
}

// Follows the events until Kyv goes away or drops the subscription, which is
// never a success: whoever reads them learns that no more will come, and why.
int events() {
    const auto gateway = running_gateway();
    if (!gateway) return print_error(gateway.error()), kCliUnavailable;
    const auto followed = shell::follow_events(*gateway, [](const std::string& message) {
        fmt::print("{}\n", terminal_json(message));
        std::fflush(stdout);
        return true;
    });
    // A subscription that ended without a close frame while the same Kyv still
    // takes one was dropped (shell::takes_subscriptions): it fell behind, and
    // then read nothing for so long that Kyv closed it before its close frame
    // could be read.
    if (followed &&
        (*followed == shell::EventsEnd::FellBehind ||
         (*followed == shell::EventsEnd::Ended && still_takes_subscriptions(*gateway)))) {
        print_error(
            "this subscription fell behind the running Kyv's events (more than 64 MiB of them "
            "waited unsent), so Kyv dropped it: the events after those printed were not printed");
        return kCliFellBehind;
    }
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
    // A subcommand's help, as its --help gives it.
    for (const CLI::App* sub : cli.get_subcommands({}))
        if (sub->get_name() == name) return fmt::print("{}", sub->help(cli.get_name())), kCliDone;
    const auto text = command_help(name);
    if (!text) return print_error(unknown_command_text(name)), kCliUsage;
    fmt::print("{}", *text);
    return kCliDone;
}

}  // namespace

int cli_main(int argc, char** argv) {
    // Without a word Kyv runs the application: there is nothing to parse, so
    // its start does not build the parser and its help texts.
    if (argc < 2) run();
    CLI::App cli{
        "Kyv, a local-first personal assistant. Without a subcommand it runs the application.",
        "kyv"};
    cli.require_subcommand(0, 1);
    cli.set_version_flag("-V,--version", std::string(util::kVersion));
    cli.footer(exit_codes_text({}));

    // Declared for its help: its words are read by read_call_line.
    std::string command;
    std::vector<std::string> args;
    auto* call_cmd =
        cli.add_subcommand("call", "Call a command of the running Kyv and print its reply");
    call_cmd->add_option("command", command, "The command's name, such as boot_health")->required();
    call_cmd->add_option("json", args,
                         "The arguments as a JSON object (default {}); - reads them from stdin; "
                         "the words after the name are joined with blanks. Among them, -h or "
                         "--help gives the command's help instead (as `kyv help NAME`), any "
                         "other word that begins with - is an unknown option, and \"--\" marks "
                         "where the words that are only arguments begin");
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

    bool first_is_subcommand = false;
    for (CLI::App* sub : cli.get_subcommands({})) {
        sub->footer(exit_codes_text(sub->get_name()));
        if (argc > 1 && sub->get_name() == argv[1]) first_is_subcommand = true;
    }
    // The call's words are read as they are (read_call_line).
    if (argc > 1 && std::string_view(argv[1]) == call_cmd->get_name())
        return call(cli, *call_cmd, std::span<char* const>(argv + 2, argv + argc));
    // A first word that is no option and no subcommand: CLI11 would call it
    // only an argument it did not expect.
    if (argc > 1 && argv[1][0] != '-' && !first_is_subcommand)
        return print_error(
                   fmt::format("kyv has no subcommand named {}; `kyv --help` lists them", argv[1])),
               kCliUsage;
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's message quotes the words it was given.
        std::ostringstream said;
        const int code = cli.exit(e, std::cout, said);
        std::istringstream lines(said.str());
        for (std::string line; std::getline(lines, line);) print_error(line);
        return code == 0 ? kCliDone : kCliUsage;
    }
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
