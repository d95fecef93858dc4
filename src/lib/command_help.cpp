/*
 * Renders the command table as help: a plain listing, a JSON array and a page for one command.
 * Each form reads the rows and aliases of command_table.cpp afresh and keeps nothing between
 * calls, so a new row shows up without a change here. The small helpers turn a row's kind,
 * arguments and aliases into words, which keeps the three forms in agreement.
 */
#include "lib/command_help.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/command_table.hpp"

namespace kyv::lib {
namespace {

using ipc::ArgSpec;
using ipc::ArgType;
using ipc::CommandRow;

std::string_view help_mode_word(const CommandRow& row) {
    return row.kind == ipc::CommandKind::Async ? "async" : "sync";
}

// The argument's type without the "?" of an optional one.
std::string help_type_text(const ArgSpec& arg) {
    switch (arg.type) {
        case ArgType::Record:
            return std::string(arg.record);
        case ArgType::RecordList:
            return fmt::format("list of {}", arg.record);
        default: {
            // Callers mark optional arguments in their own way, so a "?" at the end of the word is
            // cut off here to avoid showing it twice.
            std::string_view word = ipc::arg_type_word(arg.type);
            if (word.ends_with('?')) word.remove_suffix(1);
            return std::string(word);
        }
    }
}

// The row stores its arguments in a fixed array; only the first arg_count entries are real.
std::span<const ArgSpec> help_args_of(const CommandRow& row) {
    return {row.args.data(), row.arg_count};
}

std::vector<std::string> help_aliases_of(const CommandRow& row) {
    std::vector<std::string> names;
    for (const ipc::CommandAlias& alias : command_aliases())
        if (alias.target == row.name) names.emplace_back(alias.name);
    return names;
}

}  // namespace

std::string commands_listing() {
    // Aliases are measured along with the names because they get lines of their own in the same
    // column.
    std::size_t width = 0;
    for (const CommandRow& row : command_rows()) width = std::max(width, row.name.size());
    for (const ipc::CommandAlias& alias : command_aliases())
        width = std::max(width, alias.name.size());
    const auto line_of = [&](std::string_view name, const CommandRow& row, std::string_view rest) {
        std::string line = fmt::format("{:<{}}  {:<5}  {}", name, width, help_mode_word(row), rest);
        // A command without arguments has an empty last column, which would leave the padding as
        // blanks at the end of the line.
        line.erase(line.find_last_not_of(' ') + 1);
        return line + '\n';
    };
    std::string out;
    for (const CommandRow& row : command_rows()) {
        std::vector<std::string> args;
        for (const ArgSpec& arg : help_args_of(row))
            args.push_back(fmt::format("{}: {}{}", arg.key, help_type_text(arg),
                                       ipc::is_optional(arg.type) ? "?" : ""));
        out += line_of(row.name, row, fmt::format("{}", fmt::join(args, ", ")));
        for (const std::string& alias : help_aliases_of(row))
            out += line_of(alias, row, fmt::format("{}{}", kAliasMark, row.name));
    }
    return out;
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("Kyv has no command named {}; `kyv commands` lists them", name);
}

nlohmann::ordered_json commands_json() {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CommandRow& row : command_rows()) {
        // Starting from array() makes a command without arguments show [] and not null.
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const ArgSpec& arg : help_args_of(row))
            args.push_back({{"name", arg.key},
                            {"type", help_type_text(arg)},
                            {"required", !ipc::is_optional(arg.type)}});
        all.push_back({{"name", row.name},
                       {"mode", help_mode_word(row)},
                       {"arguments", std::move(args)},
                       {"aliases", help_aliases_of(row)}});
    }
    return all;
}

std::optional<std::string> command_help(std::string_view name) {
    const CommandRow* row = find_command(name);
    if (row == nullptr) return std::nullopt;
    std::string out;
    // find_command answers an alias with its target's row, so the names differ exactly then: asked
    // for commerce_inventory_list, the page opens by naming commerce_products_list.
    if (row->name != name) out += fmt::format("{} is another name for {}.\n\n", name, row->name);
    out += fmt::format("{} ({})\n", row->name,
                       row->kind == ipc::CommandKind::Async
                           ? "asynchronous: it runs as a task of its own"
                           : "synchronous");
    const auto args = help_args_of(*row);
    if (args.empty()) {
        out += fmt::format("\nIt takes no arguments:\n  kyv call {}\n", row->name);
    } else {
        std::size_t key_width = 0;
        std::size_t type_width = 0;
        for (const ArgSpec& arg : args) {
            key_width = std::max(key_width, arg.key.size());
            type_width = std::max(type_width, help_type_text(arg).size());
        }
        out += "\nIts arguments, as one JSON object:\n";
        for (const ArgSpec& arg : args)
            out += fmt::format("  {:<{}}  {:<{}}  {}\n", arg.key, key_width, help_type_text(arg),
                               type_width, ipc::is_optional(arg.type) ? "optional" : "required");
        // Holds the required arguments only. For env_check that is agentId and capability, without
        // scope; when all are optional the example is '{}'.
        std::vector<std::string> example;
        for (const ArgSpec& arg : args)
            if (!ipc::is_optional(arg.type)) example.push_back(fmt::format("\"{}\":…", arg.key));
        // In a fmt format string {{ and }} each print one brace, so '{{{}}}' puts the joined
        // members between single braces.
        out += fmt::format("\n  kyv call {} '{{{}}}'\n", row->name, fmt::join(example, ","));
    }
    const auto aliases = help_aliases_of(*row);
    if (!aliases.empty()) out += fmt::format("\nAlso called {}.\n", fmt::join(aliases, ", "));
    return out;
}

}  // namespace kyv::lib
