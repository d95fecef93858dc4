// The command table's rows as their table files keep them: a CommandRow
// (command_row.hpp) has room for the widest row's arguments and state and is
// ~650 bytes; a stored row is the same row without the room it does not use,
// its arguments and state in arrays of the file's. The rows hold pointers, so
// a program start writes every page they fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "command/command_row.hpp"

namespace kyv::command {

// One stored row: its arguments and state point into stored_rows' arrays.
struct StoredRow {
    std::string_view name;
    CommandKind kind = CommandKind::Sync;
    RunsOn runs_on = RunsOn::EventLoop;
    std::uint8_t state_count = 0;
    std::uint8_t arg_count = 0;
    const StateKind* state = nullptr;  // state_count of them
    const ArgSpec* args = nullptr;     // arg_count of them
    Handler run = nullptr;
    Handler probe = nullptr;

    // The row itself.
    constexpr CommandRow row() const {
        CommandRow r;
        r.name = name;
        r.kind = kind;
        r.runs_on = runs_on;
        r.state_count = state_count;
        for (std::size_t i = 0; i < state_count; ++i) r.state[i] = state[i];
        r.arg_count = arg_count;
        for (std::size_t i = 0; i < arg_count; ++i) r.args[i] = args[i];
        r.run = run;
        r.probe = probe;
        return r;
    }
};

namespace detail {

// Every item of the rows `Rows`, row after row: `r.*Count` of `r.*Items` in
// each row r.
template <const auto& Rows, auto Items, auto Count>
inline constexpr auto gathered = [] {
    constexpr std::size_t total = [] {
        std::size_t n = 0;
        for (const CommandRow& r : Rows) n += r.*Count;
        return n;
    }();
    std::array<typename std::remove_cvref_t<decltype(Rows[0].*Items)>::value_type, total> all{};
    std::size_t at = 0;
    for (const CommandRow& r : Rows)
        for (std::size_t i = 0; i < r.*Count; ++i) all[at++] = (r.*Items)[i];
    return all;
}();
template <const auto& Rows>
inline constexpr auto& stored_args = gathered<Rows, &CommandRow::args, &CommandRow::arg_count>;
template <const auto& Rows>
inline constexpr auto& stored_state = gathered<Rows, &CommandRow::state, &CommandRow::state_count>;

}  // namespace detail

// The table file's `Rows` (its constexpr CommandRow array) as stored rows;
// `Rows` itself is only read while compiling.
template <const auto& Rows>
inline constexpr auto stored_rows = [] {
    std::array<StoredRow, std::size(Rows)> out{};
    std::size_t arg_at = 0, state_at = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const CommandRow& r = Rows[i];
        out[i] = {r.name,
                  r.kind,
                  r.runs_on,
                  static_cast<std::uint8_t>(r.state_count),
                  static_cast<std::uint8_t>(r.arg_count),
                  detail::stored_state<Rows>.data() + state_at,
                  detail::stored_args<Rows>.data() + arg_at,
                  r.run,
                  r.probe};
        state_at += r.state_count;
        arg_at += r.arg_count;
    }
    return out;
}();

}  // namespace kyv::command
