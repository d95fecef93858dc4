// The identity commands: the preset catalogue, and reading, setting,
// previewing and re-basing an agent's identity. Each body that touches the
// database opens its own connection (identity::store::open) on the path of
// `IdentityDbPath` and drops it before it returns; an agent without a row has
// the default profile, which is returned but not written. Failures are the
// database's own texts; nothing in a settings document is a failure (see
// profile::parse_settings).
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
// document, any JSON object (another value is refused as "invalid type: ...,
// expected a map"). It is read as profile::parse_settings reads it: the keys
// of a profile (profile::kProfileKeys), of the twelve traits and of the flags
// (profile::kBehaviourKeys), exactly as written, and nothing else; a key it
// does not know, or a value it cannot use, changes nothing. A key given twice
// is refused with the argument, as in every argument.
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
