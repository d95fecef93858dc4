/*
 * Keeps stop sources by id under one mutex; copies of a source share one stop state, so a cancel
 * through the map reaches the registration's tokens.
 */
#include "command/stream_registry.hpp"

#include <utility>

namespace kyv::command {

std::stop_source StreamRegistry::register_id(std::string_view id) {
    std::stop_source source;
    std::lock_guard lock(mutex_);
    sources_.insert_or_assign(std::string(id), source);
    return source;
}

bool StreamRegistry::cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = sources_.find(id);
    if (it == sources_.end()) return false;
    // Stop callbacks run inside this call while mutex_ is held, so they must not call back into
    // this registry.
    it->second.request_stop();
    return true;
}

void StreamRegistry::remove(std::string_view id, const std::stop_source& source) {
    std::lock_guard lock(mutex_);
    const auto it = sources_.find(id);
    if (it != sources_.end() && it->second == source) sources_.erase(it);
}

// id_ is declared before source_, so it is already filled when register_id reads it.
StreamRegistration::StreamRegistration(StreamRegistry& registry, std::string id)
    : registry_(registry), id_(std::move(id)), source_(registry.register_id(id_)) {}

void StreamRegistration::end() {
    if (ended_) return;
    ended_ = true;
    registry_.remove(id_, source_);
}

}  // namespace kyv::command
