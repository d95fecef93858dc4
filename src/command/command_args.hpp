// Reading a command's JSON arguments: one reader per argument type of the
// command table, each taking the value under its camelCase key from the
// call's arguments object and converting it to the body's parameter type.
//
// What each type accepts:
//   text, bool, u32, u64, i64, f64, list of text, map of f64, object
//       required: a missing key, null or a value of another JSON type is an
//       error. Integers take JSON integers within the type's range only (no
//       fraction, no "16000.0", no string of digits, no clamping); f64 takes
//       any JSON number, and so does each value of a map of f64 (an object of
//       name -> number).
//   the same with `?` (std::optional<T>)
//       a missing key and null both give "absent"; anything else is read as T.
//   a named record or enumeration (any other type T)
//       read by `Result<T> parse_arg(std::type_identity<T>, const nlohmann::json&)`,
//       which the owning module declares next to T (found by ADL); a missing
//       key or null is an error before it is called. `std::vector<T>` of such
//       a type takes a JSON array and parses each item the same way.
//
// Every failure comes back as the whole rejection text,
//   "invalid args `{key}` for command `{command}`: {inner}",
// whose inner text is "command {} missing required key {}", the bytes-payload
// text, "duplicate field `{k}`" when the call's text gave a key twice anywhere
// in the argument (its own key included), "text contains a NUL character"
// when a text anywhere in the argument holds one (led by "field `{k}`: " and
// "item {i}: " for where it sits inside; "a field name contains a NUL
// character" for a key), or the reader's own description of the mismatch
// ("invalid type: string \"abc\", expected u64", "invalid value: integer
// `-1`, expected u32"). A call with an argument refused never reaches its
// body, so nothing of it is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/arg_shape.hpp"
#include "json/reader.hpp"
#include "util/result.hpp"

namespace kyv::command {

// The argument types of the command table, as data.
enum class ArgType : std::uint8_t {
    Text,
    OptText,
    Bool,
    OptBool,
    U32,
    OptU32,
    U64,
    OptU64,
    I64,
    OptI64,
    F64,
    TextList,
    OptTextList,
    NumberMap,
    OptNumberMap,
    Object,
    OptObject,
    Record,      // a named record or enumeration of the body's module
    RecordList,  // a JSON array of such records
};

// The table's own word for a type ("text?", "u32", "list of text", ...).
std::string_view arg_type_word(ArgType type);

// The arguments of one call: the command's name (used in the texts), the
// call's arguments object (nullptr when the call carried a raw byte payload)
// and the keys its text gave twice, at most one per argument.
struct ArgSource {
    std::string_view command;
    const nlohmann::json* object = nullptr;
    std::span<const json::Duplicate> duplicates = {};
};

// The rejection texts of an argument that cannot be read.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
// The inner texts of an argument that holds a NUL character.
inline constexpr std::string_view kTextHasNul = "text contains a NUL character";
inline constexpr std::string_view kFieldNameHasNul = "a field name contains a NUL character";

// Inner texts of a value of the wrong JSON type, or of the right type out of
// range: "invalid type: {what was found}, expected {expected}".
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);
std::string invalid_value_text(const nlohmann::json& found, std::string_view expected);

// The value under `key`: the value, nullptr for an optional argument that is
// missing or null, or the full rejection text (bytes payload, missing
// required key, a key given twice). A required null is handed on so that its
// converter reports it.
Result<const nlohmann::json*> find_arg(const ArgSource& source, std::string_view key,
                                       bool optional);

// A map of f64: name -> number, as a caller gave them.
using NumberMap = std::map<std::string, double>;

// Converters from one present JSON value; errors are inner texts.
template <class T>
struct ArgCodec {
    // Records and enumerations: the module's parse_arg and arg_shape
    // (arg_shape.hpp), found by ADL.
    static constexpr ArgType type = ArgType::Record;
    static Result<T> read(const nlohmann::json& value) {
        return parse_arg(std::type_identity<T>{}, value);
    }
    static const ArgShape& shape() { return arg_shape(std::type_identity<T>{}); }
};

#define KYV_ARG_CODEC(Type, Tag)                               \
    template <>                                                \
    struct ArgCodec<Type> {                                    \
        static constexpr ArgType type = ArgType::Tag;          \
        static Result<Type> read(const nlohmann::json& value); \
    }
KYV_ARG_CODEC(std::string, Text);
KYV_ARG_CODEC(bool, Bool);
KYV_ARG_CODEC(std::uint32_t, U32);
KYV_ARG_CODEC(std::uint64_t, U64);
KYV_ARG_CODEC(std::int64_t, I64);
KYV_ARG_CODEC(double, F64);
KYV_ARG_CODEC(std::vector<std::string>, TextList);
KYV_ARG_CODEC(NumberMap, NumberMap);
KYV_ARG_CODEC(nlohmann::json, Object);
#undef KYV_ARG_CODEC

constexpr bool is_text_arg(ArgType type) {
    return type == ArgType::Text || type == ArgType::OptText;
}

// Whether a missing key or null is "absent" rather than an error.
constexpr bool is_optional(ArgType type) {
    switch (type) {
        case ArgType::OptText:
        case ArgType::OptBool:
        case ArgType::OptU32:
        case ArgType::OptU64:
        case ArgType::OptI64:
        case ArgType::OptTextList:
        case ArgType::OptNumberMap:
        case ArgType::OptObject:
            return true;
        default:
            return false;
    }
}

// The optional form of a required type; F64, Record and RecordList have none.
constexpr std::optional<ArgType> optional_of(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return ArgType::OptText;
        case ArgType::Bool:
            return ArgType::OptBool;
        case ArgType::U32:
            return ArgType::OptU32;
        case ArgType::U64:
            return ArgType::OptU64;
        case ArgType::I64:
            return ArgType::OptI64;
        case ArgType::TextList:
            return ArgType::OptTextList;
        case ArgType::NumberMap:
            return ArgType::OptNumberMap;
        case ArgType::Object:
            return ArgType::OptObject;
        default:
            return std::nullopt;
    }
}

template <class T>
struct ArgCodec<std::optional<T>> {
    static_assert(optional_of(ArgCodec<T>::type).has_value(),
                  "the command table has no optional form of this argument type");
    static constexpr ArgType type = *optional_of(ArgCodec<T>::type);
    static Result<std::optional<T>> read(const nlohmann::json& value) {
        auto inner = ArgCodec<T>::read(value);
        if (!inner) return fail(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

// For the parse_arg of a record: its member `key`, or "missing field `{key}`".
Result<const nlohmann::json*> record_member(const nlohmann::json& object, std::string_view key);
// A JSON integer within i32's range ("invalid value: integer `2147483648`,
// expected i32").
Result<std::int32_t> read_i32(const nlohmann::json& value);

// For the parse_arg of a record: its member `key` read by T's converter.
template <class T>
Result<T> read_field(const nlohmann::json& object, std::string_view key) {
    auto member = record_member(object, key);
    if (!member) return fail(std::move(member).error());
    return ArgCodec<T>::read(**member);
}

// "item {index}: {inner}": the text of one bad item of a list.
std::string list_item_text(std::size_t index, std::string_view inner);

template <class T>
struct ArgCodec<std::vector<T>> {
    static_assert(ArgCodec<T>::type == ArgType::Record, "lists hold texts or records");
    static constexpr ArgType type = ArgType::RecordList;
    static const ArgShape& shape() { return ArgCodec<T>::shape(); }
    static Result<std::vector<T>> read(const nlohmann::json& value) {
        if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
        std::vector<T> items;
        items.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = ArgCodec<T>::read(value[i]);
            if (!item) return fail(list_item_text(i, item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    }
};

// Adds an argument as read to `shown`, the JSON list a command's probe hands
// back: its value, or null when an optional one is absent. (Compiled here
// once, not in every command's wrapper.)
void add_shown(nlohmann::ordered_json& shown, const std::string& value);
void add_shown(nlohmann::ordered_json& shown, bool value);
void add_shown(nlohmann::ordered_json& shown, std::uint32_t value);
void add_shown(nlohmann::ordered_json& shown, std::uint64_t value);
void add_shown(nlohmann::ordered_json& shown, std::int64_t value);
void add_shown(nlohmann::ordered_json& shown, double value);
void add_shown(nlohmann::ordered_json& shown, const std::vector<std::string>& value);
void add_shown(nlohmann::ordered_json& shown, const NumberMap& value);
void add_shown(nlohmann::ordered_json& shown, const nlohmann::json& value);
void add_shown(nlohmann::ordered_json& shown, std::nullptr_t);
template <class T>
void add_shown(nlohmann::ordered_json& shown, const std::optional<T>& value) {
    if (value)
        add_shown(shown, *value);
    else
        add_shown(shown, nullptr);
}

template <class T>
inline constexpr bool is_optional_arg = false;
template <class T>
inline constexpr bool is_optional_arg<std::optional<T>> = true;

// Reads argument `key` as T; the error is the full rejection text.
template <class T>
Result<T> read_arg(const ArgSource& source, std::string_view key) {
    auto found = find_arg(source, key, is_optional_arg<T>);
    if (!found) return fail(std::move(found).error());
    if (*found == nullptr) return T{};  // an absent optional
    auto value = ArgCodec<T>::read(**found);
    if (!value) return fail(invalid_args_text(key, source.command, value.error()));
    return value;
}

}  // namespace kyv::command
