// The identity store: at most one `agent_identity` row per agent id, holding
// the profile's preset id, the assistant's name and the whole profile as its
// compact JSON text (profile::to_settings_text). The agent id is not checked
// against `agents`; nothing here deletes a row.
//
// A row is read over its own two columns: the preset of `profile_id` (the
// default one for a word outside the set) named by `assistant_name` (trimmed,
// at most 40 characters; a blank one keeps the preset's name) is the base,
// and the settings text is read as a settings document over it. A row this
// store wrote therefore reads back as the profile it saved; a row whose
// settings text is "{}" or not JSON reads as that base. Texts come from the
// file as bytes another tool may have written: they are decoded lossily
// (ill-formed UTF-8 becomes U+FFFD) before they enter a profile, so every
// profile read can be sent as JSON.
//
// A save is one statement, so a crash leaves the old row or the new one,
// never a mix. Errors are the database's own texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/connection.hpp"
#include "identity/profile.hpp"
#include "util/result.hpp"

namespace kyv::identity::store {

// A connection on the database at `path` (`agent_identity` is made at
// start: db::schema::kAgentIdentityTable).
Result<db::Connection> open(const std::filesystem::path& path);

// The stored profile of `agent_id`; nothing when it has no row (callers
// substitute profile::default_profile()).
Result<std::optional<profile::IdentityProfile>> load(db::Connection& conn,
                                                     std::string_view agent_id);

// Inserts or replaces the row of `agent_id` with `profile`, written at `now_ms`.
Result<void> save(db::Connection& conn, std::string_view agent_id,
                  const profile::IdentityProfile& profile, std::int64_t now_ms);

// Re-bases the agent's profile (the default one without a row) on the preset
// `id` (profile::apply_preset), saves it at `now_ms` and returns it. Read and
// write are separate statements: a write in between is overwritten.
Result<profile::IdentityProfile> apply_profile(db::Connection& conn, std::string_view agent_id,
                                               profile::ProfileId id, std::int64_t now_ms);

}  // namespace kyv::identity::store
