// Loading libraries on first use (contract in shared_library.hpp).
#include "util/shared_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace kyv::util {

Result<void*> shared_library_function(const char* soname, const char* name) {
    static std::mutex mutex;
    static std::map<std::string, void*, std::less<>> loaded;  // guarded by mutex
    // Held across the load as well, so two threads asking first for the same library cannot both
    // open it or change the map at once.
    const std::lock_guard lock(mutex);
    auto found = loaded.find(std::string_view(soname));
    if (found == loaded.end()) {
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        // A failed load is not stored, so the next call for this library tries again; a stored
        // handle is never closed.
        if (handle == nullptr)
            return fail(fmt::format("could not load the library {}: {}", soname, ::dlerror()));
        found = loaded.emplace(soname, handle).first;
    }
    void* function = ::dlsym(found->second, name);
    if (function == nullptr)
        return fail(fmt::format("the library {} has no function {}", soname, name));
    return function;
}

}  // namespace kyv::util
