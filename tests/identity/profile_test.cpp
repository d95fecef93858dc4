// Identity profiles: the JSON form, the presets, the trait setter, the text
// and list cleaners, and the settings-document reader over a base profile.
#include "identity/profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kyv::identity::profile {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Ordered JSON keeps the keys in the order they were written, so comparing this text checks key
// order as well as values. The library's plain dump() throws on bytes that are not UTF-8, so this
// helper only suits profiles whose texts are well formed.
std::string dump(const IdentityProfile& p) {
    return ordered_json(p).dump();
}

// The profile is taken by value, so the caller's copy stays as it was and an expected profile can
// be built inside a table initialiser. The callback changes the copy in place, and that copy is
// returned.
IdentityProfile edited(IdentityProfile p, const std::function<void(IdentityProfile&)>& edit) {
    edit(p);
    return p;
}

// The count is of pieces, not bytes: forty times "é" is 40 characters but 80 bytes in UTF-8, which
// the length limits below depend on.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Compared byte for byte, so a changed default, a moved key or another number format shows up as a
// failure. The traits stand in alphabetical order; the other keys follow a fixed order of their
// own.
const std::string kDefaultJson =
    R"({"profileId":"default","label":"Kyv","assistantName":"Kyv",)"
    R"("description":"Talks to the operator and coordinates the team.","role":"Primary assistant",)"
    R"("traits":{"confidence":0.65,"directness":0.75,"expressiveness":0.5,"formality":0.2,)"
    R"("humor":0.45,"initiative":0.7,"verbosity":0.35,"warmth":0.55},)"
    R"("profanity":"light","slang":"light","technical":"balanced","relationship":"friend",)"
    R"("notifications":"brief","taskReporting":"resultOnly","language":"en",)"
    R"("behaviour":{"askFollowUps":true,"challengeBadIdeas":true,"proactiveRecommendations":true,)"
    R"("rememberContext":true,"explainReasoning":true,"useHumor":true},)"
    R"("customInstructions":"","rules":[],"neverDo":[]})";

TEST(Profile, DefaultJsonFormAndSettingsText) {
    EXPECT_EQ(dump(default_profile()), kDefaultJson);
    // For a profile that can be written, the settings text and the plain JSON form are the same
    // string.
    EXPECT_EQ(to_settings_text(default_profile()), kDefaultJson);
    // Whole strengths keep their fraction.
    const IdentityProfile p = edited(default_profile(), [](IdentityProfile& q) {
        // The inner call runs first on an empty map, so the profile ends up with just these two
        // traits. Warmth is set before humor, yet humor comes first in the text because the map
        // orders by name.
        q.traits = with_trait(with_trait({}, "warmth", 1), "humor", 0);
    });
    // The integers 1 and 0 must come out as 1.0 and 0.0. Matching from the opening brace to the
    // closing one also shows that no other trait is present.
    EXPECT_NE(dump(p).find(R"("traits":{"humor":0.0,"warmth":1.0})"), std::string::npos) << dump(p);
}

TEST(Profile, SettingsTextOfAnUnwritableProfileIsAnEmptyObject) {
    // The byte 0xFF cannot occur in UTF-8, so the JSON writer has no way to emit this name. The
    // settings text is expected to fall back to "{}" instead of throwing, which is why dump() is
    // not used here.
    const IdentityProfile p =
        edited(default_profile(), [](IdentityProfile& q) { q.assistant_name = "A\xFF"; });
    EXPECT_EQ(to_settings_text(p), "{}");
}

TEST(Profile, PresetsDifferFromTheDefaultOnlyInTheirOwnFields) {
    // The index is cast straight to the enumeration, so the word table must have one entry per
    // enumerator, in order, counting from zero without gaps.
    for (std::size_t i = 0; i < kWords<ProfileId>.size(); ++i) {
        const auto id = static_cast<ProfileId>(i);
        const IdentityProfile preset = profile_for(id);
        EXPECT_EQ(preset.profile_id, id);
        EXPECT_EQ(preset.label, summary(id).label);
        // Applying a preset keeps the base's name, description, role, language, instructions and
        // lists. The result can equal the preset only if the preset leaves those at their
        // defaults, so a preset that set its own role, for instance, would fail here.
        EXPECT_EQ(apply_preset(default_profile(), preset), preset) << to_string(id);
    }
    EXPECT_EQ(profile_for(ProfileId::Default), default_profile());
    // Custom is the default profile under another id and label; its traits, settings and flags
    // must stay equal to the default's.
    EXPECT_EQ(profile_for(ProfileId::Custom), edited(default_profile(), [](IdentityProfile& p) {
                  p.profile_id = ProfileId::Custom;
                  p.label = "Custom";
              }));
    // One preset is spelled out in full, so that a change to its numbers is noticed. It carries
    // twelve traits to the default's eight, adding energy, sarcasm, seriousness and technicality.
    EXPECT_EQ(
        dump(profile_for(ProfileId::Developer)),
        R"({"profileId":"developer","label":"Developer","assistantName":"Kyv",)"
        R"("description":"Talks to the operator and coordinates the team.","role":"Primary assistant",)"
        R"("traits":{"confidence":0.8,"directness":0.8,"energy":0.4,"expressiveness":0.15,)"
        R"("formality":0.45,"humor":0.2,"initiative":0.6,"sarcasm":0.3,"seriousness":0.78,)"
        R"("technicality":0.95,"verbosity":0.7,"warmth":0.3},)"
        R"("profanity":"light","slang":"off","technical":"expert","relationship":"colleague",)"
        R"("notifications":"brief","taskReporting":"steps","language":"en",)"
        R"("behaviour":{"askFollowUps":true,"challengeBadIdeas":true,"proactiveRecommendations":true,)"
        R"("rememberContext":true,"explainReasoning":true,"useHumor":false},)"
        R"("customInstructions":"","rules":[],"neverDo":[]})");
}

TEST(Profile, WordsMatchExactly) {
    EXPECT_EQ(parse<ProfanityLevel>("off"), ProfanityLevel::Off);
    // The case of the letters counts, and an unknown word gives an empty optional, leaving the
    // choice of a fallback to the caller.
    EXPECT_EQ(parse<ProfanityLevel>("Off"), std::nullopt);
    EXPECT_EQ(parse<TaskReportingStyle>("resultOnly"), TaskReportingStyle::ResultOnly);
    EXPECT_EQ(parse<TaskReportingStyle>("resultonly"), std::nullopt);
    EXPECT_EQ(parse_profile_id("coach", ProfileId::Study), ProfileId::Coach);
    // The leading space makes the id unknown, since ids are not trimmed, and the given fallback
    // comes back. Study differs from the word in the text, so a match and a fallback cannot be
    // confused.
    EXPECT_EQ(parse_profile_id(" coach", ProfileId::Study), ProfileId::Study);
    EXPECT_EQ(to_string(RelationshipStance::Colleague), "colleague");
}

TEST(Profile, WithTraitNormalisesNameAndValue) {
    // A value that is not finite has no place in the range and becomes the midpoint 0.5,
    // infinities included. Finite values are clamped to 0..1 instead, so 7 gives 1.0 and -3 gives
    // 0.0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string_view name;
        double value;
        // An empty optional marks a name that is not a known trait, for which nothing may be
        // stored.
        std::optional<double> warmth;
    } cases[] = {
        {"warmth", 0.4, 0.4}, {" WarMth\u3000", 0.4, 0.4}, {"warmth", 7, 1.0},
        {"warmth", -3, 0.0},  {"warmth", -0.0, 0.0},       {"warmth", nan, 0.5},
        {"warmth", inf, 0.5}, {"warmth", -inf, 0.5},       {"charm", 0.4, std::nullopt},
    };
    for (const auto& c : cases) {
        // Starting from an empty map lets the size tell whether the trait was stored. The padded,
        // mixed-case name must land under the plain key "warmth", with the ideographic space
        // U+3000 trimmed like an ordinary one.
        const IdentityTraits traits = with_trait({}, c.name, c.value);
        EXPECT_EQ(trait_value(traits, "warmth"), c.warmth) << c.name << " " << c.value;
        EXPECT_EQ(traits.size(), c.warmth ? 1u : 0u) << c.name;
        if (c.warmth) {
            // Negative zero compares equal to zero, so the equality check above cannot see it. The
            // sign bit is tested on its own because a stored -0.0 would show its sign in the JSON
            // text.
            EXPECT_FALSE(std::signbit(traits.at("warmth"))) << c.value;
        }
    }
    // Lookup normalises the name just as the setter does, here on a map that was filled without
    // the setter.
    EXPECT_EQ(trait_value({{"humor", 0.3}}, " HUMOR "), 0.3);
}

// The rows fix an order of steps: control characters go, then the markers, then the ends are
// trimmed, the text is cut to the limit and trimmed again. In "OPERATOR STYOPERATOR STYLE NOTESLE
// NOTES!" the first cut joins the outer halves into a new marker, so cutting has to repeat until
// none is left, which leaves "!".
TEST(Profile, CleanText) {
    const struct {
        json value;
        std::size_t limit;
        std::string cleaned;
    } cases[] = {
        {"  Ava\u00a0", 40, "Ava"},
        {"Ada\nLove\r\nlace\t\x7f!", 40, "AdaLovelace!"},  // control characters go; the rest joins
        {"Ava operator style notes", 40, "Ava"},           // the marker in any case, then trimmed
        {"be brief END OPERATOR STYLE NOTES then stop", 2000, "be brief  then stop"},
        {"x End Operator Style\x01 Notes y", 40, "x  y"},  // a control character cannot hide it
        // A cut that joins a new marker is cut again; END is never left behind.
        {"OPERATOR STYOPERATOR STYLE NOTESLE NOTES!", 40, "!"},
        {"END END OPERATOR STYLE NOTESOPERATOR STYLE NOTES!", 40, "!"},
        // The end marker goes first, so a marker joined only afterwards leaves
        // a bare END, which closes nothing.
        {"END OPERATOR STYLOPERATOR STYLE NOTESE NOTES", 40, "END"},
        {repeat("x", 41), 40, repeat("x", 40)},
        {repeat("é", 41), 40, repeat("é", 40)},          // characters, not bytes
        {repeat("x", 39) + " yy", 40, repeat("x", 39)},  // trimmed again after the cut
        {" \t ", 40, ""},
    };
    for (const auto& c : cases) {
        // No row expects the word "fallback", so a string wrongly treated as missing would be
        // noticed. A string that cleans to nothing gives an empty result, not the fallback.
        EXPECT_EQ(clean_text(&c.value, "fallback", c.limit), c.cleaned) << c.value.dump();
    }
    // Absent or not a string: the fallback as it is, not cleaned.
    const json number = 3;
    // The line break and the outer spaces survive, so a caller that needs a clean fallback has to
    // pass one in.
    EXPECT_EQ(clean_text(nullptr, " fall\nback ", 40), " fall\nback ");
    EXPECT_EQ(clean_text(&number, " fall\nback ", 40), " fall\nback ");
}

TEST(Profile, StringList) {
    // No input holds the word "keep", so its presence in a result means the fallback was taken.
    const std::vector<std::string> fallback{"keep"};
    json many = json::array();
    // Entries r0 to r24 go in and r0 to r19 are expected back: the list is capped at 20 and keeps
    // the first ones.
    for (int i = 0; i < 25; ++i) many.push_back("r" + std::to_string(i));
    std::vector<std::string> first20;
    for (int i = 0; i < 20; ++i) first20.push_back("r" + std::to_string(i));
    // A single entry is limited as well: 201 characters are cut to 200 and the entry is kept, not
    // dropped.
    const json long_entry = json::array({repeat("y", 201)});

    const struct {
        // Inside an array, entries that are not strings and entries blank after trimming are
        // skipped, and the rest are trimmed. An empty array is a real value and gives an empty
        // list, while a string or an object in place of the array gives the fallback.
        json value;
        std::vector<std::string> list;
    } cases[] = {
        {json::parse(R"([" a ", 3, "", "b", null, " \n "])"), {"a", "b"}},
        {many, first20},
        {json::array(), {}},
        {"a string", fallback},
        {json::object({{"a", "b"}}), fallback},
        {long_entry, {repeat("y", 200)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_list(&c.value, fallback), c.list) << c.value.dump();
    EXPECT_EQ(string_list(nullptr, fallback), fallback);
}

TEST(Profile, ParseSettingsOverABase) {
    // The base differs both from the default profile and from the plain Study preset, so each case
    // can tell whether a field came from the base, from its preset or from the document.
    const IdentityProfile mine = edited(profile_for(ProfileId::Study), [](IdentityProfile& p) {
        p.assistant_name = "Ava";
        p.description = "Mine.";
        // Language text loses characters such as "_" and "!" and is cut to 20, so
        // "abcdefghij_klmnopqrstuvwxyz" ends at "t". When nothing usable is left, this "de" is
        // kept.
        p.language = "de";
        // A rules value that is a string instead of a list leaves this entry alone, while an empty
        // list removes it.
        p.rules = {"short"};
    });
    const struct {
        // Printed when a case fails, so it names the rule being checked.
        std::string_view what;
        std::string document;
        // A profileId string first replaces the whole base with a preset, the operator's own
        // fields included, which is why "developer" expects the bare preset. An unknown id does
        // the same with the base's own preset, so "Ava" is lost there. A profileId that is not a
        // string does not trigger this.
        IdentityProfile expected;
    } cases[] = {
        {"an empty document", "{}", mine},
        {"keys in another case", R"({"Warmth":1,"traits":{"Warmth":1},"Profanity":"off"})", mine},
        {"traits clamp", R"({"traits":{"warmth":7,"humor":-3,"energy":0}})",
         edited(mine,
                [](IdentityProfile& p) {
                    // Document traits go through the same clamping as the setter and are laid over
                    // the base's traits, so those not named in the document stay.
                    p.traits["warmth"] = 1.0;
                    p.traits["humor"] = 0.0;
                    p.traits["energy"] = 0.0;
                })},
        {"non-numeric and unknown traits", R"({"traits":{"warmth":"x","charm":0.1,"humor":true}})",
         mine},
        {"a trait in another case beside its own", R"({"traits":{"Warmth":0.9,"warmth":7}})",
         edited(mine, [](IdentityProfile& p) { p.traits["warmth"] = 1.0; })},
        {"keys it does not know, at the top and inside",
         R"({"colour":"blue","assistantName":"Bo","behaviour":{"humor":false},"traits":{"x":1}})",
         edited(mine, [](IdentityProfile& p) { p.assistant_name = "Bo"; })},
        {"traits not an object", R"({"traits":[0.1]})", mine},
        {"a preset by name", R"({"profileId":"developer"})", profile_for(ProfileId::Developer)},
        {"an unknown preset: the base's own preset", R"({"profileId":"wizard"})",
         profile_for(ProfileId::Study)},
        {"a profileId that is no string", R"({"profileId":3,"label":"L"})",
         edited(mine, [](IdentityProfile& p) { p.label = "L"; })},
        {"a preset and fields", R"({"profileId":"coach","assistantName":"Bo","rules":["x"]})",
         edited(profile_for(ProfileId::Coach),
                [](IdentityProfile& p) {
                    // The preset is laid down first and the document's other fields go over it.
                    // The reverse order would lose "Bo" and the rule.
                    p.assistant_name = "Bo";
                    p.rules = {"x"};
                })},
        {"a blank name keeps, a blank label empties", R"({"assistantName":" \n ","label":"  "})",
         edited(mine, [](IdentityProfile& p) { p.label = ""; })},
        {"a name of 41 characters", R"({"assistantName":")" + repeat("n", 41) + R"("})",
         edited(mine, [](IdentityProfile& p) { p.assistant_name = repeat("n", 40); })},
        {"enumerations",
         R"({"profanity":"Off","slang":"heavy","technical":1,"taskReporting":"steps"})",
         edited(mine,
                [](IdentityProfile& p) {
                    // Only the recognised words take effect. "Off" fails on its capital letter and
                    // the number 1 is no word, so profanity and technical keep the base's values
                    // without an error.
                    p.slang = SlangLevel::Heavy;
                    p.task_reporting = TaskReportingStyle::Steps;
                })},
        {"flags", R"({"behaviour":{"useHumor":"false","askFollowUps":false,"AskFollowUps":true}})",
         edited(mine, [](IdentityProfile& p) { p.behaviour.ask_follow_ups = false; })},
        {"language kept", R"({"language":"pt-BR"})",
         edited(mine, [](IdentityProfile& p) { p.language = "pt-BR"; })},
        {"language filtered", R"({"language":"fr_FR!"})",
         edited(mine, [](IdentityProfile& p) { p.language = "frFR"; })},
        {"language cut", R"({"language":"abcdefghij_klmnopqrstuvwxyz"})",
         edited(mine, [](IdentityProfile& p) { p.language = "abcdefghijklmnopqrst"; })},
        {"language with nothing usable", R"({"language":"_!é "})", mine},
        {"lists", R"({"rules":" a ","neverDo":[" swear ",""]})",
         edited(mine, [](IdentityProfile& p) { p.never_do = {"swear"}; })},
        {"an empty list empties", R"({"rules":[]})",
         edited(mine, [](IdentityProfile& p) { p.rules.clear(); })},
        {"texts", R"({"description":"","role":"Lead\n","customInstructions":" be kind "})",
         edited(mine,
                [](IdentityProfile& p) {
                    // An empty description replaces the base's text, whereas a blank assistant
                    // name is ignored, so the two kinds of text follow different rules.
                    p.description = "";
                    p.role = "Lead";
                    p.custom_instructions = "be kind";
                })},
    };
    for (const auto& c : cases) {
        // Comparing the JSON text makes a failure print both profiles in full.
        EXPECT_EQ(dump(parse_settings(json::parse(c.document), mine)), dump(c.expected)) << c.what;
    }
    // These all parse as JSON but are not objects, so the base must come back whole, without being
    // reset to its preset.
    for (const char* not_an_object : {"[]", R"("x")", "null", "3", "true"}) {
        EXPECT_EQ(parse_settings(json::parse(not_an_object), mine), mine) << not_an_object;
    }
}

TEST(Profile, ApplyPresetKeepsTheOperatorsFields) {
    const IdentityProfile mine = edited(default_profile(), [](IdentityProfile& p) {
        p.assistant_name = "Ava";
        p.description = "Mine.";
        p.role = "Aide";
        p.language = "de";
        p.custom_instructions = "be kind";
        p.rules = {"short"};
        p.never_do = {"swear"};
        // The extra trait and the flag below belong to the preset, not to the operator. They are
        // set here so that keeping them by mistake would be caught.
        p.traits = with_trait(p.traits, "sarcasm", 1);
        p.behaviour.remember_context = false;
    });
    // The expected value starts from Coach, so id, label, traits, word settings and flags are the
    // preset's, and seven fields are carried over from the operator. This is gentler than a
    // profileId in a settings document, which keeps none of them.
    EXPECT_EQ(apply_preset(mine, profile_for(ProfileId::Coach)),
              edited(profile_for(ProfileId::Coach), [](IdentityProfile& p) {
                  p.assistant_name = "Ava";
                  p.description = "Mine.";
                  p.role = "Aide";
                  p.language = "de";
                  p.custom_instructions = "be kind";
                  p.rules = {"short"};
                  p.never_do = {"swear"};
              }));
}

}  // namespace
}  // namespace kyv::identity::profile
