/*
 * Checks how memories are ranked for a listing, using values in memory and no database. A search
 * text is cut into lower-cased words, each word is reduced to a stem, and a memory matches a word
 * when a token of its content or a tag starts with that stem. The score multiplies the matched
 * share by importance, recency and confidence, and the ranking sorts by it and cuts at the limit.
 * The tests follow this path from words to stems to whole listings, then check the score's
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "agents/memory_rank.hpp"

namespace kyv::agents::memory {
namespace {

// A fixed present, handed to rank and score, so that recency does not depend on when the test
// runs.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The defaults give a plain score: normal importance weighs 1, a creation time of kNow gives full
// recency, and confidence 0.7 gives the factor 0.5 + 0.7 / 2 = 0.85.
struct Row {
    const char* id;
    const char* content;
    std::vector<std::string> tags = {};
    Importance importance = Importance::Normal;
    double confidence = 0.7;
    std::int64_t created_at = kNow;
};

Memory make(const Row& r) {
    Memory m;
    m.id = r.id;
    m.agent_id = "agent";
    m.content = r.content;
    m.tags = r.tags;
    m.importance = r.importance;
    m.confidence = r.confidence;
    m.created_at = r.created_at;
    return m;
}

// Keeps the order, so comparing the result checks the ranking as well as the selection.
std::vector<std::string> ids(const std::vector<Memory>& memories) {
    std::vector<std::string> out;
    for (const auto& m : memories) out.push_back(m.id);
    return out;
}

// Repeated words are kept, so "tea tea, Tea" counts three times. "TO-DO" splits at the hyphen into
// two words that are too short, while "day" with three letters stays.
TEST(MemoryRank, QueryWordsAreLowerCasedSplitAndFiltered) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"Meetings!", {"meetings"}},
        {"It is: the one for you", {"one"}},
        {"It is, of the A", {}},
        {"what is a TO-DO of my day", {"day"}},
        {"tea tea, Tea", {"tea", "tea", "tea"}},
        {"ÉTÉ à Köln 2024", {"été", "köln", "2024"}},
        {"ΟΔΟΣ", {"οδος"}},  // full lower-casing: final sigma
        {"", {}},
        {"ab cd ef", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(query_words(c.text), c.words) << c.text;
}

// The length is counted in bytes but the cut is made by character, so that a stem remains valid
// UTF-8.
TEST(MemoryRank, StemDropsTheLastCharacterOfWordsOverFourBytes) {
    EXPECT_EQ(stem("meetings"), "meeting");
    EXPECT_EQ(stem("tea"), "tea");
    EXPECT_EQ(stem("book"), "book");
    EXPECT_EQ(stem("books"), "book");
    EXPECT_EQ(stem("café"), "caf");  // five bytes: the whole é goes, not half of it
}

// Scores decide the order. For "tea biscuits" the row with one of two words gets 0.5 * 0.85 =
// 0.425 and the full match 0.85. Without text, old-high gets about 2 * 0.75 * 0.85 = 1.275 and so
// still beats sure-normal with 1.0.
TEST(MemoryRank, ListingTable) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        // Absent means no search. A text whose words are all filtered out must behave the same way
        // and not select nothing.
        std::optional<std::string> text;
        std::uint64_t limit;
        // Best first; an id that is left out stands for a row that matched no word or fell past
        // the limit.
        std::vector<std::string> expected;
    } cases[] = {
        {"stem matches longer tokens and other cases",
         {{"a", "the Meeting is at noon"}, {"b", "a meetinghouse"}, {"c", "nothing here"}},
         "Meetings!",
         10,
         {"a", "b"}},
        {"a short word is its own stem and matches only token starts",
         {{"pot", "my teapot"}, {"steam", "steam rises"}},
         "tea",
         10,
         {"pot"}},
        {"a tag matches when the content does not",
         {{"tagged", "roses and soil", {"Garden"}}, {"plain", "roses and soil"}},
         "garden",
         10,
         {"tagged"}},
        {"stop words and short words only filter nothing",
         {{"low", "x", {}, Importance::Low}, {"high", "y", {}, Importance::High}},
         "It is, of the A",
         10,
         {"high", "low"}},
        {"no text orders by importance, age and confidence",
         {{"normal", "x"},
          {"critical", "x", {}, Importance::Critical},
          {"old-high", "x", {}, Importance::High, 0.7, kNow - 400 * kDay},
          {"sure-normal", "x", {}, Importance::Normal, 1.0}},
         std::nullopt,
         10,
         {"critical", "old-high", "sure-normal", "normal"}},
        {"half a match ranks below a whole match",
         {{"half", "tea time"}, {"whole", "tea and biscuits"}},
         "tea biscuits",
         10,
         {"whole", "half"}},
        {"equal scores come newest first, then in row order",
         {{"older", "tea", {}, Importance::Normal, 0.7, kNow + 5},
          {"newer", "tea", {}, Importance::Normal, 0.7, kNow + 9},
          {"first-of-twins", "tea", {}, Importance::Normal, 0.7, kNow + 7},
          {"second-of-twins", "tea", {}, Importance::Normal, 0.7, kNow + 7}},
         "tea",
         10,
         {"newer", "first-of-twins", "second-of-twins", "older"}},
        {"accented and mixed-case contents are lowered in full",
         {{"accented", "Summer ÉTÉ in KÖLN"}, {"bare", "summer ete in koln"}},
         "été",
         10,
         {"accented"}},
        {"a Kelvin sign lowers to an ASCII k",
         {{"kelvin", "273 \u212aELVIN"}, {"other", "celsius"}},
         "kelvin",
         10,
         {"kelvin"}},
        {"a capital sigma at a word's end lowers to the final form, in content and tags",
         {{"end", "ΑΣ"}, {"inside", "ΑΣΑ"}, {"tag", "x", {"ΑΣ"}}},
         "ας",
         10,
         {"end", "tag"}},
        {"capitals from a token's middle or end, ASCII or not, lower; an ill-formed byte splits",
         {{"both", "gaRDEN and kÖln"},
          {"end", "a note on KöLN"},
          {"split",
           "gar\xFF"
           "den k\xC3"
           "ln"}},
         "garden köln",
         10,
         {"both", "end"}},
        {"a dotted capital I lowers with its dot, so it is no plain i",
         {{"dotted", "İSTANBUL"}, {"plain", "ISTANBUL"}},
         "istanbul",
         10,
         {"plain"}},
        {"limit keeps the best",
         {{"a", "x", {}, Importance::Low}, {"b", "x", {}, Importance::High}},
         std::nullopt,
         1,
         {"b"}},
        {"limit zero gives nothing", {{"a", "x"}}, std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<Memory> rows;
        // The order of the rows matters: it is the last tie-break, after score and age.
        for (const auto& r : c.rows) rows.push_back(make(r));
        EXPECT_EQ(ids(rank(std::move(rows), c.text, c.limit, kNow)), c.expected) << c.name;
    }
}

// The weights seen here are 0.4 for low, 1 for normal, 2 for high and 4 for critical. Recency
// falls from 1 through 0.875 after one day towards 0.75, so a day-old high memory gets 2 * 0.875 *
// 0.85 = 1.4875.
TEST(MemoryRank, ScoreIsMatchTimesWeightTimesRecencyTimesConfidence) {
    const std::vector<std::string> two_words = {"tea", "scones"};
    struct Case {
        Row row;
        // With no words the match factor is 1; otherwise it is the matched share, one of two words
        // giving 0.5.
        std::vector<std::string> words;
        double expected;
    } cases[] = {
        {{"now", "x"}, {}, 1.0 * 1.0 * 0.85},
        {{"a day old", "x", {}, Importance::High, 0.7, kNow - kDay}, {}, 2.0 * 0.875 * 0.85},
        {{"future counts as new", "x", {}, Importance::Low, 1.0, kNow + kDay}, {}, 0.4},
        {{"half match", "tea", {}, Importance::Normal, 1.0}, two_words, 0.5},
        {{"very old", "x", {}, Importance::Critical, 0.0, std::numeric_limits<std::int64_t>::min()},
         {},
         4.0 * 0.75 * 0.5},
    };
    for (const auto& c : cases) {
        // The oldest row has the smallest int64 as its creation time. Subtracting that from kNow
        // would overflow in 64-bit integers, so the age has to be worked out in another way.
        auto s = score(make(c.row), c.words, kNow);
        ASSERT_TRUE(s.has_value()) << c.row.id;
        EXPECT_NEAR(*s, c.expected, 1e-9) << c.row.id;
    }
    // No match is an empty result, not a score of zero, which tells a row to drop from one that
    // merely ranks low.
    EXPECT_FALSE(score(make({"miss", "coffee"}), two_words, kNow).has_value());
}

}  // namespace
}  // namespace kyv::agents::memory
