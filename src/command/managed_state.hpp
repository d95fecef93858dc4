// The managed state that command bodies take.
//
// A managed state is one C++ type in the shell's state registry (the setup
// hook registers each one). A type says it is one, and gives the short name
// the state-not-registered text uses, with a member of its own:
//     static constexpr std::string_view kStateKey = "runner";
// so a module adds a state in its own header, and this layer names no module.
// The two kinds the layers below own are named here: the application handle
// (`shell::AppHandle`, taken from the call rather than from the registry) and
// the shared connection (`db::Db`). `DbPath` and `IdentityDbPath` are two
// equal copies of the database path under distinct types, so that a body can
// ask for either.
//
// `state_kind_of<T>` is the kind of a managed-state type, what the command
// table's state column holds: two kinds are equal exactly when their types
// are.
#pragma once

#include <concepts>
#include <filesystem>
#include <string_view>

namespace kyv::shell {
class AppHandle;
}
namespace kyv::db {
class Db;
}

namespace kyv::command {

// The database path ("kyv.db" in the data folder).
struct DbPath {
    static constexpr std::string_view kStateKey = "db";
    std::filesystem::path path;
};

// The same path, for the identity commands.
struct IdentityDbPath {
    static constexpr std::string_view kStateKey = "db";
    std::filesystem::path path;
};

// The short name of managed-state type T: its own kStateKey, or the names
// given here to the kinds of the layers below. Undefined for other types.
template <class T>
struct ManagedState;
template <class T>
requires requires {
    { T::kStateKey } -> std::convertible_to<std::string_view>;
}
struct ManagedState<T> {
    static constexpr std::string_view key = T::kStateKey;
};
template <>
struct ManagedState<shell::AppHandle> {
    static constexpr std::string_view key = "app";
};
template <>
struct ManagedState<db::Db> {
    static constexpr std::string_view key = "db";
};

// Whether a body's parameter type (cv and references removed) is managed
// state; any other type is a JSON argument.
template <class T>
concept IsManagedState = requires {
    ManagedState<T>::key;
};

// One managed-state type in the command table's state column.
struct StateKind {
    std::string_view type;  // unique to the type; compared only
    std::string_view key;   // the short name in the state-not-registered text
    constexpr bool operator==(const StateKind&) const = default;
};

namespace detail {
// Text unique to T (the compiler's name of this instance), known at compile
// time; kinds compare by it, since the addresses of inline variables are not
// constant expressions under the sanitizers.
template <class T>
consteval std::string_view type_identity_text() {
    return __PRETTY_FUNCTION__;
}
}  // namespace detail

template <IsManagedState T>
inline constexpr StateKind state_kind_of{detail::type_identity_text<T>(), ManagedState<T>::key};

}  // namespace kyv::command
