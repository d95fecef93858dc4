// The agent store: the agents schema routine, the personality map's rules, the
// stored encodings of the record's structured fields, and the reads and writes
// of `agents` rows on a connection that the caller opened.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.hpp"

namespace kyv::agents::store {

// A fresh record, not yet stored: a new id, the name trimmed and cut to 60
// characters, the role trimmed and cut to 120, everything else empty, IDLE.
Agent new_record(std::string_view name, std::string_view role);

// The map with the entry inserted or replaced: the name trimmed and
// lower-cased, the value clamped to [0, 1] (NaN and infinities become 0.5).
// A blank name leaves the map unchanged.
Personality put_trait(Personality map, std::string_view name, double value);

// The record with its personality replaced whole and its archetype derived anew.
Agent set_personality(Agent record, Personality map);

// Every trait, highest value first; equal values keep name order.
std::vector<std::pair<std::string, double>> ranked_traits(const Personality& map);

// Stored encodings of the structured columns. Writing never fails; reading
// never fails either: text that is not the expected shape reads as empty
// (personality entries pass through put_trait again).
std::string encode_personality(const Personality& map);
std::string encode_goals(const std::vector<std::string>& goals);
std::string encode_grants(const std::vector<ToolGrant>& grants);
Personality decode_personality(std::string_view text);
std::vector<std::string> decode_goals(std::string_view text);
std::vector<ToolGrant> decode_grants(std::string_view text);
// The nine status words exactly; anything else reads as IDLE.
AgentStatus decode_status(std::string_view text);

}  // namespace kyv::agents::store
