// Loading ICU on first use (contract in icu.hpp).
#include "text/icu.hpp"

#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/shared_library.hpp"

namespace kyv::text {
namespace {

#define KYV_ICU_NAME_OF(name) #name
#define KYV_ICU_NAME(name) KYV_ICU_NAME_OF(name)

Result<void> fill_icu(IcuLibrary& table) {
#define KYV_ICU_LOAD(name) \
    TRY(util::bind_function(table.name, KYV_ICU_LIBRARY, KYV_ICU_NAME(name)));
    KYV_ICU_FUNCTIONS(KYV_ICU_LOAD)
#undef KYV_ICU_LOAD
    return {};
}

}  // namespace

const IcuLibrary& icu() {
    const auto loaded = util::table_loaded_once(fill_icu);
    if (!loaded) util::panic(fmt::format("Kyv cannot handle Unicode text: {}", loaded.error()));
    return **loaded;
}

}  // namespace kyv::text
