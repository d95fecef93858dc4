// The twelve archetypes, how an agent's archetype follows from its
// personality, and the deterministic name and personality given to an agent
// created without a name. Everything here is pure: no database, no clock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.hpp"

namespace kyv::agents::naming {

struct ProfileTrait {
    std::string_view name;
    double value;
};
using Profile = std::array<ProfileTrait, 6>;

// One catalogue entry: the archetype, its trait profile in a fixed order, and
// the role keywords (lower-case stems matched as substrings) that choose it
// for a generated agent.
struct Archetype {
    AgentRole role;
    Profile profile;
    std::span<const std::string_view> keywords;
};

// The catalogue, one entry per AgentRole in the enumeration's order.
const std::array<Archetype, kAgentRoleCount>& catalogue();

// Root-mean-square difference over the map's traits followed by the profile's
// traits the map lacks; a value missing on either side counts as 0.5. With no
// traits at all the distance is the largest finite double.
double profile_distance(const Personality& map, const Profile& profile);

// The nearest catalogue profile, or absent when the map is empty, the nearest
// is farther than 0.22, or the runner-up is less than 0.02 behind it.
std::optional<AgentRole> archetype_of(const Personality& map);

// True when two names are too alike to stand side by side: after trimming and
// lower-casing, equal, sharing their first two characters, or one edit apart
// (one substitution, or one character more). A blank name clashes with none.
bool names_clash(std::string_view a, std::string_view b);

struct Generated {
    std::string name;
    Personality personality;
    AgentRole archetype;  // the archetype whose profile was jittered
};

// Name, personality and archetype for a new agent, derived only from its role,
// its id and the names already in use (archived agents' included).
Generated generate(std::string_view role, std::string_view agent_id,
                   const std::vector<std::string>& existing_names);

}  // namespace kyv::agents::naming
