#include "setup/remedy.hpp"

namespace kyv::setup {

nlohmann::ordered_json to_json(const Remedy& remedy) {
    nlohmann::ordered_json out;
    out["summary"] = remedy.summary;
    out["command"] = remedy.command ? nlohmann::ordered_json(*remedy.command) : nullptr;
    out["url"] = remedy.url ? nlohmann::ordered_json(*remedy.url) : nullptr;
    return out;
}

}  // namespace kyv::setup
