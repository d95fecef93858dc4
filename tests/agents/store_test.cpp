#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/runtime.hpp"
#include "agents/store.hpp"

namespace kyv::agents::store {
namespace {

TEST(PutTrait, NormalisesNameAndValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string_view name;
        double value;
        std::string_view key;
        double stored;
    } cases[] = {
        {"  Energy ", 0.55, "energy", 0.55},    {"energy", nan, "energy", 0.5},
        {"energy", inf, "energy", 0.5},         {"energy", -inf, "energy", 0.5},
        {"energy", 1.7, "energy", 1.0},         {"energy", -0.2, "energy", 0.0},
        {"\u00a0ÉLAN\u2003", 0.3, "élan", 0.3},  // Unicode blanks and lower-casing
    };
    for (const auto& c : cases) {
        const Personality map = put_trait({}, c.name, c.value);
        ASSERT_EQ(map.size(), 1u) << c.name;
        EXPECT_EQ(map.begin()->first, c.key);
        EXPECT_EQ(map.begin()->second, c.stored) << c.name;
    }
    EXPECT_TRUE(put_trait({}, " \t ", 0.4).empty());

    // Names that differ only in case or blanks are one trait; the last wins.
    const Personality map = put_trait(put_trait({}, "Humor", 0.2), " humor", 0.9);
    EXPECT_EQ(map, (Personality{{"humor", 0.9}}));
    EXPECT_EQ(runtime::trait_value(map, " HUMOR "), 0.9);
    EXPECT_EQ(runtime::trait_value(map, "warmth"), std::nullopt);
}

TEST(NewRecord, TrimsAndCutsNameAndRoleByCharacters) {
    std::string long_name;
    for (int i = 0; i < 70; ++i) long_name += "é";  // two bytes each
    const Agent record = new_record("  " + long_name + "  ", "  planner \n");
    EXPECT_EQ(record.name.size(), 120u);  // 60 characters
    EXPECT_EQ(record.role, "planner");
    EXPECT_EQ(record.id.size(), 32u);
    EXPECT_EQ(record.status, AgentStatus::IDLE);
    EXPECT_TRUE(record.personality.empty() && record.goals.empty() && record.grants.empty());
    EXPECT_EQ(record.archetype, std::nullopt);
    EXPECT_EQ(record.created_at, 0);
    EXPECT_NE(new_record("a", "b").id, record.id);
}

TEST(SetPersonality, ReplacesTheMapAndDerivesTheArchetype) {
    Agent record = new_record("Ada", "Writer");
    record.personality = {{"sarcasm", 1.0}};
    record = set_personality(record, {{"expressiveness", 0.7},
                                      {"verbosity", 0.75},
                                      {"warmth", 0.75},
                                      {"formality", 0.45},
                                      {"technicality", 0.15},
                                      {"directness", 0.3}});
    EXPECT_FALSE(record.personality.contains("sarcasm"));
    EXPECT_EQ(record.archetype, AgentRole::WRITER);
    EXPECT_EQ(set_personality(record, {}).archetype, std::nullopt);
}

TEST(RankedTraits, HighestFirstTiesInNameOrder) {
    const auto ranked =
        ranked_traits({{"warmth", 0.5}, {"energy", 0.9}, {"humor", 0.5}, {"apt", 0.1}});
    std::string order;
    for (const auto& [name, value] : ranked) order += name + " ";
    EXPECT_EQ(order, "energy humor warmth apt ");
}

TEST(StoredEncoding, DecodesLeniently) {
    EXPECT_EQ(decode_personality(R"({"Warmth ":1.7,"humor":-0.2})"),
              (Personality{{"humor", 0.0}, {"warmth", 1.0}}));
    EXPECT_EQ(decode_personality(R"({"warmth":0.5,"humor":"high"})"), Personality{});
    EXPECT_EQ(decode_personality(R"([0.5])"), Personality{});
    EXPECT_EQ(decode_personality(R"("warmth")"), Personality{});
    EXPECT_EQ(decode_personality(R"({"warmth":0.5)"), Personality{});
    EXPECT_EQ(decode_personality(""), Personality{});

    EXPECT_EQ(decode_goals(R"(["ship it","  keep  "])"),
              (std::vector<std::string>{"ship it", "  keep  "}));
    EXPECT_EQ(decode_goals(R"(["ship it",3])"), std::vector<std::string>{});
    EXPECT_EQ(decode_goals(R"({"a":"b"})"), std::vector<std::string>{});

    EXPECT_EQ(decode_grants(R"(["run_tests"])"), std::vector<ToolGrant>{ToolGrant::run_tests});
    EXPECT_EQ(decode_grants(R"(["read_files","deploy"])"), std::vector<ToolGrant>{});
    EXPECT_EQ(decode_grants(R"(["read_files",null])"), std::vector<ToolGrant>{});
    EXPECT_EQ(decode_grants("read_files"), std::vector<ToolGrant>{});

    EXPECT_EQ(decode_status("AWAY"), AgentStatus::AWAY);
    EXPECT_EQ(decode_status("working"), AgentStatus::IDLE);
    EXPECT_EQ(decode_status(""), AgentStatus::IDLE);
}

TEST(StoredEncoding, WritesCompactJsonInNameOrder) {
    EXPECT_EQ(encode_personality({{"warmth", 1.0}, {"energy", 0.25}}),
              R"({"energy":0.25,"warmth":1.0})");
    EXPECT_EQ(encode_personality({}), "{}");
    EXPECT_EQ(encode_goals({"a \"quoted\" goal", "é"}), R"(["a \"quoted\" goal","é"])");
    EXPECT_EQ(encode_goals({}), "[]");
    EXPECT_EQ(encode_grants({ToolGrant::read_git, ToolGrant::search_files}),
              R"(["read_git","search_files"])");
    EXPECT_EQ(encode_grants({}), "[]");
    // A text that is not UTF-8 is written with a replacement character, not dropped.
    EXPECT_EQ(encode_goals({"ok", "bad\xff"}), "[\"ok\",\"bad\xef\xbf\xbd\"]");
}

}  // namespace
}  // namespace kyv::agents::store
