// The managed state of remote access: the running command server and the
// running ceremony server, each behind a lock of its own.
//
// Both are registered empty by the setup hook and filled once by the remote
// start-up (remote/startup.hpp); nothing empties them afterwards, so a server
// runs until the process ends. A state is a handle: copies share one slot.
//
// Locks: each is held only for one short read or for storing a handle, never
// across the network, a host-name lookup or the database. Code that holds
// both takes RemoteState before CeremonyState.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "remote/ceremony.hpp"
#include "remote/server.hpp"

namespace kyv::remote {

namespace detail {
// One lock around an optional value.
template <class Handle>
class LockedSlot {
  public:
    LockedSlot() : slot_(std::make_shared<Slot>()) {}

    // Runs `body(std::optional<Handle>&)` under the lock and returns what it
    // returns.
    template <class F>
    decltype(auto) with(F&& body) const {
        std::lock_guard lock(slot_->mutex);
        return std::forward<F>(body)(slot_->handle);
    }

    // Stores `handle`; a handle held before is dropped first (which stops its
    // server), outside the lock.
    void store(Handle handle) const {
        std::optional<Handle> old;
        {
            std::lock_guard lock(slot_->mutex);
            old = std::exchange(slot_->handle, std::move(handle));
        }
    }

  private:
    struct Slot {
        std::mutex mutex;
        std::optional<Handle> handle;  // guarded by mutex
    };
    std::shared_ptr<Slot> slot_;
};
}  // namespace detail

// The command server, when it started.
class RemoteState : public detail::LockedSlot<server::ServerHandle> {
  public:
    static constexpr std::string_view kStateKey = "remote";
};

// The ceremony server, when it started.
class CeremonyState : public detail::LockedSlot<ceremony::CeremonyHandle> {
  public:
    static constexpr std::string_view kStateKey = "ceremony";
};

}  // namespace kyv::remote
