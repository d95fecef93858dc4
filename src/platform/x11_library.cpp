// Loading the X client libraries on first use (contract in x11_library.hpp).
#include "platform/x11_library.hpp"

#include "util/shared_library.hpp"

namespace kyv::platform {
namespace {

Result<void> fill_xlib(XLibrary& table) {
#define KYV_XLIB_LOAD(soname, name) TRY(util::bind_function(table.name, soname, #name));
    KYV_XLIB_FUNCTIONS(KYV_XLIB_LOAD)
#undef KYV_XLIB_LOAD
    return {};
}

}  // namespace

Result<void> load_xlib() {
    TRY(util::table_loaded_once(fill_xlib));
    return {};
}

const XLibrary& xlib() {
    return **util::table_loaded_once(fill_xlib);
}

}  // namespace kyv::platform
