// The identity commands: the preset catalogue, and reading, setting,
// previewing and re-basing an agent's identity. Each body that touches the
// database opens its own connection (identity::store::open) on the path of
// `IdentityDbPath` and drops it before it returns; an agent without a row has
// the default profile, which is returned but not written. Failures are the
// database's own texts; a value of the settings document it cannot use is
// not a failure (see profile::parse_settings), but a key it does not know is
// refused with the argument (IdentityDocument).
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "identity/profile.hpp"
#include "identity/style_frame.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}

namespace kyv::identity::commands {

// The "identity" argument of identity_set and identity_preview: a settings
// document, an object whose keys are those of a profile (profile::kProfileKeys),
// its "traits" object's those of the twelve traits and its "behaviour"
// object's those of the flags (profile::kBehaviourKeys). A key outside them
// would change nothing, so it is refused, the known ones named: "unknown
// field `nickname`, expected one of `profileId`, ...", led by "field
// `traits`: " inside the traits. Values are read as parse_settings reads
// them.
struct IdentityDocument {
    nlohmann::json value;
};
Result<IdentityDocument> parse_arg(std::type_identity<IdentityDocument>,
                                   const nlohmann::json& value);
const command::ArgShape& arg_shape(std::type_identity<IdentityDocument>);

// The nine presets' summaries, in preset order.
std::vector<profile::ProfileSummary> identity_profiles();

// The agent's profile. Writes nothing.
Result<profile::IdentityProfile> identity_get(const command::IdentityDbPath& db,
                                              std::string agent_id);

// Reads `identity` as a settings document over the agent's current profile,
// saves the result now and returns it.
Result<profile::IdentityProfile> identity_set(const command::IdentityDbPath& db,
                                              std::string agent_id, IdentityDocument identity);

// What identity_set would store, with its style frame and boundaries.
// Writes nothing.
Result<style_frame::IdentityFrame> identity_preview(const command::IdentityDbPath& db,
                                                    std::string agent_id,
                                                    IdentityDocument identity);

// Re-bases the agent's profile on the preset `profile_id`; a word outside
// the set re-applies the current profile's own preset.
Result<profile::IdentityProfile> identity_apply_profile(const command::IdentityDbPath& db,
                                                        std::string agent_id,
                                                        std::string profile_id);

}  // namespace kyv::identity::commands
