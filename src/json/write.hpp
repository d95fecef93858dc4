// Writing records as JSON. Every record has exactly one writer, the form
// nlohmann's conversions find by argument-dependent lookup, declared next to
// the type:
//     void to_json(nlohmann::ordered_json& out, const T& value);
// so `out["member"] = record;`, `nlohmann::ordered_json(record)` and vectors
// of records all go through it, members in the order the writer sets them.
// A record written in two shapes has one writer per shape, the second under a
// name that says which (never a second `to_json`).
//
// This header holds what the writers share, and the writing of a value as
// text.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv::json {

// An optional member: its value, or null when absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A 32-bit float as the JSON number of its shortest decimal form: 0.0040283203
// for the float nearest 132/32768, not the 0.0040283203125 that widening it to
// double would print. (Parsed back as a double, that decimal is printed as it
// stands: it has at most 9 significant digits.) Not for NaN or infinities.
inline nlohmann::ordered_json f32(float value) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::stod(std::string(buf, end));
}

// Appends `value` as compact JSON text: byte for byte what
// value.dump(-1, ' ', false, error_handler_t::replace) gives (members in the
// value's order, no blanks, only `"`, `\` and control characters escaped,
// each ill-formed UTF-8 sequence of a text as U+FFFD), written straight into
// `out` without the serialiser's own set-up on every call.
void append_compact(std::string& out, const nlohmann::ordered_json& value);
void append_compact(std::string& out, const nlohmann::json& value);

// Appends `text` as a JSON string, quotes included, as append_compact writes
// a string: runs that need no escape copied whole, each ill-formed UTF-8
// sequence as U+FFFD.
void append_string(std::string& out, std::string_view text);

// The bytes append_string writes for `text`.
std::size_t string_bytes(std::string_view text);

// True when append_string writes `text` as it is between the quotes: well-
// formed UTF-8 with no byte to escape.
bool is_plain_string(std::string_view text);

}  // namespace kyv::json
