// Loading the image codec libraries on first use (contract in image_codecs.hpp).
#include "platform/image_codecs.hpp"

#include "util/shared_library.hpp"

namespace kyv::platform {
namespace {

Result<void> fill_codecs(Codecs& table) {
#define KYV_CODEC_LOAD(soname, name) TRY(util::bind_function(table.name, soname, #name));
    KYV_CODEC_FUNCTIONS(KYV_CODEC_LOAD)
#undef KYV_CODEC_LOAD
    return {};
}

}  // namespace

Result<void> load_codecs() {
    TRY(util::table_loaded_once(fill_codecs));
    return {};
}

const Codecs& codecs() {
    return **util::table_loaded_once(fill_codecs);
}

}  // namespace kyv::platform
