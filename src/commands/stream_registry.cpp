/*
 * Keeps cancel flags by id under a mutex, and lets a scoped registration own one entry. Cancelling
 * just sets the shared flag, so the operation has to poll it to stop.
 */
#include "commands/stream_registry.hpp"

#include <utility>

namespace kyv::commands {

CancelFlag StreamRegistry::register_id(std::string_view id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_.insert_or_assign(std::string(id), flag);
    return flag;
}

bool StreamRegistry::cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    it->second->store(true);
    return true;
}

void StreamRegistry::remove(std::string_view id, const CancelFlag& flag) {
    std::lock_guard lock(mutex_);
    const auto it = flags_.find(id);
    // Compares pointers: if A and then B register "x", A's removal finds B's flag and leaves it.
    if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

// Members initialise in declaration order, so id_ is filled before flag_ registers under it.
StreamRegistration::StreamRegistration(StreamRegistry& registry, std::string id)
    : registry_(registry), id_(std::move(id)), flag_(registry.register_id(id_)) {}

void StreamRegistration::end() {
    if (ended_) return;
    ended_ = true;
    registry_.remove(id_, flag_);
}

// Never destroyed: a task still running while the process exits may touch them.
StreamRegistry& assistant_streams() {
    static auto* registry = new StreamRegistry;
    return *registry;
}

StreamRegistry& workflow_runs() {
    static auto* registry = new StreamRegistry;
    return *registry;
}

}  // namespace kyv::commands
