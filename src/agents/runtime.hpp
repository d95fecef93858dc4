// What a conversational turn reads of its agent.
#pragma once

#include <optional>
#include <string_view>

#include "agents/agent.hpp"

namespace kyv::agents::runtime {

// The value stored under the trimmed, lower-cased name, or absent.
std::optional<double> trait_value(const Personality& map, std::string_view name);

}  // namespace kyv::agents::runtime
