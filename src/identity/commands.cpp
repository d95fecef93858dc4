// The identity command bodies (see commands.hpp).
#include "identity/commands.hpp"

#include "identity/store.hpp"
#include "util/clock.hpp"

namespace kyv::identity::commands {
namespace {

// The agent's stored profile, or the default one.
Result<profile::IdentityProfile> current(db::Connection& conn, std::string_view agent_id) {
    auto stored = TRY(store::load(conn, agent_id));
    return stored ? std::move(*stored) : profile::default_profile();
}

// The same on a connection of its own, closed before this returns.
Result<profile::IdentityProfile> current(const command::IdentityDbPath& db,
                                         std::string_view agent_id) {
    auto conn = TRY(store::open(db.path));
    return current(conn, agent_id);
}

}  // namespace

std::vector<profile::ProfileSummary> identity_profiles() {
    return profile::catalogue();
}

Result<profile::IdentityProfile> identity_get(const command::IdentityDbPath& db,
                                              std::string agent_id) {
    return current(db, agent_id);
}

Result<profile::IdentityProfile> identity_set(const command::IdentityDbPath& db,
                                              std::string agent_id, nlohmann::json identity) {
    auto conn = TRY(store::open(db.path));
    const auto base = TRY(current(conn, agent_id));
    profile::IdentityProfile updated = profile::parse_settings(identity, base);
    TRY(store::save(conn, agent_id, updated, util::now_ms()));
    return updated;
}

Result<style_frame::IdentityFrame> identity_preview(const command::IdentityDbPath& db,
                                                    std::string agent_id, nlohmann::json identity) {
    const auto base = TRY(current(db, agent_id));
    return style_frame::frame_of(profile::parse_settings(identity, base));
}

Result<profile::IdentityProfile> identity_apply_profile(const command::IdentityDbPath& db,
                                                        std::string agent_id,
                                                        std::string profile_id) {
    auto conn = TRY(store::open(db.path));
    const auto base = TRY(current(conn, agent_id));
    const profile::ProfileId id = profile::parse_profile_id(profile_id, base.profile_id);
    return store::apply_profile(conn, agent_id, id, util::now_ms());
}

}  // namespace kyv::identity::commands
