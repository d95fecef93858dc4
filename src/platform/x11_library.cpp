// Loading the X client libraries on first use (contract in x11_library.hpp).
#include "platform/x11_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace kyv::platform {
namespace {

XLibrary g_xlib;

Result<void> load_xlib_functions() {
    // Each library stays loaded for the life of the process.
    std::map<std::string, void*> opened;
    const auto library = [&](const char* soname) -> Result<void*> {
        if (const auto found = opened.find(soname); found != opened.end()) return found->second;
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return fail(fmt::format("could not load the X library {}: {}", soname, ::dlerror()));
        opened.emplace(soname, handle);
        return handle;
    };
    XLibrary loaded;
#define KYV_XLIB_LOAD(soname, name)                                                         \
    {                                                                                       \
        void* symbol = ::dlsym(TRY(library(soname)), #name);                                \
        if (symbol == nullptr)                                                              \
            return fail(fmt::format("the X library {} has no function {}", soname, #name)); \
        loaded.name = reinterpret_cast<decltype(&::name)>(symbol);                          \
    }
    KYV_XLIB_FUNCTIONS(KYV_XLIB_LOAD)
#undef KYV_XLIB_LOAD
    g_xlib = loaded;
    return {};
}

}  // namespace

Result<void> load_xlib() {
    static const Result<void> loaded = load_xlib_functions();
    return loaded;
}

const XLibrary& xlib() {
    return g_xlib;
}

}  // namespace kyv::platform
