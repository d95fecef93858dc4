/*
 * Turns the JSON arguments of a call into typed values or a rejection text. An argument passes
 * through find_arg, which locates it and refuses repeated keys and NUL characters, and then
 * through the ArgCodec reader of its type. Readers return inner texts that know neither command
 * nor key; read_arg in the header adds both, while find_arg wraps its own errors itself. The
 * functions share no state, and the pointers handed out lead into the caller's JSON.
 */
#include "command/command_args.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kyv::command {
namespace {

using nlohmann::json;

// Strings in a description are cut so that a wrong-typed megabyte of Base64
// does not come back whole in the error.
constexpr std::size_t kShownStringBytes = 64;

// Gives the text as a quoted, escaped JSON string. The replace handler matters because dump would
// otherwise throw on invalid UTF-8, and this runs while an error is being reported.
std::string shown_string(const std::string& text) {
    if (text.size() <= kShownStringBytes) {
        return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // text[cut] is the first byte left out; if it continues a character, that character is dropped
    // whole. With a three-byte character at bytes 63 to 65, cut goes from 64 to 63.
    std::size_t cut = kShownStringBytes;
    // Back off to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string shown =
        json(text.substr(0, cut)).dump(-1, ' ', false, json::error_handler_t::replace);
    // The last byte of the dump is the closing quote, so the ellipsis lands inside the quotes.
    shown.insert(shown.size() - 1, "…");
    return shown;
}

// What a JSON value is, in the words of the readers' texts.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            // dump keeps the fraction of a whole number, so 16000.0 is shown as such and not as an
            // integer.
            return fmt::format("floating point `{}`", value.dump());
        case json::value_t::string:
            return fmt::format("string {}", shown_string(value.get_ref<const std::string&>()));
        case json::value_t::array:
            return "a sequence";
        case json::value_t::object:
            return "a map";
        default:
            return "an unsupported value";
    }
}

// An integer argument: a JSON integer whose value fits [lo, hi].
template <class Int>
Result<Int> read_integer(const json& value, std::string_view expected) {
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    // Unsigned has to be tested first, since is_number_integer is true for unsigned values as
    // well. Read as int64, 18446744073709551615 would turn into -1 and a valid u64 would be
    // refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi)) return fail(invalid_value_text(value, expected));
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        // For the unsigned types lo is 0, so -1 stops here and never reaches the cast, which would
        // wrap it.
        if (v < static_cast<std::int64_t>(lo)) return fail(invalid_value_text(value, expected));
        // The v > 0 test keeps negatives out of the unsigned comparison: -5 cast to uint64 is huge
        // and would be refused for an i32.
        if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(hi)) {
            return fail(invalid_value_text(value, expected));
        }
        return static_cast<Int>(v);
    }
    // Fractions and floats end here, 16000.0 included, as a wrong type and not as a wrong value.
    return fail(invalid_type_text(value, expected));
}

// Works on the view's length, so a NUL in the middle of the text is found too.
bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Where `value` holds a NUL character, as the inner text of its refusal
// (prefixed with the field and the item that lead there); none when nowhere.
std::optional<std::string> nul_inside(const json& value) {
    if (value.is_string()) {
        if (holds_nul(value.get_ref<const std::string&>())) return std::string(kTextHasNul);
    } else if (value.is_array()) {
        // Each level puts its own step in front of the inner text: for {"a": ["x", s]} with a NUL
        // in s, the result is "field `a`: item 1: text contains a NUL character".
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto inner = nul_inside(value[i])) return list_item_text(i, *inner);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // The key is tested before its member because the member's refusal quotes the key; a
            // key with a NUL gets a fixed text that does not repeat it.
            if (holds_nul(key)) return std::string(kFieldNameHasNul);
            if (auto inner = nul_inside(member)) return fmt::format("field `{}`: {}", key, *inner);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view arg_type_word(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "text";
        case ArgType::OptText:
            return "text?";
        case ArgType::Bool:
            return "bool";
        case ArgType::OptBool:
            return "bool?";
        case ArgType::U32:
            return "u32";
        case ArgType::OptU32:
            return "u32?";
        case ArgType::U64:
            return "u64";
        case ArgType::OptU64:
            return "u64?";
        case ArgType::I64:
            return "i64";
        case ArgType::OptI64:
            return "i64?";
        case ArgType::F64:
            return "f64";
        case ArgType::TextList:
            return "list of text";
        case ArgType::OptTextList:
            return "list of text?";
        case ArgType::NumberMap:
            return "map of f64";
        case ArgType::OptNumberMap:
            return "map of f64?";
        case ArgType::Object:
            return "object";
        case ArgType::OptObject:
            return "object?";
        case ArgType::Record:
            return "record";
        case ArgType::RecordList:
            return "list of record";
    }
    // Reached only by a value outside the enumerators, as the switch covers each of them.
    return "unknown";
}

// The outermost layer of a rejection; `inner` must not have been wrapped already, or the prefix
// would appear twice.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

std::string invalid_type_text(const json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value_text(const json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// The index counts from 0, as the readers' loops do.
std::string list_item_text(std::size_t index, std::string_view inner) {
    return fmt::format("item {}: {}", index, inner);
}

// The returned pointer leads into source.object, so it is good only while that JSON lives
// unchanged. The order of the checks decides which error a caller sees when several apply.
Result<const json*> find_arg(const ArgSource& source, std::string_view key, bool optional) {
    // Refused for an optional argument as well: a byte payload does not count as "absent".
    if (source.object == nullptr) {
        return fail(
            invalid_args_text(key, source.command, bytes_payload_text(source.command, key)));
    }
    const json& args = *source.object;
    // Arguments that are not an object carry no keys.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
        if (optional) return nullptr;
        return fail(invalid_args_text(key, source.command, missing_key_text(source.command, key)));
    }
    // `member` is compared with the argument asked for, while the text names `key`, the one that
    // was repeated. A repeat therefore refuses only the argument it belongs to. This comes before
    // the null test, so an optional argument given twice is refused even if its value is null.
    for (const kyv::json::Duplicate& duplicate : source.duplicates) {
        if (duplicate.member == key) {
            return fail(invalid_args_text(
                key, source.command, kyv::json::ReadError::duplicate_key(duplicate.key).text()));
        }
    }
    // A required null goes on to its reader, which answers for example "invalid type: null,
    // expected a boolean".
    if (it->is_null() && optional) return nullptr;
    // A NUL would cut a path, a scope or a name short wherever it is passed
    // on as a C string, so no argument holds one.
    if (auto nul = nul_inside(*it)) return fail(invalid_args_text(key, source.command, *nul));
    return &*it;
}

Result<std::string> ArgCodec<std::string>::read(const json& value) {
    if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

Result<bool> ArgCodec<bool>::read(const json& value) {
    if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
}

// A member that is present but null is returned like any other, leaving its converter to judge it.
// On a value that is not an object, find gives end(), so the text is again "missing field".
Result<const json*> record_member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::int32_t> read_i32(const json& value) {
    return read_integer<std::int32_t>(value, "i32");
}

Result<std::uint32_t> ArgCodec<std::uint32_t>::read(const json& value) {
    return read_integer<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> ArgCodec<std::uint64_t>::read(const json& value) {
    return read_integer<std::uint64_t>(value, "u64");
}

Result<std::int64_t> ArgCodec<std::int64_t>::read(const json& value) {
    return read_integer<std::int64_t>(value, "i64");
}

Result<double> ArgCodec<double>::read(const json& value) {
    // Integers pass too, so 3 is read as 3.0.
    if (!value.is_number()) return fail(invalid_type_text(value, "f64"));
    return value.get<double>();
}

Result<std::vector<std::string>> ArgCodec<std::vector<std::string>>::read(const json& value) {
    if (!value.is_array()) return fail(invalid_type_text(value, "a sequence of strings"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = ArgCodec<std::string>::read(value[i]);
        // The first bad item ends the read and nothing partial is returned: ["a", 5] gives "item
        // 1: invalid type: integer `5`, expected a string".
        if (!item) return fail(list_item_text(i, item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

Result<NumberMap> ArgCodec<NumberMap>::read(const json& value) {
    if (!value.is_object()) return fail(invalid_type_text(value, "a map"));
    // An empty object gives an empty map. The first value that is not a number ends the read, with
    // a text that does not name its entry.
    NumberMap numbers;
    for (const auto& [name, number] : value.items())
        numbers.emplace(name, TRY(ArgCodec<double>::read(number)));
    return numbers;
}

Result<json> ArgCodec<json>::read(const json& value) {
    if (!value.is_object()) return fail(invalid_type_text(value, "a map"));
    // Returns a copy, so the result does not depend on the call's JSON staying alive.
    return value;
}

void add_shown(nlohmann::ordered_json& shown, const std::string& value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, bool value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, std::uint32_t value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, std::uint64_t value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, std::int64_t value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, double value) {
    shown.push_back(value);
}
// The whole list becomes one element of `shown`; its items are not spliced in, so one argument
// stays one entry.
void add_shown(nlohmann::ordered_json& shown, const std::vector<std::string>& value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, const NumberMap& value) {
    shown.push_back(value);
}
void add_shown(nlohmann::ordered_json& shown, const json& value) {
    // Key order is the one `value` already iterates in; the conversion does not bring back the
    // order of the call's text.
    shown.push_back(nlohmann::ordered_json(value));
}
// An absent optional still takes a place, so the entries after it keep their positions.
void add_shown(nlohmann::ordered_json& shown, std::nullptr_t) {
    shown.push_back(nullptr);
}

}  // namespace kyv::command
