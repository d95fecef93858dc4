/*
 * Writes a remedy as a JSON object in which an absent command or url appears as null.
 */
#include "setup/remedy.hpp"

#include "setup/or_null.hpp"

namespace kyv::setup {

void to_json(nlohmann::ordered_json& out, const Remedy& remedy) {
    out = nlohmann::ordered_json::object();
    out["summary"] = remedy.summary;
    out["command"] = or_null(remedy.command);
    out["url"] = or_null(remedy.url);
}

}  // namespace kyv::setup
