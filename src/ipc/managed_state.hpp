// The managed state that command bodies take, as the command table names it.
//
// Each kind is one C++ type in the shell's state registry (the setup hook
// registers them). `DbPath` and `IdentityDbPath` are two equal copies of the
// database path under distinct types, so that a body can ask for either; the
// other types belong to their modules and are only declared here, so that the
// table can name them before those modules exist. A module that defines one
// of them defines it under exactly the name declared here.
//
// `state_kind_of<T>` maps a body's parameter type to its kind; the key of each
// kind is the short name the state-not-registered text uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kyv::shell {
class AppHandle;
}
namespace kyv::db {
class Db;
}
namespace kyv::schedule {
class ScheduleRunner;
}
namespace kyv::remote {
class RemoteState;
class CeremonyState;
}  // namespace kyv::remote
namespace kyv::overlay {
class OverlayState;
}

namespace kyv::ipc {

// The database path ("kyv.db" in the data folder).
struct DbPath {
    std::filesystem::path path;
};

// The same path, for the identity commands.
struct IdentityDbPath {
    std::filesystem::path path;
};

// The state column of the command table. `App` is the application handle,
// taken from the call rather than from the registry.
enum class StateKind : std::uint8_t {
    App,
    DbPath,
    Db,
    IdentityDbPath,
    ScheduleRunner,
    RemoteState,
    CeremonyState,
    OverlayState,
};

// The short name of a state parameter in the state-not-registered text.
constexpr std::string_view state_key(StateKind kind) {
    switch (kind) {
        case StateKind::App:
            return "app";
        case StateKind::DbPath:
        case StateKind::Db:
        case StateKind::IdentityDbPath:
            return "db";
        case StateKind::ScheduleRunner:
            return "runner";
        case StateKind::RemoteState:
            return "remote";
        case StateKind::CeremonyState:
            return "ceremony";
        case StateKind::OverlayState:
            return "state";
    }
    return "state";
}

// The kind of a body parameter type (cv and references removed); none for a
// type that is not managed state, i.e. a JSON argument.
template <class T>
inline constexpr std::optional<StateKind> state_kind_of = std::nullopt;
template <>
inline constexpr std::optional<StateKind> state_kind_of<shell::AppHandle> = StateKind::App;
template <>
inline constexpr std::optional<StateKind> state_kind_of<DbPath> = StateKind::DbPath;
template <>
inline constexpr std::optional<StateKind> state_kind_of<db::Db> = StateKind::Db;
template <>
inline constexpr std::optional<StateKind> state_kind_of<IdentityDbPath> = StateKind::IdentityDbPath;
template <>
inline constexpr std::optional<StateKind> state_kind_of<schedule::ScheduleRunner> =
    StateKind::ScheduleRunner;
template <>
inline constexpr std::optional<StateKind> state_kind_of<remote::RemoteState> =
    StateKind::RemoteState;
template <>
inline constexpr std::optional<StateKind> state_kind_of<remote::CeremonyState> =
    StateKind::CeremonyState;
template <>
inline constexpr std::optional<StateKind> state_kind_of<overlay::OverlayState> =
    StateKind::OverlayState;

}  // namespace kyv::ipc
