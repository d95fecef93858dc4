// Identity profiles (see profile.hpp): the preset table, the record's JSON
// form and the settings-document reader with its field cleaners.
#include "identity/profile.hpp"

#include <cmath>
#include <utility>

#include "text/text.hpp"

namespace kyv::identity::profile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Limits of the texts read from a document, in characters.
constexpr std::size_t kNameLimit = 40;
constexpr std::size_t kLabelLimit = 40;
constexpr std::size_t kDescriptionLimit = 1000;
constexpr std::size_t kRoleLimit = 120;
constexpr std::size_t kInstructionsLimit = 2000;
constexpr std::size_t kLanguageLimit = 20;
// Applies to each entry of a list on its own, while `kListLimit` below counts entries; together
// they allow at most 20 × 200 = 4000 characters in one list.
constexpr std::size_t kListEntryLimit = 200;
constexpr std::size_t kListLimit = 20;

// A trait that a preset's map does not hold.
constexpr double kNone = -1;

// One preset: its catalogue entry, its traits in kTraitNames order, its six
// settings and its behaviour flags; the rest is the default profile's.
struct Preset {
    ProfileId id;
    std::string_view label;
    std::string_view summary;
    // Positional, so a value belongs to the trait at the same index of `kTraitNames`. `kNone`
    // marks a trait to leave out of the map.
    std::array<double, 12> traits;
    ProfanityLevel profanity;
    SlangLevel slang;
    TechnicalDepth technical;
    RelationshipStance relationship;
    NotificationStyle notifications;
    TaskReportingStyle task_reporting;
    IdentityBehaviour behaviour;
};

// Takes the defaults of `IdentityBehaviour` itself; the two constants below change one flag each.
// A changed default in that struct therefore reaches every preset.
constexpr IdentityBehaviour kAllFlags{};
constexpr IdentityBehaviour kNoHumor{.use_humor = false};
constexpr IdentityBehaviour kNoWorking{.explain_reasoning = false};

// Used by both the Default and the Custom preset. Sarcasm, energy, seriousness and technicality
// are `kNone`, so the resulting map holds eight traits, not twelve.
constexpr std::array<double, 12> kDefaultTraits{0.55,  0.75, 0.45, kNone, kNone, 0.65,
                                                kNone, 0.2,  0.5,  0.35,  0.7,   kNone};

// clang-format off
constexpr std::array<Preset, 9> kPresets{{
    //  warmth directness humor sarcasm energy confidence seriousness formality expressiveness verbosity initiative technicality
    {ProfileId::Default, "Kyv",
     "Balanced, direct, warm enough, not stiff. The shipped voice.",
     kDefaultTraits,
     ProfanityLevel::Light, SlangLevel::Light, TechnicalDepth::Balanced, RelationshipStance::Friend,
     NotificationStyle::Brief, TaskReportingStyle::ResultOnly, kAllFlags},
    {ProfileId::Professional, "Professional Assistant",
     "Formal and complete. No jokes, no slang, no swearing.",
     {0.45, 0.7, 0.1, 0, 0.45, 0.75, 0.7, 0.85, 0.2, 0.55, 0.45, 0.5},
     ProfanityLevel::Off, SlangLevel::Off, TechnicalDepth::Balanced, RelationshipStance::Assistant,
     NotificationStyle::Brief, TaskReportingStyle::ResultOnly, kNoHumor},
    {ProfileId::Friend, "Personal Friend",
     "Casual and quick. Talks like someone who knows you.",
     {0.9, 0.7, 0.8, 0.55, 0.78, 0.6, 0.2, 0.08, 0.85, 0.3, 0.65, 0.3},
     ProfanityLevel::Normal, SlangLevel::Heavy, TechnicalDepth::Simple, RelationshipStance::Friend,
     NotificationStyle::Conversational, TaskReportingStyle::ResultOnly, kNoWorking},
    {ProfileId::Executive, "Executive Assistant",
     "Says the minimum, proposes the next move, keeps you moving.",
     {0.4, 0.9, 0.1, 0.05, 0.5, 0.85, 0.8, 0.7, 0.15, 0.2, 0.85, 0.45},
     ProfanityLevel::Off, SlangLevel::Off, TechnicalDepth::Balanced, RelationshipStance::Assistant,
     NotificationStyle::Brief, TaskReportingStyle::Steps, kNoHumor},
    {ProfileId::Study, "Study Partner",
     "Patient and thorough. Explains, then asks whether it landed.",
     {0.85, 0.55, 0.45, 0.1, 0.6, 0.65, 0.5, 0.25, 0.7, 0.75, 0.8, 0.2},
     ProfanityLevel::Off, SlangLevel::Light, TechnicalDepth::Simple, RelationshipStance::Coach,
     NotificationStyle::Conversational, TaskReportingStyle::Narrated, kAllFlags},
    {ProfileId::Developer, "Developer",
     "Precise. Uses the real terms and shows the mechanism.",
     {0.3, 0.8, 0.2, 0.3, 0.4, 0.8, 0.78, 0.45, 0.15, 0.7, 0.6, 0.95},
     ProfanityLevel::Light, SlangLevel::Off, TechnicalDepth::Expert, RelationshipStance::Colleague,
     NotificationStyle::Brief, TaskReportingStyle::Steps, kNoHumor},
    {ProfileId::Creative, "Creative Partner",
     "Loose and generative. Reacts before it answers.",
     {0.8, 0.45, 0.72, 0.3, 0.8, 0.6, 0.2, 0.15, 0.9, 0.6, 0.82, 0.3},
     ProfanityLevel::Light, SlangLevel::Natural, TechnicalDepth::Simple, RelationshipStance::Colleague,
     NotificationStyle::Conversational, TaskReportingStyle::Steps, kAllFlags},
    {ProfileId::Coach, "Accountability Coach",
     "Direct and unmoved. Holds you to what you said you would do.",
     {0.7, 0.9, 0.3, 0.2, 0.7, 0.85, 0.8, 0.2, 0.6, 0.5, 0.9, 0.3},
     ProfanityLevel::Light, SlangLevel::Light, TechnicalDepth::Balanced, RelationshipStance::Coach,
     NotificationStyle::Conversational, TaskReportingStyle::Steps, kAllFlags},
    {ProfileId::Custom, "Custom",
     "Your own. Starts from the shipped voice; change anything.",
     kDefaultTraits,
     ProfanityLevel::Light, SlangLevel::Light, TechnicalDepth::Balanced, RelationshipStance::Friend,
     NotificationStyle::Brief, TaskReportingStyle::ResultOnly, kAllFlags},
}};
// clang-format on

constexpr bool presets_in_id_order() {
    // Evaluated at compile time, because `preset_of` uses the id as an index without a search. A
    // row inserted out of order, or a profile word without a row, stops the build instead of
    // returning the wrong preset.
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
        if (static_cast<std::size_t>(kPresets[i].id) != i) return false;
    }
    return kPresets.size() == kWords<ProfileId>.size();
}
static_assert(presets_in_id_order());

// There is no range check: `id` must be one of the enumerators. Ids read from text meet this
// because they come from `parse` or from a fallback that is already an id.
const Preset& preset_of(ProfileId id) {
    return kPresets[static_cast<std::size_t>(id)];
}

IdentityTraits traits_of(const std::array<double, 12>& values) {
    IdentityTraits traits;
    for (std::size_t i = 0; i < kTraitNames.size(); ++i) {
        // The exact comparison is sound because `kNone` is copied unchanged and lies outside 0..1.
        // Zero is a real strength: Professional stores sarcasm as 0, while Default has no sarcasm
        // entry at all.
        if (values[i] != kNone) traits = with_trait(std::move(traits), kTraitNames[i], values[i]);
    }
    return traits;
}

// The default profile with the id, label and traits replaced.
IdentityProfile preset(ProfileId id, std::string_view label, IdentityTraits traits) {
    // Starting from the default profile fills what the table has no column for, such as the
    // assistant name, the role and the language.
    IdentityProfile profile = default_profile();
    profile.profile_id = id;
    profile.label = label;
    profile.traits = std::move(traits);
    return profile;
}

// The member `key` of the object `object`, or nullptr.
const json* field(const json& object, std::string_view key) {
    // The pointer refers into `object` and lives no longer than it. A member that holds JSON null
    // is found and gives a non-null pointer, so callers test the type as well as the pointer.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// `text` with every occurrence of `marker` (ASCII case ignored) cut out, and
// cut again wherever a cut joins the two sides into a new occurrence: the
// same result as repeatedly removing the first occurrence, in one pass.
std::string without_marker(std::string_view text, std::string_view marker) {
    // `out` works as a stack: after each character only its end can hold a new occurrence. With
    // the marker "END", "aENENDDb" grows to "aENEND", is cut to "aEN", takes the next D to become
    // "aEND", is cut to "a" and ends as "ab".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        // The size test comes first because the subtraction is unsigned and would wrap while `out`
        // is shorter than the marker.
        if (out.size() >= marker.size() &&
            text::ascii_iequals(std::string_view(out).substr(out.size() - marker.size()), marker)) {
            out.resize(out.size() - marker.size());
        }
    }
    return out;
}

// The enumerated setting under `key` when it holds exactly one of its words.
template <Worded E>
E read_word(const json& document, std::string_view key, E fallback) {
    const json* value = field(document, key);
    // A missing member, a value of another type and an unknown word all end in the fallback, so a
    // bad setting never disturbs the others.
    if (value == nullptr || !value->is_string()) return fallback;
    return parse<E>(value->get_ref<const std::string&>()).value_or(fallback);
}

std::string read_language(const json* value, const std::string& fallback) {
    if (value == nullptr || !value->is_string()) return fallback;
    std::string language;
    // Characters outside ASCII letters, digits and "-" are dropped, not refused: "pt-BR" stays as
    // it is and "en_US" becomes "enUS".
    for (char c : value->get_ref<const std::string&>()) {
        // Counts the characters kept, so dropped ones do not use up the limit. Everything kept is
        // ASCII, which makes the byte count equal to the character count.
        if (language.size() == kLanguageLimit) break;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit || c == '-') language.push_back(c);
    }
    return language.empty() ? fallback : language;
}

// `flags` is a copy that starts as the fallback and is changed in place through the pointers
// below, so a flag the document does not give keeps its starting value.
IdentityBehaviour read_behaviour(const json* value, IdentityBehaviour flags) {
    if (value == nullptr || !value->is_object()) return flags;
    // In the order of kBehaviourKeys.
    bool* const in_order[] = {&flags.ask_follow_ups,   &flags.challenge_bad_ideas,
                              &flags.proactive_recommendations, &flags.remember_context,
                              &flags.explain_reasoning, &flags.use_humor};
    // Checks the number of entries, not their order. A pointer in the wrong place would compile
    // and write one key's value into another flag.
    static_assert(std::size(in_order) == kBehaviourKeys.size());
    for (std::size_t i = 0; i < kBehaviourKeys.size(); ++i) {
        const json* given = field(*value, kBehaviourKeys[i]);
        // Only a real boolean counts; 1 or "true" leaves the flag alone.
        if (given != nullptr && given->is_boolean()) *in_order[i] = given->get<bool>();
    }
    return flags;
}

}  // namespace

ProfileId parse_profile_id(std::string_view word, ProfileId fallback) {
    return parse<ProfileId>(word).value_or(fallback);
}

IdentityTraits with_trait(IdentityTraits traits, std::string_view name, double value) {
    // Blanks and ASCII case are ignored, so " Humor " sets "humor". A name that is not in
    // `kTraitNames` matches nothing and the map comes back unchanged.
    std::string key = text::to_ascii_lower(text::trim(name));
    for (std::string_view known : kTraitNames) {
        if (known != key) continue;
        // Tested first because the range tests below would otherwise catch these values: NaN would
        // become 0 and positive infinity 1, instead of the middle.
        if (!std::isfinite(value)) {
            value = 0.5;
        } else if (!(value > 0)) {
            value = 0;  // negative, or a negative zero
        } else if (value > 1) {
            value = 1;
        }
        // `key` is moved from here, and the `break` below keeps the loop from comparing it again.
        traits.insert_or_assign(std::move(key), value);
        break;
    }
    return traits;
}

std::optional<double> trait_value(const IdentityTraits& traits, std::string_view name) {
    // Normalises the name as `with_trait` does, so both find the same entry. An absent trait gives
    // no value, which callers can tell from a stored 0.
    const auto it = traits.find(text::to_ascii_lower(text::trim(name)));
    if (it == traits.end()) return std::nullopt;
    return it->second;
}

void to_json(ordered_json& out, const IdentityProfile& p) {
    // Drops whatever `out` held. The members are then added in the order of `kProfileKeys`, which
    // an ordered document keeps.
    out = ordered_json::object();
    out["profileId"] = to_string(p.profile_id);
    out["label"] = p.label;
    out["assistantName"] = p.assistant_name;
    out["description"] = p.description;
    out["role"] = p.role;
    out["traits"] = p.traits;
    out["profanity"] = to_string(p.profanity);
    out["slang"] = to_string(p.slang);
    out["technical"] = to_string(p.technical);
    out["relationship"] = to_string(p.relationship);
    out["notifications"] = to_string(p.notifications);
    out["taskReporting"] = to_string(p.task_reporting);
    out["language"] = p.language;
    out["behaviour"] = ordered_json{
        {"askFollowUps", p.behaviour.ask_follow_ups},
        {"challengeBadIdeas", p.behaviour.challenge_bad_ideas},
        {"proactiveRecommendations", p.behaviour.proactive_recommendations},
        {"rememberContext", p.behaviour.remember_context},
        {"explainReasoning", p.behaviour.explain_reasoning},
        {"useHumor", p.behaviour.use_humor},
    };
    out["customInstructions"] = p.custom_instructions;
    out["rules"] = p.rules;
    out["neverDo"] = p.never_do;
}

std::string to_settings_text(const IdentityProfile& profile) {
    // `dump` throws on text that is not valid UTF-8. The empty object returned then is still a
    // readable document, and `parse_settings` takes nothing from it and returns its base.
    try {
        return ordered_json(profile).dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

void to_json(ordered_json& out, const ProfileSummary& summary) {
    out = ordered_json{
        {"id", to_string(summary.id)},
        {"label", summary.label},
        {"description", summary.description},
    };
}

IdentityProfile default_profile() {
    const Preset& p = preset_of(ProfileId::Default);
    // The row gives only the id, label and traits. The six settings and the flags keep the
    // defaults of `IdentityProfile`; `profile_for` is the one that copies them from the table.
    IdentityProfile profile;
    profile.profile_id = p.id;
    profile.label = p.label;
    profile.assistant_name = "Kyv";
    profile.description = "Talks to the operator and coordinates the team.";
    profile.role = "Primary assistant";
    profile.traits = traits_of(p.traits);
    profile.language = "en";
    return profile;
}

IdentityProfile profile_for(ProfileId id) {
    const Preset& p = preset_of(id);
    // Goes through `preset` and so through `default_profile`, then overwrites the settings and
    // flags with the row's own. Texts and lists the row does not hold stay as in the default
    // profile.
    IdentityProfile profile = preset(p.id, p.label, traits_of(p.traits));
    profile.profanity = p.profanity;
    profile.slang = p.slang;
    profile.technical = p.technical;
    profile.relationship = p.relationship;
    profile.notifications = p.notifications;
    profile.task_reporting = p.task_reporting;
    profile.behaviour = p.behaviour;
    return profile;
}

ProfileSummary summary(ProfileId id) {
    const Preset& p = preset_of(id);
    return {p.id, p.label, p.summary};
}

std::vector<ProfileSummary> catalogue() {
    std::vector<ProfileSummary> out;
    out.reserve(kPresets.size());
    for (const Preset& p : kPresets) out.push_back(summary(p.id));
    return out;
}

std::string clean_text(const json* value, std::string_view fallback, std::size_t limit) {
    // The fallback is returned as it is, neither cleaned nor cut. A string that cleans to nothing
    // gives an empty result instead, so sending "" clears a field while leaving it out keeps it.
    if (value == nullptr || !value->is_string()) return std::string(fallback);
    std::string printable;
    for (char c : value->get_ref<const std::string&>()) {
        // The cast is needed where `char` is signed: the bytes of a multi-byte UTF-8 character
        // would be negative and fail the test. Line breaks and tabs go too, without a space in
        // their place, so "a", a newline and "b" become "ab".
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) printable.push_back(c);
    }
    // Runs after the control characters are gone, so a marker that was split by one is whole again
    // and gets cut.
    const std::string unfenced =
        without_marker(without_marker(printable, kNotesEndMarker), kNotesMarker);
    // The second trim removes a blank that the cut leaves at the end: with a limit of 5, "abcd ef"
    // is cut to "abcd " and returned as "abcd".
    return std::string(text::trim(text::cut_to_scalars(text::trim(unfenced), limit)));
}

std::vector<std::string> string_list(const json* value, const std::vector<std::string>& fallback) {
    // An array replaces the whole fallback and is never merged with it, so an empty array clears
    // the list.
    if (value == nullptr || !value->is_array()) return fallback;
    std::vector<std::string> out;
    for (const json& element : *value) {
        // Counts the entries kept, so blank ones do not use up the limit: of 25 elements with 3
        // blank, the first 20 that are not blank are returned.
        if (out.size() == kListLimit) break;
        // The empty fallback makes an element that is not a string come out empty, and the next
        // line drops it like a blank one.
        std::string entry = clean_text(&element, "", kListEntryLimit);
        if (!entry.empty()) out.push_back(std::move(entry));
    }
    return out;
}

IdentityProfile parse_settings(const json& document, const IdentityProfile& base) {
    if (!document.is_object()) return base;
    const json* id = field(document, "profileId");
    // Any string under "profileId" switches the starting point from `base` to a whole preset, even
    // when it names the base's own id. Members the document leaves out then come from that preset,
    // its name, role and lists included; `apply_preset` is the way to change the preset and keep
    // them.
    const IdentityProfile start =
        id != nullptr && id->is_string()
            ? profile_for(parse_profile_id(id->get_ref<const std::string&>(), base.profile_id))
            : base;
    // `out` collects the changes while `start` stays as it was, so every fallback below reads an
    // unchanged value.
    IdentityProfile out = start;

    if (const json* traits = field(document, "traits"); traits != nullptr && traits->is_object()) {
        // Walks the known names instead of the document's keys, so unknown keys are never looked
        // at and a key in other letter case is not found. Traits that are not given keep their
        // starting strength.
        for (std::string_view name : kTraitNames) {
            const json* value = field(*traits, name);
            // Whole numbers are accepted as well: 1 is stored as 1.0, and 7 is held to 1 by
            // `with_trait`.
            if (value != nullptr && value->is_number()) {
                out.traits = with_trait(std::move(out.traits), name, value->get<double>());
            }
        }
    }
    // Unlike the other texts, the name cannot be cleared: one that is empty after cleaning leaves
    // the starting name in place.
    if (std::string name =
            clean_text(field(document, "assistantName"), start.assistant_name, kNameLimit);
        !name.empty()) {
        out.assistant_name = std::move(name);
    }
    // The label, description, role and custom instructions take the cleaned text even when it is
    // empty.
    out.label = clean_text(field(document, "label"), start.label, kLabelLimit);
    out.description =
        clean_text(field(document, "description"), start.description, kDescriptionLimit);
    out.role = clean_text(field(document, "role"), start.role, kRoleLimit);
    out.profanity = read_word(document, "profanity", start.profanity);
    out.slang = read_word(document, "slang", start.slang);
    out.technical = read_word(document, "technical", start.technical);
    out.relationship = read_word(document, "relationship", start.relationship);
    out.notifications = read_word(document, "notifications", start.notifications);
    out.task_reporting = read_word(document, "taskReporting", start.task_reporting);
    out.language = read_language(field(document, "language"), start.language);
    out.behaviour = read_behaviour(field(document, "behaviour"), start.behaviour);
    out.custom_instructions = clean_text(field(document, "customInstructions"),
                                         start.custom_instructions, kInstructionsLimit);
    out.rules = string_list(field(document, "rules"), start.rules);
    out.never_do = string_list(field(document, "neverDo"), start.never_do);
    return out;
}

IdentityProfile apply_preset(const IdentityProfile& current, const IdentityProfile& preset) {
    // Starts from the preset and puts back the seven fields that belong to the operator. The id,
    // label, traits, six settings and flags therefore come from the preset, and earlier changes to
    // them are lost. A field added to the profile follows the preset unless it is also copied
    // here.
    IdentityProfile out = preset;
    out.assistant_name = current.assistant_name;
    out.description = current.description;
    out.role = current.role;
    out.language = current.language;
    out.custom_instructions = current.custom_instructions;
    out.rules = current.rules;
    out.never_do = current.never_do;
    return out;
}

}  // namespace kyv::identity::profile
