// The context block: the head of every turn's system prompt, rendered from
// the turn's `AgentContext` (who the agent is, its manner, instructions and
// goals, the newest checkpoint, the selected memories). Pure: no database,
// no model, no failure. Every line ends with one line feed; stored texts go
// in as stored.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents/context.hpp"

namespace kyv::agents::context_block {

// The context block of `context`.
std::string render(const AgentContext& context);

// "{name} high" (value above 0.55) or "{name} low" for at most `limit`
// traits taken from the front of `ranked`.
std::vector<std::string> trait_words(std::span<const std::pair<std::string, double>> ranked,
                                     std::size_t limit);

}  // namespace kyv::agents::context_block
