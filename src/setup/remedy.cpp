#include "setup/remedy.hpp"

namespace kyv::setup {

void to_json(nlohmann::ordered_json& out, const Remedy& remedy) {
    out = nlohmann::ordered_json::object();
    out["summary"] = remedy.summary;
    out["command"] = remedy.command ? nlohmann::ordered_json(*remedy.command) : nullptr;
    out["url"] = remedy.url ? nlohmann::ordered_json(*remedy.url) : nullptr;
}

}  // namespace kyv::setup
