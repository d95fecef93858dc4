// The assistant's identity profile: how it is asked to write. A profile is
// advice about wording, never a permission: every value is a word of a closed
// set, a number in [0, 1] or bounded text, and nothing here names a
// capability, an action or a tool.
//
// This file holds the `IdentityProfile` record and its JSON form (which is
// also the stored settings text), the seven enumerations with their exact,
// case-sensitive words, the nine built-in presets and their catalogue, and
// the settings-document reader that builds a profile from any JSON value over
// a base profile. The reader never fails: every malformed part of a document
// falls back to the start profile's value.
//
// Limits of every profile read from a document (the presets are within
// them), in Unicode scalar values: name and label 40, description 1000, role
// 120, custom instructions 2000, language 20 of [A-Za-z0-9-], rules and
// never-do lists 20 entries of 200, no entry empty. No text read from a
// document holds a character below U+0020 or U+007F, nor either marker of the
// operator-notes fence below, whatever the case of its letters, so a note can
// never close the fence of style_frame.hpp early.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv::identity::profile {

// The markers that open and close the operator's notes in the style frame.
inline constexpr std::string_view kNotesMarker = "OPERATOR STYLE NOTES";
inline constexpr std::string_view kNotesEndMarker = "END OPERATOR STYLE NOTES";

// ---- enumerations: one table of words each, in declared order ----

enum class ProfileId : std::uint8_t {
    Default,
    Professional,
    Friend,
    Executive,
    Study,
    Developer,
    Creative,
    Coach,
    Custom,
};
enum class ProfanityLevel : std::uint8_t { Off, Light, Normal, Unrestricted };
enum class SlangLevel : std::uint8_t { Off, Light, Natural, Heavy };
enum class TechnicalDepth : std::uint8_t { Simple, Balanced, Technical, Expert };
enum class RelationshipStance : std::uint8_t { Assistant, Colleague, Friend, Coach };
enum class NotificationStyle : std::uint8_t { Silent, Brief, Conversational };
enum class TaskReportingStyle : std::uint8_t { ResultOnly, Steps, Narrated };

template <class E>
inline constexpr std::array<std::string_view, 0> kWords{};
template <>
inline constexpr std::array<std::string_view, 9> kWords<ProfileId>{
    "default",   "professional", "friend", "executive", "study",
    "developer", "creative",     "coach",  "custom"};
template <>
inline constexpr std::array<std::string_view, 4> kWords<ProfanityLevel>{"off", "light", "normal",
                                                                        "unrestricted"};
template <>
inline constexpr std::array<std::string_view, 4> kWords<SlangLevel>{"off", "light", "natural",
                                                                    "heavy"};
template <>
inline constexpr std::array<std::string_view, 4> kWords<TechnicalDepth>{"simple", "balanced",
                                                                        "technical", "expert"};
template <>
inline constexpr std::array<std::string_view, 4> kWords<RelationshipStance>{
    "assistant", "colleague", "friend", "coach"};
template <>
inline constexpr std::array<std::string_view, 3> kWords<NotificationStyle>{"silent", "brief",
                                                                           "conversational"};
template <>
inline constexpr std::array<std::string_view, 3> kWords<TaskReportingStyle>{"resultOnly", "steps",
                                                                            "narrated"};

template <class E>
concept Worded = (kWords<E>.size() > 0);

// The wire word of `value`.
template <Worded E>
constexpr std::string_view to_string(E value) {
    return kWords<E>[static_cast<std::size_t>(value)];
}

// The value whose word equals `word` exactly (case included); nothing else.
template <Worded E>
constexpr std::optional<E> parse(std::string_view word) {
    for (std::size_t i = 0; i < kWords<E>.size(); ++i) {
        if (kWords<E>[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The id whose word equals `word` exactly, else `fallback`.
ProfileId parse_profile_id(std::string_view word, ProfileId fallback);

// ---- traits ----

// Trait name -> strength in [0, 1], in name (byte) order. Only the twelve
// names of kTraitNames ever enter it, through with_trait.
using IdentityTraits = std::map<std::string, double>;

// The twelve traits in canonical order (the order a document is read in).
inline constexpr std::array<std::string_view, 12> kTraitNames{
    "warmth",      "directness", "humor",          "sarcasm",   "energy",     "confidence",
    "seriousness", "formality",  "expressiveness", "verbosity", "initiative", "technicality"};

// `traits` with the trait `name` (trimmed, ASCII lower-cased) set to `value`
// clamped to [0, 1] (0.5 when not finite); unchanged when the name is no trait.
IdentityTraits with_trait(IdentityTraits traits, std::string_view name, double value);
// The strength of the trait `name` (trimmed, ASCII lower-cased); nothing when absent.
std::optional<double> trait_value(const IdentityTraits& traits, std::string_view name);

// ---- the record ----

struct IdentityBehaviour {
    bool ask_follow_ups = true;
    bool challenge_bad_ideas = true;
    bool proactive_recommendations = true;
    bool remember_context = true;
    bool explain_reasoning = true;
    bool use_humor = true;

    bool operator==(const IdentityBehaviour&) const = default;
};

struct IdentityProfile {
    ProfileId profile_id = ProfileId::Default;
    std::string label;
    std::string assistant_name;
    std::string description;
    std::string role;
    IdentityTraits traits;
    ProfanityLevel profanity = ProfanityLevel::Light;
    SlangLevel slang = SlangLevel::Light;
    TechnicalDepth technical = TechnicalDepth::Balanced;
    RelationshipStance relationship = RelationshipStance::Friend;
    NotificationStyle notifications = NotificationStyle::Brief;
    TaskReportingStyle task_reporting = TaskReportingStyle::ResultOnly;
    std::string language;
    IdentityBehaviour behaviour;
    std::string custom_instructions;
    std::vector<std::string> rules;
    std::vector<std::string> never_do;

    bool operator==(const IdentityProfile&) const = default;
};

// The keys of a profile's JSON form and of a settings document, in order,
// and those of its behaviour flags.
inline constexpr std::array<std::string_view, 17> kProfileKeys{
    "profileId",     "label",         "assistantName", "description",  "role",
    "traits",        "profanity",     "slang",         "technical",    "relationship",
    "notifications", "taskReporting", "language",      "behaviour",    "customInstructions",
    "rules",         "neverDo"};
inline constexpr std::array<std::string_view, 6> kBehaviourKeys{
    "askFollowUps",    "challengeBadIdeas", "proactiveRecommendations",
    "rememberContext", "explainReasoning",  "useHumor"};

// JSON keys, in order: those of kProfileKeys, "traits" written alphabetically
// and "behaviour" with kBehaviourKeys.
void to_json(nlohmann::ordered_json& out, const IdentityProfile& profile);

// The compact JSON form above, or "{}" when the profile cannot be written as
// JSON (a text that is not UTF-8).
std::string to_settings_text(const IdentityProfile& profile);

// ---- presets and the catalogue ----

// One catalogue entry: "id", "label", "description" (the preset's summary,
// not the profile's own description).
struct ProfileSummary {
    ProfileId id = ProfileId::Default;
    std::string_view label;
    std::string_view description;

    bool operator==(const ProfileSummary&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ProfileSummary& summary);

// The shipped voice: the "default" preset.
IdentityProfile default_profile();
// The preset of `id`: the default profile with the preset's id, label,
// traits, settings and behaviour flags.
IdentityProfile profile_for(ProfileId id);
ProfileSummary summary(ProfileId id);
// The nine summaries in ProfileId order.
std::vector<ProfileSummary> catalogue();

// ---- the settings document ----

// A text field of a document: `fallback` unchanged when `value` is absent
// (nullptr) or not a string; else the string without characters below
// U+0020 and U+007F, without either fence marker (matched ignoring ASCII
// case, the longer first, until none is left), trimmed, cut to `limit`
// characters and trimmed again.
std::string clean_text(const nlohmann::json* value, std::string_view fallback, std::size_t limit);

// A list field ("rules", "neverDo"): for an array, its elements through
// clean_text (empty fallback, 200 characters), empty ones dropped, at most 20
// kept; `fallback` when `value` is absent or not an array.
std::vector<std::string> string_list(const nlohmann::json* value,
                                     const std::vector<std::string>& fallback);

// The profile a settings document describes over `base`. A document that is
// not an object gives `base`. A "profileId" string starts from that preset
// (a word outside the set: the preset of base's own id) instead of from
// `base`; every field the document does not supply in a usable form comes
// from that start. Never fails.
IdentityProfile parse_settings(const nlohmann::json& document, const IdentityProfile& base);

// `preset`'s id, label, traits, six settings and behaviour flags with
// `current`'s name, description, role, language, custom instructions, rules
// and never-do list.
IdentityProfile apply_preset(const IdentityProfile& current, const IdentityProfile& preset);

}  // namespace kyv::identity::profile
