// Libraries loaded on first use (dlopen) instead of with the program: the
// ones a start does not need (ICU, the X client libraries, the image codecs,
// QR codes) then cost nothing until a feature first calls them. Each library
// stays loaded for the life of the process.
#pragma once

#include "util/result.hpp"

namespace kyv::util {

// The function `name` of the library `soname` (loaded on the first call for
// it). Errors: "could not load the library {soname}: {why}", "the library
// {soname} has no function {name}".
Result<void*> shared_library_function(const char* soname, const char* name);

// Points `slot` at the function `name` of `soname` (shared_library_function).
template <class Function>
Result<void> bind_function(Function*& slot, const char* soname, const char* name) {
    slot = reinterpret_cast<Function*>(TRY(shared_library_function(soname, name)));
    return {};
}

// The one `Table` (a struct of function pointers) of the process, filled by
// `fill` on the first call; every later call gives the first outcome.
template <class Table>
Result<const Table*> table_loaded_once(Result<void> (*fill)(Table&)) {
    static const Result<const Table*> loaded = [fill]() -> Result<const Table*> {
        static Table table;
        TRY(fill(table));
        return &table;
    }();
    return loaded;
}

}  // namespace kyv::util
