// The identity command bodies (see commands.hpp).
#include "identity/commands.hpp"

#include "command/arg_shape.hpp"
#include "command/command_args.hpp"
#include "identity/store.hpp"
#include "util/clock.hpp"

namespace kyv::identity::commands {
namespace {

// The shapes of the document's members.
template <profile::Worded E>
const command::ArgShape& profile_words(std::string_view name, std::string_view others) {
    // There is one static per enumeration `E`, built by the first call. Later calls with the same
    // `E` get that shape whatever `name` and `others` they pass, so an enumeration that needs a
    // second description needs its own function.
    static const command::ArgShape shape =
        command::open_word_shape(name, profile::kWords<E>, others);
    return shape;
}
constexpr std::string_view kOtherWordIgnored = "Any other text is ignored.";
// Has its own text because an unknown word is not ignored here: `profile::parse_settings` then
// falls back to the base profile's id and still starts again from that preset.
const command::ArgShape& profile_id_words() {
    return profile_words<profile::ProfileId>(
        "ProfileId", "Any other text starts from the preset of the profile's own id.");
}
// This and the similar functions below bind the template's arguments, because the member table in
// `arg_shape` stores plain functions without parameters.
const command::ArgShape& profanity_words() {
    return profile_words<profile::ProfanityLevel>("ProfanityLevel", kOtherWordIgnored);
}
const command::ArgShape& slang_words() {
    return profile_words<profile::SlangLevel>("SlangLevel", kOtherWordIgnored);
}
const command::ArgShape& technical_words() {
    return profile_words<profile::TechnicalDepth>("TechnicalDepth", kOtherWordIgnored);
}
const command::ArgShape& relationship_words() {
    return profile_words<profile::RelationshipStance>("RelationshipStance", kOtherWordIgnored);
}
const command::ArgShape& notification_words() {
    return profile_words<profile::NotificationStyle>("NotificationStyle", kOtherWordIgnored);
}
const command::ArgShape& task_reporting_words() {
    return profile_words<profile::TaskReportingStyle>("TaskReportingStyle", kOtherWordIgnored);
}
// The shape is filled by a lambda run once, at the first call, and later calls return the same
// object. Its members come from `profile::kTraitNames`, so the description follows the list the
// reader uses; `false` marks a member as optional.
const command::ArgShape& traits_shape() {
    static const command::ArgShape shape = [] {
        command::ArgShape traits{
            .name = "IdentityTraits",
            .others = "Only these keys, exactly as written, are read; a strength is held in 0..1."};
        for (const std::string_view name : profile::kTraitNames)
            traits.members.push_back({name, "f64", false});
        return traits;
    }();
    return shape;
}
// Built like `traits_shape`, from the key list that the behaviour reader walks.
const command::ArgShape& behaviour_shape() {
    static const command::ArgShape shape = [] {
        command::ArgShape behaviour{
            .name = "IdentityBehaviour",
            .others = "Only these keys are read, each when it holds a boolean."};
        for (const std::string_view key : profile::kBehaviourKeys)
            behaviour.members.push_back({key, "bool", false});
        return behaviour;
    }();
    return shape;
}

// The agent's stored profile, or the default one.
Result<profile::IdentityProfile> current(db::Connection& conn, std::string_view agent_id) {
    // A database failure is returned as an error and is not mistaken for a missing row; only a
    // missing row gives the default profile.
    auto stored = TRY(store::load(conn, agent_id));
    return stored ? std::move(*stored) : profile::default_profile();
}

// The same on a connection of its own, closed before this returns.
Result<profile::IdentityProfile> current(const command::IdentityDbPath& db,
                                         std::string_view agent_id) {
    // The connection is a local of this overload. Callers that go on to write use the other
    // overload, to keep one connection for both steps.
    auto conn = TRY(store::open(db.path));
    return current(conn, agent_id);
}

}  // namespace

Result<IdentityDocument> parse_arg(std::type_identity<IdentityDocument>,
                                   const nlohmann::json& value) {
    // Only the outer type is checked here. The members are judged later, by
    // `profile::parse_settings`, which has a fallback for each of them instead of an error.
    if (!value.is_object()) return fail(command::invalid_type_text(value, "a map"));
    return IdentityDocument{value};
}

const command::ArgShape& arg_shape(std::type_identity<IdentityDocument>) {
    // An entry sets either `type` or `shape`: plain texts and lists name their type, members with
    // a fixed set of words or keys point to a shape function.
    struct Member {
        std::string_view type;  // when it has no shape
        command::ShapeOf shape = nullptr;
    };
    // In the order of profile::kProfileKeys; every member is optional.
    static constexpr Member kMembers[] = {
        {.shape = profile_id_words},      // profileId
        {"text"},                         // label
        {"text"},                         // assistantName
        {"text"},                         // description
        {"text"},                         // role
        {.shape = traits_shape},          // traits
        {.shape = profanity_words},       // profanity
        {.shape = slang_words},           // slang
        {.shape = technical_words},       // technical
        {.shape = relationship_words},    // relationship
        {.shape = notification_words},    // notifications
        {.shape = task_reporting_words},  // taskReporting
        {"text"},                         // language
        {.shape = behaviour_shape},       // behaviour
        {"text"},                         // customInstructions
        {"list of text"},                 // rules
        {"list of text"},                 // neverDo
    };
    // Compares the counts only. Two swapped entries would still compile and describe the wrong
    // keys, so a new profile key must be added at the same position in both lists.
    static_assert(std::size(kMembers) == profile::kProfileKeys.size());
    static const command::ArgShape shape = [] {
        command::ArgShape document{
            .name = "IdentityDocument",
            .others = "Members it does not name, and values it cannot use, change nothing."};
        // Pairs key `i` with entry `i`; index 5, for example, joins "traits" to `traits_shape`.
        // The nested shape functions are stored, not called.
        for (std::size_t i = 0; i < std::size(kMembers); ++i)
            document.members.push_back(
                {profile::kProfileKeys[i], kMembers[i].type, false, kMembers[i].shape});
        return document;
    }();
    return shape;
}

std::vector<profile::ProfileSummary> identity_profiles() {
    return profile::catalogue();
}

Result<profile::IdentityProfile> identity_get(const command::IdentityDbPath& db,
                                              std::string agent_id) {
    return current(db, agent_id);
}

Result<profile::IdentityProfile> identity_set(const command::IdentityDbPath& db,
                                              std::string agent_id, IdentityDocument identity) {
    // One connection serves the read and the write. The order is load, merge, save: the document
    // may name only a few members, and the others have to come from the stored profile.
    auto conn = TRY(store::open(db.path));
    const auto base = TRY(current(conn, agent_id));
    profile::IdentityProfile updated = profile::parse_settings(identity.value, base);
    // `TRY` leaves with the error when the write fails, so a profile is returned only after it was
    // saved.
    TRY(store::save(conn, agent_id, updated, util::now_ms()));
    return updated;
}

Result<style_frame::IdentityFrame> identity_preview(const command::IdentityDbPath& db,
                                                    std::string agent_id,
                                                    IdentityDocument identity) {
    // The connection is already closed when the document is merged. The merge is the same call as
    // in `identity_set`, which keeps the preview equal to what a save would produce from the same
    // stored profile.
    const auto base = TRY(current(db, agent_id));
    return style_frame::frame_of(profile::parse_settings(identity.value, base));
}

Result<profile::IdentityProfile> identity_apply_profile(const command::IdentityDbPath& db,
                                                        std::string agent_id,
                                                        std::string profile_id) {
    auto conn = TRY(store::open(db.path));
    // Loaded only for its `profile_id`, the fallback for an unknown word. An agent on the Coach
    // preset that sends such a word gets Coach applied again; an agent without a row falls back to
    // the default profile's id.
    const auto base = TRY(current(conn, agent_id));
    const profile::ProfileId id = profile::parse_profile_id(profile_id, base.profile_id);
    return store::apply_profile(conn, agent_id, id, util::now_ms());
}

}  // namespace kyv::identity::commands
