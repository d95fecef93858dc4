#include <gtest/gtest.h>

#include <sstream>

#include "agents/naming.hpp"

namespace kyv::agents::naming {
namespace {

constexpr std::string_view kNamedId = "0123456789abcdef0123456789abcdef";

// The 78 pool names, written out independently of the code under test.
std::vector<std::string> pool_names() {
    std::istringstream in(
        "Ada Anika Avery Bex Bodhi Bruno Caspar Cleo Cyrus Dax Delia Dmitri Elio Enzo Esme Faye "
        "Fiona Frey Gale Gia Greta Hana Hollis Hugo Ilya Imani Ines Iris Jarek Jonas Juno Kai Keld "
        "Kira Lark Lena Lucia Mara Milo Moss Nadia Nico Noor Nyla Odin Orla Otis Petra Piper "
        "Pruitt Quill Remy Rhea Roan Rune Sable Silas Soren Sven Talia Tova Tycho Ulric Uma Ursa "
        "Vance Vera Viggo Wilder Wolfe Wren Xander Yael Yosef Yusuf Zane Zephyr Zora");
    std::vector<std::string> names;
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

std::string personality_text(const Personality& map) {
    std::string out;
    for (const auto& [name, value] : map) out += fmt::format("{} {} ", name, value);
    return out;
}

TEST(Generate, KnownIdAndRoleGiveTheDocumentedAgent) {
    const Generated g = naming::generate("Research lead", kNamedId, {});
    EXPECT_EQ(g.name, "Pruitt");
    EXPECT_EQ(g.archetype, AgentRole::Researcher);
    EXPECT_EQ(personality_text(g.personality),
              "confidence 0.2 energy 0.28 initiative 0.64 seriousness 0.61 technicality 0.78 "
              "verbosity 0.85 ");
    EXPECT_EQ(archetype_of(g.personality), AgentRole::Researcher);

    // Only the existing names matter, and only when they clash.
    const Generated with_ada = naming::generate("Research lead", kNamedId, {"Ada"});
    EXPECT_EQ(with_ada.name, "Pruitt");
    EXPECT_EQ(with_ada.personality, g.personality);
}

TEST(Generate, EmptyRoleDrawsTheArchetype) {
    const Generated g = naming::generate("", kNamedId, {});
    EXPECT_EQ(g.archetype, AgentRole::Writer);
    EXPECT_EQ(g.name, "Yosef");
    EXPECT_EQ(g.personality.size(), 6u);
    EXPECT_TRUE(g.personality.contains("expressiveness"));
}

TEST(Generate, NumbersTheStartNameWhenThePoolIsTaken) {
    std::vector<std::string> taken = pool_names();
    ASSERT_EQ(taken.size(), 78u);
    EXPECT_EQ(naming::generate("Research lead", kNamedId, taken).name, "Pruitt 2");

    // The numbered names are compared trimmed and ignoring ASCII case, not by the clash rule.
    taken.push_back("  PRUITT 2 ");
    EXPECT_EQ(naming::generate("Research lead", kNamedId, taken).name, "Pruitt 3");
}

TEST(Generate, LongestKeywordChoosesTheArchetype) {
    const struct {
        std::string_view role;
        AgentRole expected;
    } cases[] = {
        {"Research lead", AgentRole::Researcher},     // research beats lead
        {"Product designer", AgentRole::Strategist},  // product (7) beats design (6)
        {"QA lead", AgentRole::Coordinator},          // lead beats qa
        {"Builder", AgentRole::Builder},              // build beats the ui inside it
        {"Data scientist", AgentRole::Researcher},    // scientist beats data
        {"Site reliability engineer", AgentRole::Debugger},
        {"test data", AgentRole::Analyst},           // equal length: catalogue order
        {"  RED TEAM member ", AgentRole::Skeptic},  // trimmed, lowered, blank inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(naming::generate(c.role, kNamedId, {}).archetype, c.expected) << c.role;
}

TEST(Generate, SameInputsGiveTheSameAgentAvoidingClashes) {
    const std::vector<std::string> existing = {"Mara", "Otis"};
    const Generated a = naming::generate("Writer", "ffffffffffffffffffffffffffffffff", existing);
    const Generated b = naming::generate("Writer", "ffffffffffffffffffffffffffffffff", existing);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.personality, b.personality);
    for (const std::string& name : existing) EXPECT_FALSE(names_clash(name, a.name));
    for (const auto& [trait, value] : a.personality) {
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.0);
    }
}

TEST(NamesClash, FollowsTheLikenessRule) {
    const struct {
        std::string_view a, b;
        bool clash;
    } cases[] = {
        {"Mara", "Mark", true},    // same first two letters
        {"Ada", "Ida", true},      // one substitution
        {"Nico", "Nicole", true},  // same first two letters despite two more
        {"Bex", "Rex", true},     {"Iris", "Ines", false},  // two substitutions
        {"Bex", "Max", false},    {"Ada", "   ", false},    // a blank name clashes with none
        {"", "", false},          {" ADA ", "Ada", true},
        {" ADA ", "Adam", true},  {" ADA ", "Ida", true},
        {"Lena", "Elena", true},  // one insertion at the front
        {"Lark", "Clark", true},  // one deletion apart
        {"Sven", "Seven", true},  {"Uma", "Umbra", true},
        {"Rune", "Bruno", false},  // one more character but not one deletion apart
        {"Kai", "Wolfe", false},  {"Émile", "émile", true},  // full Unicode lower-casing
        {"Ödin", "Odin", true},  // counts characters, not bytes: one substitution
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_clash(c.a, c.b), c.clash) << c.a << " / " << c.b;
        EXPECT_EQ(names_clash(c.b, c.a), c.clash) << c.b << " / " << c.a;
    }
}

TEST(ArchetypeOf, EachProfileDerivesItself) {
    for (const Archetype& entry : catalogue()) {
        Personality map;
        for (const ProfileTrait& trait : entry.profile) map[std::string(trait.name)] = trait.value;
        EXPECT_EQ(profile_distance(map, entry.profile), 0.0);
        EXPECT_EQ(archetype_of(map), entry.role) << to_string(entry.role);
    }
}

TEST(ArchetypeOf, NoneWhenEmptyFarOrUndecided) {
    EXPECT_EQ(archetype_of({}), std::nullopt);

    // Nearest ANALYST (~0.208 over seven names), STRATEGIST ~0.212 behind: too close.
    const Personality warmth = {{"warmth", 0.5}};
    EXPECT_NEAR(profile_distance(warmth, catalogue()[0].profile), 0.2079, 1e-4);
    EXPECT_NEAR(profile_distance(warmth, catalogue()[10].profile), 0.2121, 1e-4);
    EXPECT_EQ(archetype_of(warmth), std::nullopt);

    // Far from every profile.
    EXPECT_EQ(archetype_of({{"sarcasm", 0.0}, {"energy", 0.0}, {"humor", 1.0}}), std::nullopt);
}

}  // namespace
}  // namespace kyv::agents::naming
