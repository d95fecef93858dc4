#include "app/cli.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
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

// The exit codes, each with the subcommands that can end with it.
struct ExitCode {
    std::string_view line;
    std::string_view given_by;  // the subcommands' names, blank-separated
};
constexpr ExitCode kExitCodes[] = {
    {"  0   done: the command answered (its reply is on stdout)",
     "call commands help page recover"},
    {"  1   Kyv rejected the call, or `kyv recover` wrote nothing (the reason is on stderr)",
     "call recover"},
    {"  2   bad usage: an unknown option, subcommand or command name",
     "call commands help events page recover"},
    {"  3   `kyv recover` put a database in place that lacks part of the damaged one", "recover"},
    {"  69  no running Kyv could be reached, or it went away", "call events page"},
};

// The help's footer: the exit codes `subcommand` can give (all of them for
// the whole command line, `subcommand` empty).
std::string exit_codes_text(std::string_view subcommand) {
    std::string out = "Exit codes:\n";
    for (const ExitCode& code : kExitCodes) {
        const std::string names = fmt::format(" {} ", code.given_by);
        if (subcommand.empty() || names.find(fmt::format(" {} ", subcommand)) != std::string::npos)
            out += fmt::format("{}\n", code.line);
    }
    return out + "\n`kyv commands` lists every command; `kyv help NAME` explains one.";
}

// The Unicode control that reorders the text around it (an embedding, an
// override or an isolate, U+202A to U+202E and U+2066 to U+2069) whose UTF-8
// form starts at `text[i]`, if one does: written out, it could make a text
// read otherwise than it is. All of them are E2 80 xx or E2 81 xx.
std::optional<char32_t> bidi_control_at(std::string_view text, std::size_t i) {
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return std::nullopt;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (second != 0x80 && second != 0x81) return std::nullopt;
    const char32_t c = 0x2000 + ((second & 0x3FU) << 6U) + (third & 0x3FU);
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return c;
    return std::nullopt;
}

// `text` as it may reach a terminal: valid UTF-8, every control character
// (the line break and the tab too) and every bidirectional control written as
// \u{hex}, so that a text from elsewhere (a rejection quoting its input, say)
// can neither hide itself, pose as several lines, nor drive the terminal.
std::string terminal_text(std::string_view text) {
    const std::string valid = text::from_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
            out += fmt::format("\\u{{{:x}}}", next);
            ++i;
        } else if (const auto control = bidi_control_at(valid, i)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*control));
            i += 2;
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

// `kyv call`'s words, read here rather than by CLI11, which takes a word
// such as "[1,2]" for a list of its own and splits it. Before the name: -h or
// --help (the subcommand's help), or "--", which only marks where the name
// begins. Right after the name: -h or --help (the command's help), or "--",
// which only marks where the arguments begin. Any other word that begins
// with "-" (but "-" alone, which reads stdin) in either place is an unknown
// option. The rest are the arguments' text, joined with blanks.
struct CallLine {
    enum class Kind { Call, SubcommandHelp, CommandHelp, Usage };
    Kind kind = Kind::Call;
    std::string command;
    std::string text;  // Call: the arguments; Usage: what is wrong
};

CallLine read_call_line(std::span<char* const> words) {
    using Kind = CallLine::Kind;
    std::size_t at = 0;
    // The option at `at`, if the word there is one.
    const auto option = [&]() -> std::optional<CallLine> {
        if (at == words.size()) return std::nullopt;
        const std::string_view word = words[at];
        if (word == "-h" || word == "--help")
            return CallLine{at == 0 ? Kind::SubcommandHelp : Kind::CommandHelp, {}, {}};
        if (word == "--") {
            ++at;
        } else if (word.starts_with('-') && word != "-") {
            return CallLine{Kind::Usage,
                            {},
                            fmt::format("{} is no option of `kyv call`; `kyv call --help` lists "
                                        "its options (put -- before arguments that begin with -)",
                                        word)};
        }
        return std::nullopt;
    };
    if (auto asked = option()) return std::move(*asked);
    if (at == words.size())
        return {Kind::Usage, {}, "the command is required; `kyv call --help` says how to name one"};
    std::string command = words[at++];
    if (auto asked = option()) {
        asked->command = std::move(command);
        return std::move(*asked);
    }
    return {Kind::Call, std::move(command), fmt::format("{}", fmt::join(words.subspan(at), " "))};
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
                         "the words after the name are joined with blanks. Right after the "
                         "name, -h or --help gives the command's help instead (as `kyv help "
                         "NAME`), any other word that begins with - is an unknown option, and "
                         "\"--\" marks where arguments that begin with - start");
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
        const int code = cli.exit(e);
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
