// What the operator can do about a finding of the first-run setup: one
// sentence, and optionally a command line to type or a page to open. Shared by
// the runtime start outcome, the readiness checks and the models overview.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kyv::runtime {

struct Remedy {
    std::string summary;
    std::optional<std::string> command;
    std::optional<std::string> url;

    bool operator==(const Remedy&) const = default;
};

// {"summary", "command", "url"}; an absent command or url is null.
void to_json(nlohmann::ordered_json& out, const Remedy& remedy);

}  // namespace kyv::runtime
