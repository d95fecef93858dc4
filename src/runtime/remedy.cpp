/*
 * Replaces whatever the target held with a fresh object whose three keys are written every time.
 */
#include "runtime/remedy.hpp"

#include "json/write.hpp"

namespace kyv::runtime {

void to_json(nlohmann::ordered_json& out, const Remedy& remedy) {
    out = nlohmann::ordered_json::object();
    out["summary"] = remedy.summary;
    out["command"] = json::or_null(remedy.command);
    out["url"] = json::or_null(remedy.url);
}

}  // namespace kyv::runtime
