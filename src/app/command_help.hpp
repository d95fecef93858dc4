// What `kyv commands` and `kyv help NAME` print, read from the command table
// itself (command_table.hpp): a command added to the table is listed and
// explained with no second list to keep.
//
// A command's mode is "sync" or "async" (its row's kind); each argument has
// its camelCase key, its type (the table's word without the "?" of an
// optional one: "text", "bool", "u32", "u64", "i64", "f64", "list of text",
// "object", or the name of a record the command's module reads, such as
// "OverlayMode", or "list of" that name) and whether it may be left out.
// The help also explains every record and enumeration the arguments name
// (members with their types, words, tagged variants; nested ones too) and
// the fixed words of a text argument (and what becomes of any other text
// where its reader takes one), from their shapes (command/arg_shape.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv::app {

// One line per row of the table, in table order: the name, the mode and the
// arguments ("key: type", "key: type?" for one that may be left out), in
// aligned columns, such as
//   settings_set                  sync   key: text, value: text
// and after a row one line for each other name that leads to it, the row's
// name after kAliasMark:
//   commerce_inventory_list       sync   alias of commerce_products_list
std::string commands_listing();
inline constexpr std::string_view kAliasMark = "alias of ";

// What the command line says of a name the table does not have.
std::string unknown_command_text(std::string_view name);

// The same as a JSON array, one object per row:
//   {"name", "mode",
//    "arguments": [{"name", "type", "required"[, "words": [...][, "others"]]}, ...],
//    "types": {record or enumeration name: its shape, for each one named},
//    "aliases": [other names that lead to this row]}
// where a text argument with fixed words carries them, and a shape is
// {"words": [...]}, {"members": [{"name", "type", "required"}, ...]} or
// {"tag": member, "variants": [{"tag": word, "members": [...]}, ...]}; a word
// set whose reader takes any other text too has "others": the sentence that
// says what becomes of one.
nlohmann::ordered_json commands_json();

// The help of the command `name` (a row's name or an alias), or nothing when
// the table has no such name.
std::optional<std::string> command_help(std::string_view name);

}  // namespace kyv::app
