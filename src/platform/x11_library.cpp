// Loading the X client libraries on first use (contract in x11_library.hpp).
#include "platform/x11_library.hpp"

#include "platform/shared_library.hpp"

namespace kyv::platform {
namespace {

XLibrary g_xlib;

Result<void> load_xlib_functions() {
    XLibrary loaded;
#define KYV_XLIB_LOAD(soname, name) TRY(bind_function(loaded.name, soname, #name));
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
