// The managed state of remote access: the running command server and the
// running ceremony server, each behind a lock of its own.
//
// Both are registered empty by the setup hook and filled once by the remote
// start-up (remote/startup.hpp); nothing empties them afterwards, so a server
// runs until the process ends. A state is a handle: copies share one slot.
//
// The remote start-up runs after the gateway has started listening, so a
// command may ask before it is done. A slot registered as awaiting the start
// (await_start) makes its readers wait until the start-up settles it
// (settle), at most kStartWait: a reader never sees a start half done.
//
// Remote access may also start on first need (start_on_first_need): then the
// first reader of either slot runs the start-up itself before it reads; a
// reader arriving meanwhile waits for that run to end. A start-up that did
// not bring both servers up (or threw: out of descriptors, say) is not the
// end of it: the next reader tries again, starting what is not running yet.
// A read nested inside another (one slot read while the other's lock is
// held) never starts anything: the outer read did.
//
// Locks: each is held only for one short read or for storing a handle, never
// across the network, a host-name lookup or the database. Code that holds
// both takes RemoteState before CeremonyState.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "remote/ceremony.hpp"
#include "remote/server.hpp"

namespace kyv::remote {

// The longest a reader waits for the remote start-up.
inline constexpr std::chrono::seconds kStartWait{30};

// The remote start-up, run by whoever needs it first, and again by the next
// need for as long as it has not succeeded. `start` answers whether it did;
// one that throws has not (the exception goes on to the caller).
class StartOnce {
  public:
    explicit StartOnce(std::function<bool()> start) : start_(std::move(start)) {}
    // Runs the start-up unless it succeeded before; returns once it has ended.
    void run() {
        std::lock_guard lock(mutex_);
        if (!succeeded_) succeeded_ = start_();
    }

  private:
    std::mutex mutex_;
    bool succeeded_ = false;  // guarded by mutex_
    std::function<bool()> start_;
};

namespace detail {
// How many slot locks this thread holds inside `with` (see the file head).
inline thread_local int t_slot_reads = 0;

// One lock around an optional value.
template <class Handle>
class LockedSlot {
  public:
    LockedSlot() : slot_(std::make_shared<Slot>()) {}

    // Runs `body(std::optional<Handle>&)` under the lock and returns what it
    // returns; first waits for the start-up to settle the slot.
    template <class F>
    decltype(auto) with(F&& body) const {
        if (t_slot_reads == 0)
            if (const auto start = starter()) start->run();
        std::unique_lock lock(slot_->mutex);
        slot_->settled_changed.wait_for(lock, kStartWait, [&] { return slot_->settled; });
        struct Nested {
            Nested() { ++t_slot_reads; }
            ~Nested() { --t_slot_reads; }
        } nested;
        return std::forward<F>(body)(slot_->handle);
    }

    // Whether the slot holds a handle now: no start-up, no wait.
    bool holds() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->handle.has_value();
    }

    // The first reader runs `start` (shared by both slots) before reading.
    void start_on_first_need(std::shared_ptr<StartOnce> start) const {
        std::lock_guard lock(slot_->mutex);
        slot_->start = std::move(start);
    }

    // Readers wait from now on until settle() (see above).
    void await_start() const {
        std::lock_guard lock(slot_->mutex);
        slot_->settled = false;
    }
    // The start-up is done with this slot, whatever it stored.
    void settle() const {
        {
            std::lock_guard lock(slot_->mutex);
            slot_->settled = true;
        }
        slot_->settled_changed.notify_all();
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
    std::shared_ptr<StartOnce> starter() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->start;
    }

    struct Slot {
        std::mutex mutex;
        std::condition_variable settled_changed;
        std::optional<Handle> handle;      // guarded by mutex
        bool settled = true;               // guarded by mutex
        std::shared_ptr<StartOnce> start;  // guarded by mutex; none: started by the caller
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
