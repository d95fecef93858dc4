// One row of the command table and the wrapper built from it.
//
// A row says everything the front end and the body agree on: the command's
// name, whether it is synchronous or asynchronous, where it runs, the managed
// state it takes in order, its JSON arguments in reading order with their
// types, and its body.
//
// Where it runs: an asynchronous command runs as one task on the blocking
// pool. A synchronous one runs on the event-loop thread, one after another,
// unless its row is wrapped in `on_pool(...)`: a body that may wait long on
// the network or on a child process runs on the pool instead, so that it
// never holds up the other commands; its reply is the same either way.
//
// The body is `bind<f>` for the module's typed function `f`. The wrapper
// built for it takes f's
// leading parameters as managed state (`command::DbPath`, `db::Db&`,
// `shell::AppHandle`, ... see managed_state.hpp), reads the rest as the row's
// arguments with `read_arg<T>` (command_args.hpp), stops at the first failure,
// calls f and turns its return value into the reply:
//   void -> null; T -> T as JSON; std::optional<T> -> T or null;
//   Result<void> / Result<T> -> the same, or a rejection with the error text.
// A value becomes JSON through nlohmann's conversions, so a record brings its
// own `to_json(nlohmann::ordered_json&, const T&)`.
//
// The row and f's signature are checked against each other when the table is
// compiled: the state kinds in order, and each argument's type (a `text?`
// argument must be a `std::optional<std::string>` parameter, a `u32` one a
// `std::uint32_t`, a named record any type with a `parse_arg`).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "command/command_args.hpp"
#include "command/managed_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/state.hpp"
#include "util/result.hpp"

namespace kyv::command {

using Reply = nlohmann::ordered_json;

enum class CommandKind : std::uint8_t { Sync, Async };

// The thread a command's wrapper runs on.
enum class RunsOn : std::uint8_t { EventLoop, Pool };

// The shortest and the longest command name, in bytes.
inline constexpr std::size_t kMinNameBytes = 7;
inline constexpr std::size_t kMaxNameBytes = 29;

// The most arguments and state parameters any command takes.
inline constexpr std::size_t kMaxArgs = 12;
inline constexpr std::size_t kMaxState = 3;

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::Text;
    std::string_view record;  // the record's name, for Record and RecordList
    // Record and RecordList: the record's shape, from the body's parameter;
    // a text: its fixed words, when the row names them.
    ShapeOf shape = nullptr;
};

// Argument columns of the table, one helper per type word.
#define KYV_ARG_HELPER(fn, Tag)                  \
    consteval ArgSpec fn(std::string_view key) { \
        return {key, ArgType::Tag, {}};          \
    }
KYV_ARG_HELPER(text, Text)
KYV_ARG_HELPER(text_opt, OptText)
KYV_ARG_HELPER(boolean, Bool)
KYV_ARG_HELPER(boolean_opt, OptBool)
KYV_ARG_HELPER(u32, U32)
KYV_ARG_HELPER(u32_opt, OptU32)
KYV_ARG_HELPER(u64, U64)
KYV_ARG_HELPER(u64_opt, OptU64)
KYV_ARG_HELPER(i64, I64)
KYV_ARG_HELPER(i64_opt, OptI64)
KYV_ARG_HELPER(f64, F64)
KYV_ARG_HELPER(text_list, TextList)
KYV_ARG_HELPER(text_list_opt, OptTextList)
KYV_ARG_HELPER(number_map, NumberMap)
KYV_ARG_HELPER(number_map_opt, OptNumberMap)
KYV_ARG_HELPER(object, Object)
KYV_ARG_HELPER(object_opt, OptObject)
#undef KYV_ARG_HELPER
// A text argument that takes one of fixed words (the word set's shape).
consteval ArgSpec text(std::string_view key, ShapeOf words) {
    return {key, ArgType::Text, {}, words};
}
consteval ArgSpec text_opt(std::string_view key, ShapeOf words) {
    return {key, ArgType::OptText, {}, words};
}
consteval ArgSpec record(std::string_view key, std::string_view name) {
    return {key, ArgType::Record, name};
}
consteval ArgSpec record_list(std::string_view key, std::string_view name) {
    return {key, ArgType::RecordList, name};
}

struct CommandRow;

// What a handler sees of a call.
struct Invocation {
    const CommandRow& row;
    ArgSource args;
    const shell::AppHandle& app;
};

// Reads state and arguments and runs the body; the error is the rejection
// text. Exceptions are the caller's (see dispatch.hpp).
using Handler = Result<Reply> (*)(const Invocation&);

// The parameter kinds of a bound body, for the compile-time check.
struct Signature {
    std::size_t state_count = 0;
    std::array<StateKind, kMaxState> state{};
    std::size_t arg_count = 0;
    std::array<ArgType, kMaxArgs> args{};
    // Of the record arguments. (A function's address is no constant to
    // compare with null, so a flag says which are set.)
    std::array<ShapeOf, kMaxArgs> shapes{};
    std::array<bool, kMaxArgs> has_shape{};
};

struct Body {
    Handler run = nullptr;  // state, arguments, body, reply
    // The arguments only, as `run` reads them; resolves with them as read,
    // an array in the row's order (read_param), for checks of the readers.
    Handler probe = nullptr;
    Signature signature;
};

// The reply value, or the serialiser's error when it cannot be sent as JSON
// (a text that is not UTF-8).
Result<Reply> checked_reply(Reply value);

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... P>
struct FnTraits<R (*)(P...)> {
    using Ret = R;
    using Params = std::tuple<P...>;
};
template <class R, class... P>
struct FnTraits<R (*)(P...) noexcept> : FnTraits<R (*)(P...)> {};

template <class P>
using Bare = std::remove_cvref_t<P>;

template <class P>
inline constexpr bool is_state_param = IsManagedState<Bare<P>>;

// Where a parameter waits between reading and the call: state by address,
// arguments by value.
// The application handle comes from the call, which the handler sees as const.
template <class P>
using StateSlot =
    std::conditional_t<std::is_same_v<Bare<P>, shell::AppHandle>, const shell::AppHandle*,
                       std::add_pointer_t<std::remove_reference_t<P>>>;
template <class P>
using Slot = std::conditional_t<is_state_param<P>, StateSlot<P>, std::optional<Bare<P>>>;

template <class... P>
consteval Signature signature_of(std::tuple<P...>*) {
    Signature sig;
    bool in_args = false;
    auto add = [&]<class Q>() {
        if constexpr (is_state_param<Q>) {
            if (in_args) throw "a body takes its managed state before its arguments";
            if (sig.state_count == kMaxState) throw "too many state parameters";
            sig.state[sig.state_count++] = state_kind_of<Bare<Q>>;
        } else {
            in_args = true;
            if (sig.arg_count == kMaxArgs) throw "too many arguments";
            using Codec = ArgCodec<Bare<Q>>;
            if constexpr (Codec::type == ArgType::Record || Codec::type == ArgType::RecordList) {
                sig.shapes[sig.arg_count] = &Codec::shape;
                sig.has_shape[sig.arg_count] = true;
            }
            sig.args[sig.arg_count++] = Codec::type;
        }
    };
    (add.template operator()<P>(), ...);
    (void)add;  // a body without parameters
    return sig;
}

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
Result<Reply> value_reply(T&& value) {
    if constexpr (is_optional<std::remove_cvref_t<T>>) {
        if (!value) return Reply(nullptr);
        return value_reply(*std::forward<T>(value));
    } else {
        try {
            return checked_reply(Reply(std::forward<T>(value)));
        } catch (const nlohmann::json::exception& e) {
            return fail(e.what());
        }
    }
}

template <class R>
Result<Reply> body_reply(R&& outcome) {
    using Bare = std::remove_cvref_t<R>;
    if constexpr (is_result<Bare>) {
        if (!outcome) return fail(std::forward<R>(outcome).error());
        if constexpr (std::is_void_v<typename Bare::value_type>) {
            return Reply(nullptr);
        } else {
            return value_reply(*std::forward<R>(outcome));
        }
    } else {
        return value_reply(std::forward<R>(outcome));
    }
}

// The command's name and the key of its argument number `arg_index`.
std::string_view call_name(const Invocation& call);
std::string_view arg_key(const Invocation& call, std::size_t arg_index);

// Reads parameter P into `slot`: state from the registry (skipped when only
// the arguments are read), an argument under the row's key `arg_index`. When
// only the arguments are read, what one was read as goes to `shown` instead
// (add_shown; null for a record or a list of records, whose types have no
// JSON of their own).
template <class P, bool ArgsOnly>
bool read_param(const Invocation& call, std::size_t arg_index, Slot<P>& slot, std::string& error,
                Reply& shown) {
    if constexpr (is_state_param<P>) {
        if constexpr (ArgsOnly) {
            return true;
        } else if constexpr (std::is_same_v<Bare<P>, shell::AppHandle>) {
            slot = &call.app;
            return true;
        } else {
            slot = call.app.template try_state<Bare<P>>();
            if (slot == nullptr)
                error =
                    shell::state_not_registered_text(state_kind_of<Bare<P>>.key, call_name(call));
            return slot != nullptr;
        }
    } else {
        auto value = read_arg<Bare<P>>(call.args, arg_key(call, arg_index));
        if (!value) {
            error = std::move(value).error();
            return false;
        }
        if constexpr (ArgsOnly) {
            using Codec = ArgCodec<Bare<P>>;
            if constexpr (Codec::type == ArgType::Record || Codec::type == ArgType::RecordList)
                add_shown(shown, nullptr);
            else
                add_shown(shown, *value);
        } else {
            slot.emplace(std::move(*value));
        }
        return true;
    }
}

template <class P>
decltype(auto) take(Slot<P>& slot) {
    if constexpr (is_state_param<P>) {
        return *slot;
    } else {
        return std::move(*slot);
    }
}

template <auto F, bool ArgsOnly, std::size_t... I>
Result<Reply> run_bound(const Invocation& call, std::index_sequence<I...>) {
    using Params = typename FnTraits<decltype(F)>::Params;
    using Ret = typename FnTraits<decltype(F)>::Ret;
    constexpr std::size_t state_count = signature_of(static_cast<Params*>(nullptr)).state_count;
    std::tuple<Slot<std::tuple_element_t<I, Params>>...> slots;
    std::string error;
    Reply shown(ArgsOnly ? Reply::value_t::array : Reply::value_t::null);
    // Left to right, stopping at the first parameter that cannot be read.
    const bool read =
        (read_param<std::tuple_element_t<I, Params>, ArgsOnly>(
             call, I < state_count ? 0 : I - state_count, std::get<I>(slots), error, shown) &&
         ...);
    if (!read) return fail(std::move(error));
    if constexpr (ArgsOnly) {
        return shown;
    } else if constexpr (std::is_void_v<Ret>) {
        std::invoke(F, take<std::tuple_element_t<I, Params>>(std::get<I>(slots))...);
        return Reply(nullptr);
    } else {
        return body_reply(
            std::invoke(F, take<std::tuple_element_t<I, Params>>(std::get<I>(slots))...));
    }
}

template <auto F, bool ArgsOnly>
Result<Reply> bound_handler(const Invocation& call) {
    using Params = typename FnTraits<decltype(F)>::Params;
    return run_bound<F, ArgsOnly>(call, std::make_index_sequence<std::tuple_size_v<Params>>{});
}

}  // namespace detail

// The body `f`, a plain function (not an overload set) of the owning module.
template <auto F>
inline constexpr Body bind{
    &detail::bound_handler<F, false>, &detail::bound_handler<F, true>,
    detail::signature_of(static_cast<typename detail::FnTraits<decltype(F)>::Params*>(nullptr))};

struct CommandRow {
    std::string_view name;
    CommandKind kind = CommandKind::Sync;
    RunsOn runs_on = RunsOn::EventLoop;
    std::size_t state_count = 0;
    std::array<StateKind, kMaxState> state{};
    std::size_t arg_count = 0;
    std::array<ArgSpec, kMaxArgs> args{};
    Handler run = nullptr;
    Handler probe = nullptr;
};

// One row of the table, checked as it is compiled: the name is 7 to 29 bytes
// of lower-case ASCII letters and underscores, and the body's parameters
// match the row's state and arguments.
consteval CommandRow row(std::string_view name, CommandKind kind,
                         std::initializer_list<StateKind> state,
                         std::initializer_list<ArgSpec> args, const Body& body) {
    if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes)
        throw "a command name has 7 to 29 bytes";
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) throw "a command name is a-z and _ only";
    }
    if (state.size() > kMaxState || args.size() > kMaxArgs) throw "row too wide";
    CommandRow r;
    r.name = name;
    r.kind = kind;
    r.runs_on = kind == CommandKind::Async ? RunsOn::Pool : RunsOn::EventLoop;
    for (StateKind s : state) r.state[r.state_count++] = s;
    for (const ArgSpec& a : args) {
        for (std::size_t i = 0; i < r.arg_count; ++i) {
            if (r.args[i].key == a.key) throw "an argument key appears twice";
        }
        r.args[r.arg_count++] = a;
    }
    const Signature& sig = body.signature;
    if (sig.state_count != r.state_count) throw "the body's state differs from the row's";
    for (std::size_t i = 0; i < sig.state_count; ++i) {
        if (sig.state[i] != r.state[i]) throw "the body's state differs from the row's";
    }
    if (sig.arg_count != r.arg_count) throw "the body's arguments differ from the row's";
    for (std::size_t i = 0; i < sig.arg_count; ++i) {
        if (sig.args[i] != r.args[i].type) throw "the body's argument types differ from the row's";
        if (sig.has_shape[i]) r.args[i].shape = sig.shapes[i];
    }
    r.run = body.run;
    r.probe = body.probe;
    return r;
}

// A synchronous row whose body may block for long (network, child processes):
// the same command, run on the blocking pool.
consteval CommandRow on_pool(CommandRow r) {
    if (r.kind != CommandKind::Sync) throw "only a synchronous row moves to the pool";
    r.runs_on = RunsOn::Pool;
    return r;
}

// A second name for a command: the same row, so the same handler, arguments
// and reply.
struct CommandAlias {
    std::string_view name;
    std::string_view target;
};

}  // namespace kyv::command
