/*
 * Renders the command table for `kyv commands`, `kyv help` and a call's own help, as plain text or
 * as JSON. Each public function walks the table's rows and hands their argument specs to helpers
 * that name types, gather the shapes behind them and lay those out in columns or as objects. A
 * text argument's fixed words are shown with the argument itself, while records and enumerations
 * are gathered once per command and described after the arguments. The text and JSON helpers for
 * shapes branch in the same order, so a new kind of shape has to be added to both. Nothing here
 * prints: the callers write the returned values.
 */
#include "app/command_help.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_table.hpp"

namespace kyv::app {
namespace {

using command::ArgShape;
using command::ArgSpec;
using command::ArgType;
using command::CommandRow;

// The width the word lists of the help are wrapped at.
constexpr std::size_t kHelpWidth = 80;

std::string_view help_mode_word(const CommandRow& row) {
    return row.kind == command::CommandKind::Async ? "async" : "sync";
}

// The argument's type without the "?" of an optional one.
std::string help_type_text(const ArgSpec& arg) {
    // A record is called by its own name, so the reader can find it among the shapes described
    // further on.
    switch (arg.type) {
        case ArgType::Record:
            return std::string(arg.record);
        case ArgType::RecordList:
            return fmt::format("list of {}", arg.record);
        default: {
            std::string_view word = command::arg_type_word(arg.type);
            // Callers state optionality themselves, as a "?" after the type or as a
            // required/optional word, so a mark left here would say it twice.
            if (word.ends_with('?')) word.remove_suffix(1);
            return std::string(word);
        }
    }
}

std::span<const ArgSpec> help_args_of(const CommandRow& row) {
    // Views the first arg_count entries in place, without copying, so the span must not outlive
    // the row.
    return {row.args.data(), row.arg_count};
}

std::vector<std::string> help_aliases_of(const CommandRow& row) {
    std::vector<std::string> names;
    for (const command::CommandAlias& alias : command_aliases())
        if (alias.target == row.name) names.emplace_back(alias.name);
    return names;
}

// Adds `shape` and the shapes its members name, each once, in order of first
// mention.
void add_shapes(const ArgShape& shape, std::vector<const ArgShape*>& found) {
    // Shapes are compared by address, not by name, and the pointers are kept, so each shape
    // function has to return a reference to one lasting object.
    if (std::ranges::find(found, &shape) != found.end()) return;
    // Recorded before its members are visited, which is what ends the recursion when shapes name
    // each other: with A naming B and B naming A, the second visit to A returns at once.
    found.push_back(&shape);
    const auto add_members = [&found](const std::vector<command::MemberShape>& members) {
        for (const command::MemberShape& member : members)
            if (member.shape != nullptr) add_shapes(member.shape(), found);
    };
    // The walk goes depth first: if A names B and C, and B names D, the order is A, B, D, C.
    add_members(shape.members);
    for (const command::VariantShape& variant : shape.variants) add_members(variant.members);
}

// The records and enumerations the row's arguments name (a text's fixed words
// are told beside it).
std::vector<const ArgShape*> help_shapes_of(const CommandRow& row) {
    std::vector<const ArgShape*> found;
    for (const ArgSpec& arg : help_args_of(row))
        if (arg.shape != nullptr && !command::is_text_arg(arg.type)) add_shapes(arg.shape(), found);
    return found;
}

std::string quoted_word(std::string_view word) {
    // Dumping through JSON adds the quotes and escapes quotes, backslashes and control characters,
    // so a word appears just as it must be typed in the arguments.
    return nlohmann::json(word).dump();
}

// `words` quoted, after `lead`, wrapped at kHelpWidth with an indent of two.
std::string help_word_lines(std::string_view lead, const std::vector<std::string_view>& words) {
    std::string out(lead);
    // One blank here and one before each item give the indent of two; a size of 1 therefore means
    // the line is still empty.
    std::string line = " ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string item = quoted_word(words[i]) + (i + 1 < words.size() ? "," : "");
        // An empty line is never broken, so a word wider than the limit gets a line of its own
        // instead of leaving a blank one above it. With 70 characters on the line, an item of 9
        // still fits (70 + 1 + 9 = 80) and one of 10 starts a new line.
        if (line.size() > 1 && line.size() + 1 + item.size() > kHelpWidth) {
            out += line + "\n";
            line = " ";
        }
        line += " " + item;
    }
    return out + line + "\n";
}

// The members' table, each line indented by `indent`.
std::string help_member_lines(const std::vector<command::MemberShape>& members,
                              std::size_t indent) {
    // Both columns are measured over all members first, so that every line of the table can be
    // padded to the same widths.
    std::size_t key_width = 0;
    std::size_t type_width = 0;
    for (const command::MemberShape& member : members) {
        key_width = std::max(key_width, member.key.size());
        type_width = std::max(type_width, command::member_type(member).size());
    }
    std::string out;
    for (const command::MemberShape& member : members)
        out += fmt::format("{:{}}{:<{}}  {:<{}}  {}\n", "", indent, member.key, key_width,
                           command::member_type(member), type_width,
                           member.required ? "required" : "optional");
    return out;
}

// What becomes of what the shape does not name, when its reader takes it.
std::string help_others_line(const ArgShape& shape) {
    return shape.others.empty() ? std::string() : fmt::format("  {}\n", shape.others);
}

// What `name`, a text of the word set `shape`, takes: its words, and what
// becomes of any other text when the reader takes one.
std::string help_words_text(std::string_view name, const ArgShape& shape) {
    // Without fixed words there is no list to print, and the shape's "others" text alone says what
    // happens to the value.
    if (shape.words.empty()) return fmt::format("{} is any text. {}\n", name, shape.others);
    return help_word_lines(fmt::format("{} is one of these texts:\n", name), shape.words) +
           help_others_line(shape);
}

std::string help_shape_text(const ArgShape& shape) {
    // Variants are tested before members, and a shape with neither is taken for a word set;
    // shape_json decides in the same order.
    if (!shape.variants.empty()) {
        std::string out = fmt::format("{} is an object whose \"{}\" says which of these it is:\n",
                                      shape.name, shape.tag_key);
        for (const command::VariantShape& variant : shape.variants) {
            out += fmt::format("  \"{}\": {}\n", shape.tag_key, quoted_word(variant.tag));
            out += help_member_lines(variant.members, 4);
        }
        return out;
    }
    if (!shape.members.empty())
        return fmt::format("{} is an object with these members:\n{}{}", shape.name,
                           help_member_lines(shape.members, 2), help_others_line(shape));
    return help_words_text(shape.name, shape);
}

nlohmann::ordered_json members_json(const std::vector<command::MemberShape>& members) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const command::MemberShape& member : members)
        out.push_back({{"name", member.key},
                       {"type", command::member_type(member)},
                       {"required", member.required}});
    return out;
}

// `out` with the shape's "others", when its reader takes what it does not name.
nlohmann::ordered_json with_others(nlohmann::ordered_json out, const ArgShape& shape) {
    if (!shape.others.empty()) out["others"] = shape.others;
    return out;
}

// A word set's "words", and its "others" when the reader takes other texts.
nlohmann::ordered_json words_json(const ArgShape& shape) {
    return with_others({{"words", shape.words}}, shape);
}

nlohmann::ordered_json shape_json(const ArgShape& shape) {
    if (!shape.variants.empty()) {
        // Made an array explicitly, because a default-constructed JSON value is null.
        nlohmann::ordered_json variants = nlohmann::ordered_json::array();
        for (const command::VariantShape& variant : shape.variants)
            variants.push_back({{"tag", variant.tag}, {"members", members_json(variant.members)}});
        return {{"tag", shape.tag_key}, {"variants", std::move(variants)}};
    }
    if (!shape.members.empty())
        return with_others({{"members", members_json(shape.members)}}, shape);
    return words_json(shape);
}

}  // namespace

std::string commands_listing() {
    // Aliases count towards the width too, since they are listed in the same name column as the
    // commands.
    std::size_t width = 0;
    for (const CommandRow& row : command_rows()) width = std::max(width, row.name.size());
    for (const command::CommandAlias& alias : command_aliases())
        width = std::max(width, alias.name.size());
    const auto line_of = [&](std::string_view name, const CommandRow& row, std::string_view rest) {
        std::string line = fmt::format("{:<{}}  {:<5}  {}", name, width, help_mode_word(row), rest);
        // A command without arguments would otherwise end in the padding after its mode. The mode
        // word is always on the line, so the search finds a character to stop at.
        line.erase(line.find_last_not_of(' ') + 1);
        return line + '\n';
    };
    std::string out;
    for (const CommandRow& row : command_rows()) {
        std::vector<std::string> args;
        for (const ArgSpec& arg : help_args_of(row))
            args.push_back(fmt::format("{}: {}{}", arg.key, help_type_text(arg),
                                       command::is_optional(arg.type) ? "?" : ""));
        out += line_of(row.name, row, fmt::format("{}", fmt::join(args, ", ")));
        // Aliases come straight after their command, with its mode, and show the target's name in
        // place of the arguments.
        for (const std::string& alias : help_aliases_of(row))
            out += line_of(alias, row, fmt::format("{}{}", kAliasMark, row.name));
    }
    return out;
}

std::string unknown_command_text(std::string_view name) {
    // The name is put in as it was typed; the command line passes this text through print_error,
    // which makes it fit for a terminal.
    return fmt::format("Kyv has no command named {}; `kyv commands` lists them", name);
}

nlohmann::ordered_json commands_json() {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CommandRow& row : command_rows()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const ArgSpec& arg : help_args_of(row)) {
            nlohmann::ordered_json entry{{"name", arg.key},
                                         {"type", help_type_text(arg)},
                                         {"required", !command::is_optional(arg.type)}};
            // The words join the argument's own entry, beside "name", "type" and "required";
            // help_shapes_of skips text arguments, so they do not turn up again under "types".
            if (arg.shape != nullptr && command::is_text_arg(arg.type))
                entry.update(words_json(arg.shape()));
            args.push_back(std::move(entry));
        }
        // Starts as an object so that a command without shapes gives {} rather than null. Entries
        // are keyed by shape name, so two different shapes of one command must not share a name,
        // or the later would replace the earlier.
        nlohmann::ordered_json types = nlohmann::ordered_json::object();
        for (const ArgShape* shape : help_shapes_of(row))
            types[std::string(shape->name)] = shape_json(*shape);
        all.push_back({{"name", row.name},
                       {"mode", help_mode_word(row)},
                       {"arguments", std::move(args)},
                       {"types", std::move(types)},
                       {"aliases", help_aliases_of(row)}});
    }
    return all;
}

std::optional<std::string> command_help(std::string_view name) {
    const CommandRow* row = find_command(name);
    // No value means an unknown name, which the help subcommand reports as bad usage; `kyv call`
    // looks the name up before it asks for help, so it reads the result without a check.
    if (row == nullptr) return std::nullopt;
    std::string out;
    // An alias finds its target's row, so a differing name means the reader asked by alias;
    // everything below then uses the row's own name.
    if (row->name != name) out += fmt::format("{} is another name for {}.\n\n", name, row->name);
    out += fmt::format("{} ({})\n", row->name,
                       row->kind == command::CommandKind::Async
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
            out +=
                fmt::format("  {:<{}}  {:<{}}  {}\n", arg.key, key_width, help_type_text(arg),
                            type_width, command::is_optional(arg.type) ? "optional" : "required");
        for (const ArgSpec& arg : args)
            if (arg.shape != nullptr && command::is_text_arg(arg.type))
                out += "\n" + help_words_text(arg.key, arg.shape());
        for (const ArgShape* shape : help_shapes_of(*row)) out += "\n" + help_shape_text(*shape);
        // The sample call holds just the required arguments, with … where a value goes. In the
        // format string doubled braces print as one, so required arguments a and b give
        // '{"a":…,"b":…}', and a command whose arguments are all optional gives '{}'.
        std::vector<std::string> example;
        for (const ArgSpec& arg : args)
            if (!command::is_optional(arg.type))
                example.push_back(fmt::format("\"{}\":…", arg.key));
        out += fmt::format("\n  kyv call {} '{{{}}}'\n", row->name, fmt::join(example, ","));
    }
    const auto aliases = help_aliases_of(*row);
    if (!aliases.empty()) out += fmt::format("\nAlso called {}.\n", fmt::join(aliases, ", "));
    return out;
}

}  // namespace kyv::app
