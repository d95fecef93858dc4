// Loading the image codec libraries on first use (contract in image_codecs.hpp).
#include "platform/image_codecs.hpp"

#include "platform/shared_library.hpp"

namespace kyv::platform {
namespace {

Codecs g_codecs;

Result<void> load_codec_functions() {
    Codecs loaded;
#define KYV_CODEC_LOAD(soname, name) TRY(bind_function(loaded.name, soname, #name));
    KYV_CODEC_FUNCTIONS(KYV_CODEC_LOAD)
#undef KYV_CODEC_LOAD
    g_codecs = loaded;
    return {};
}

}  // namespace

Result<void> load_codecs() {
    static const Result<void> loaded = load_codec_functions();
    return loaded;
}

const Codecs& codecs() {
    return g_codecs;
}

}  // namespace kyv::platform
