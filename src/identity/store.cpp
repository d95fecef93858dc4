// The identity store (see store.hpp).
#include "identity/store.hpp"

#include "text/text.hpp"

namespace kyv::identity::store {
namespace {

// load reads these columns by position, 0 to 2, so this order and its r.text calls must change
// together.
constexpr std::string_view kSelect =
    "SELECT profile_id, assistant_name, settings FROM agent_identity WHERE agent_id = ?1";
// Parameters ?1 to ?5 follow the argument order in save. In the update branch, excluded is the row
// the insert tried to add, so both branches store the same values.
constexpr std::string_view kUpsert =
    "INSERT INTO agent_identity (agent_id, profile_id, assistant_name, settings, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(agent_id) DO UPDATE SET "
    "profile_id = excluded.profile_id, assistant_name = excluded.assistant_name, "
    "settings = excluded.settings, updated_at = excluded.updated_at";

// The longest stored name that reaches a profile, in characters.
constexpr std::size_t kNameLimit = 40;

struct StoredRow {
    std::string profile_id;
    std::string assistant_name;
    std::string settings;
};

// With profile_id "coach", assistant_name " Ada " and settings "{}", the result is the coach
// preset named Ada. When the settings text has its own profileId string, parse_settings starts
// from that preset instead of this base.
profile::IdentityProfile read_row(const StoredRow& row) {
    using namespace profile;
    IdentityProfile base = profile_for(parse_profile_id(row.profile_id, ProfileId::Default));
    const std::string_view name = text::cut_to_scalars(text::trim(row.assistant_name), kNameLimit);
    if (!name.empty()) base.assistant_name = name;
    // Turning exceptions off is what lets a malformed settings text fall back to the base instead
    // of throwing out of load.
    const auto document = nlohmann::json::parse(row.settings, nullptr, /*allow_exceptions=*/false);
    // A text that is not JSON parses as "discarded", which is no object.
    return parse_settings(document, base);
}

}  // namespace

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

Result<std::optional<profile::IdentityProfile>> load(db::Connection& conn,
                                                     std::string_view agent_id) {
    auto row = TRY(conn.query_optional(kSelect, {agent_id}, [](const db::Row& r) {
        return StoredRow{text::from_utf8_lossy(r.text(0)), text::from_utf8_lossy(r.text(1)),
                         text::from_utf8_lossy(r.text(2))};
    }));
    if (!row) return std::optional<profile::IdentityProfile>();
    return std::optional<profile::IdentityProfile>(read_row(*row));
}

Result<void> save(db::Connection& conn, std::string_view agent_id,
                  const profile::IdentityProfile& profile, std::int64_t now_ms) {
    const std::string settings = profile::to_settings_text(profile);
    TRY(conn.execute(kUpsert, {agent_id, profile::to_string(profile.profile_id),
                               profile.assistant_name, settings, now_ms}));
    return {};
}

Result<profile::IdentityProfile> apply_profile(db::Connection& conn, std::string_view agent_id,
                                               profile::ProfileId id, std::int64_t now_ms) {
    const auto stored = TRY(load(conn, agent_id));
    // Argument order matters: the first profile supplies the name, role, language and notes, the
    // second the traits and settings. Swapped, the operator's own texts would be lost to the
    // preset's.
    profile::IdentityProfile merged = profile::apply_preset(
        stored ? *stored : profile::default_profile(), profile::profile_for(id));
    // Saving comes before the return, so a failed write yields the error and not a profile that
    // was never stored.
    TRY(save(conn, agent_id, merged, now_ms));
    return merged;
}

}  // namespace kyv::identity::store
