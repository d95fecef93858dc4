// The managed state that command bodies take.
//
// A managed state is one C++ type in the shell's state registry (the setup
// hook registers each one). A type says it is one, and gives the short name
// the state-not-registered text uses, with a member of its own:
//     static constexpr ipc::StateKey kStateKey{"runner"};
// so a module adds a state in its own header, and this layer names no module.
// The two kinds the layers below own are named here: the application handle
// (`shell::AppHandle`, taken from the call rather than from the registry) and
// the shared connection (`db::Db`). `DbPath` and `IdentityDbPath` are two
// equal copies of the database path under distinct types, so that a body can
// ask for either.
//
// `state_kind_of<T>` is the kind of a body's parameter type: the address of
// the type's key, so two kinds are equal exactly when their types are; null
// for a type that is not managed state, i.e. a JSON argument.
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

namespace kyv::ipc {

// A managed state's short name in the state-not-registered text.
struct StateKey {
    std::string_view key;
};

// The state column of the command table: one managed-state type.
using StateKind = const StateKey*;

// The database path ("kyv.db" in the data folder).
struct DbPath {
    static constexpr StateKey kStateKey{"db"};
    std::filesystem::path path;
};

// The same path, for the identity commands.
struct IdentityDbPath {
    static constexpr StateKey kStateKey{"db"};
    std::filesystem::path path;
};

inline constexpr StateKey kAppStateKey{"app"};
inline constexpr StateKey kDbStateKey{"db"};

template <class T>
inline constexpr StateKind state_kind_of = nullptr;
template <class T>
    requires std::same_as<decltype(T::kStateKey), const StateKey>
inline constexpr StateKind state_kind_of<T> = &T::kStateKey;
template <>
inline constexpr StateKind state_kind_of<shell::AppHandle> = &kAppStateKey;
template <>
inline constexpr StateKind state_kind_of<db::Db> = &kDbStateKey;

}  // namespace kyv::ipc
