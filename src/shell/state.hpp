// The type-keyed registry of managed state. Each type is registered at most
// once (the first value wins) and is found by its type from any thread. A
// registered value lives on the heap at a fixed address until the registry
// goes, so the pointer `try_state` hands out stays valid for the whole life of
// the application; values are never replaced or removed.
//
// Thread safety: every member may be called from any thread. The registry
// guards only the map; a value that changes after registration brings its
// own lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace kyv::shell {

class StateRegistry {
  public:
    StateRegistry() = default;
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;

    // Registers `value` under its type. Returns false (and drops `value`)
    // when the type is registered already.
    template <class T>
    bool manage(T value) {
        auto holder = std::make_unique<Holder<T>>(std::move(value));
        std::unique_lock lock(mutex_);
        return slots_.try_emplace(std::type_index(typeid(T)), std::move(holder)).second;
    }

    // The registered value of type T, or nullptr when T is not registered.
    template <class T>
    T* try_state() const {
        std::shared_lock lock(mutex_);
        auto it = slots_.find(std::type_index(typeid(T)));
        if (it == slots_.end()) return nullptr;
        return &static_cast<Holder<T>*>(it->second.get())->value;
    }

    template <class T>
    bool is_managed() const {
        return try_state<T>() != nullptr;
    }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template <class T>
    struct Holder final : HolderBase {
        explicit Holder(T v) : value(std::move(v)) {}
        T value;
    };

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::unique_ptr<HolderBase>> slots_;
};

// The rejection text of a command whose managed-state parameter `key` names
// a type nobody registered.
std::string state_not_registered_text(std::string_view key, std::string_view command);

}  // namespace kyv::shell
