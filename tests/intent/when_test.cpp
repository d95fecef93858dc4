/*
 * Checks how phrases about time are read into a clock, a recurrence and a day. A phrase is split
 * into words, handed to the parser, and the result is flattened into one line of text, so an
 * expectation is a plain string and a failure prints both readings in full. The grammar is pinned
 * by a table of phrases, the small word readers are called directly, and the reader that works on
 * ranges of a longer sentence is compared with parse_when, whose own answers the table fixes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "intent/parse.hpp"
#include "text/text.hpp"

namespace kyv::intent::parse {
namespace {

std::vector<std::string> words_of(std::string_view phrase) {
    std::vector<std::string> words;
    // The pieces are views, so each is copied into a string the vector owns and the result doesn't
    // depend on the phrase staying alive. The conversion from a view is explicit, which
    // emplace_back allows and push_back would not.
    for (const std::string_view w : text::split_white_space(phrase)) words.emplace_back(w);
    return words;
}

// "9:00,21:00? once none": the clock candidates ("?" when ambiguous, "-"
// when absent), the recurrence and the day.
std::string show(const std::optional<WhenExpression>& when) {
    // This text doubles as the expected reading for refused phrases in the table, so changing it
    // means changing those rows too.
    if (!when) return "no match";
    std::string clock = "-";
    if (when->clock) {
        // The dash has to go before the loop, because the loop tells the first candidate from
        // later ones by the text still being empty. Candidates keep their order, so "12:00,0:00?"
        // and "0:00,12:00?" are different readings. Minutes are padded to two digits and hours are
        // not: half past midnight is "0:30".
        clock.clear();
        for (const ClockTime& c : when->clock->candidates)
            clock += fmt::format("{}{}:{:02}", clock.empty() ? "" : ",", c.hour, c.minute);
        if (when->clock->ambiguous) clock += "?";
    }
    // The explicit return type gives every branch the same type, as std::visit requires, though
    // some return literals and others built strings. An alternative added to the variant needs a
    // branch of its own, since there is no final fallback. The variable shares its name with the
    // namespace used inside the lambda; that works because a name before "::" is looked up only
    // among namespaces, types and templates.
    const std::string recurrence = std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, recurrence::Once>) return "once";
            if constexpr (std::is_same_v<R, recurrence::Daily>) return "daily";
            // The days are printed as the parser joined them, so their order and any repeats stay
            // visible: "every monday and monday" gives "MON,MON".
            if constexpr (std::is_same_v<R, recurrence::Weekly>) return "weekly " + r.days;
            if constexpr (std::is_same_v<R, recurrence::Monthly>)
                return fmt::format("monthly {}", r.day);
            if constexpr (std::is_same_v<R, recurrence::Interval>)
                return fmt::format("every {}", r.ms);
        },
        when->recurrence);
    const std::string day = std::visit(
        [](const auto& d) -> std::string {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, day::None>) return "none";
            if constexpr (std::is_same_v<D, day::Today>) return "today";
            if constexpr (std::is_same_v<D, day::Tomorrow>) return "tomorrow";
            if constexpr (std::is_same_v<D, day::Weekday>) return "weekday " + std::string(d.code);
            if constexpr (std::is_same_v<D, day::MonthDay>)
                return fmt::format("monthday {}", d.day);
            if constexpr (std::is_same_v<D, day::In>) return fmt::format("in {}", d.ms);
        },
        when->day);
    // The three parts always appear in this order, with a dash or "none" holding an empty place:
    // "in 2 hrs" gives "- once in 7200000", which is 2 times 3,600,000 ms.
    return clock + " " + recurrence + " " + day;
}

TEST(ParseWhen, EveryExpressionOfTheGrammar) {
    struct Case {
        std::string phrase;  // matching forms
        std::string reading;
    };
    // Many rows sit in pairs on either side of a limit. Amounts run from 1 to 10000, so 0 and
    // 10001 minutes are refused, while 10000 weeks gives 6,048,000,000,000 ms, more than 32 bits
    // can hold. A leading zero settles the hour, so "at 09" has one candidate where "at 9" has
    // two.
    const std::vector<Case> cases = {
        // Clocks: an hour without am/pm on the twelve-hour dial is ambiguous.
        {"at 9", "9:00,21:00? once none"},
        {"at 09", "9:00 once none"},
        {"at 009", "9:00 once none"},
        {"at 0", "0:00 once none"},
        {"at 00:30", "0:30 once none"},
        {"at 12", "12:00,0:00? once none"},
        {"at twelve", "12:00,0:00? once none"},
        {"at six", "6:00,18:00? once none"},
        {"at 18:45", "18:45 once none"},
        {"at 12am", "0:00 once none"},
        {"at 12 am", "0:00 once none"},
        {"at 12pm", "12:00 once none"},
        {"at 12:15a.m", "0:15 once none"},
        {"at 6:30pm", "18:30 once none"},
        {"at 13pm", "no match"},
        {"at 0am", "no match"},
        {"at 24", "no match"},
        {"at 9:60", "no match"},
        {"at 6:5", "no match"},
        {"at :30", "no match"},
        {"at 99999999999999999999", "no match"},
        {"at 6 o'clock", "6:00,18:00? once none"},
        {"at 6 oclock", "6:00,18:00? once none"},
        {"at 6 pm o'clock", "18:00 once none"},
        {"at o'clock", "no match"},
        {"at 6 p.m.", "18:00 once none"},
        {"at 6p.m", "18:00 once none"},
        {"at 6p.m.", "no match"},
        {"at pm", "no match"},
        {"at noon pm", "12:00 once none"},
        {"at midday", "12:00 once none"},
        {"at midnight", "0:00 once none"},
        {"at six thirty", "no match"},
        // Delays.
        {"in 20 minutes", "- once in 1200000"},
        {"in an hour", "- once in 3600000"},
        {"in 2 hrs", "- once in 7200000"},
        {"in a min", "- once in 60000"},
        {"in 10000 weeks", "- once in 6048000000000"},
        {"in 0 minutes", "no match"},
        {"in 10001 minutes", "no match"},
        {"in 90 seconds", "no match"},
        {"in 2 months", "no match"},
        {"in 2 days at 9am", "no match"},
        // Recurrences, the clock last.
        {"every hour", "no match"},
        {"every 1 hour", "- every 3600000 none"},
        {"every 2 weeks", "- every 1209600000 none"},
        {"every three hours", "- every 10800000 none"},
        {"every mon & thu at 7pm", "19:00 weekly MON,THU none"},
        {"every mondays", "- weekly MON none"},
        {"every monday and monday", "- weekly MON,MON none"},
        {"every tues weds thurs", "- weekly TUE,WED,THU none"},
        {"every and", "no match"},
        {"every weekday at 8am", "8:00 weekly MON,TUE,WED,THU,FRI none"},
        {"every week on tue and sat", "- weekly TUE,SAT none"},
        {"every week on", "no match"},
        {"every month on the 3rd", "- monthly 3 none"},
        {"every month on 3rd at 9", "9:00,21:00? monthly 3 none"},
        {"every month on the 1st and 15th", "no match"},
        {"daily at 8", "8:00,20:00? daily none"},
        {"every day", "- daily none"},
        {"the 31st of every month", "- monthly 31 none"},
        {"the 1th of each month", "- monthly 1 none"},
        {"the 32nd of every month", "no match"},
        {"on the 15th of every month at 9am", "9:00 monthly 15 none"},
        {"at 9 every day", "no match"},
        // Days, and days with clocks in either order.
        {"tonight", "- once today"},
        {"tmr", "- once tomorrow"},
        {"friday", "- once weekday FRI"},
        {"on next friday", "- once weekday FRI"},
        {"on this friday", "no match"},
        {"the 2nd", "- once monthday 2"},
        {"next friday at 9am", "9:00 once weekday FRI"},
        {"at 9am next friday", "9:00 once weekday FRI"},
        {"tomorrow at 9", "9:00,21:00? once tomorrow"},
        {"on the 15th at noon", "12:00 once monthday 15"},
        {"today at 9 tomorrow", "no match"},
        {"", "no match"},
    };
    for (const Case& c : cases) {
        // A mismatch is recorded without stopping the loop, so one run lists all the rows that
        // differ, each named by its phrase.
        EXPECT_EQ(show(parse_when(words_of(c.phrase))), c.reading) << c.phrase;
    }
}

TEST(ParseWhen, WordReaders) {
    // An empty code stands for no weekday. Plural endings are dropped even when doubled, as
    // "satss" shows, but what remains must still be a known form: "mo" and "s" are not.
    for (const auto& [word, code] :
         std::vector<std::pair<std::string, std::string>>{{"mondays", "MON"},
                                                          {"tues", "TUE"},
                                                          {"weds", "WED"},
                                                          {"thurs", "THU"},
                                                          {"thursdays", "THU"},
                                                          {"sun", "SUN"},
                                                          {"satss", "SAT"},
                                                          {"s", ""},
                                                          {"mo", ""},
                                                          {"week", ""}}) {
        EXPECT_EQ(weekday_code(word).value_or(""), code) << word;
    }
    // Zero stands for no day here, so a row with 0 doesn't tell an empty result from a returned
    // zero. The suffix need not suit the number ("2st" is 2), and "01" is read while the three
    // digits of "001st" are not.
    for (const auto& [word, day] : std::vector<std::pair<std::string, int>>{{"1st", 1},
                                                                            {"2st", 2},
                                                                            {"1th", 1},
                                                                            {"01", 1},
                                                                            {"31", 31},
                                                                            {"22nd", 22},
                                                                            {"0th", 0},
                                                                            {"32nd", 0},
                                                                            {"001st", 0},
                                                                            {"1sts", 0},
                                                                            {"first", 0},
                                                                            {"st", 0}}) {
        EXPECT_EQ(parse_ordinal(word).value_or(0), day) << word;
    }
    EXPECT_EQ(number_word("twelve"), 12);
    // Zero and thirteen lie just outside the words that are read, so both must come back empty
    // rather than as a number.
    EXPECT_EQ(number_word("zero"), std::nullopt);
    EXPECT_EQ(number_word("thirteen"), std::nullopt);
    // Joining words are skipped wherever they stand, even two in a row, but a list made only of
    // them is no list, as the next check shows.
    EXPECT_EQ(parse_weekday_list(words_of("mon & and fri")), "MON,FRI");
    EXPECT_EQ(parse_weekday_list(words_of("& and")), std::nullopt);
}

// The grammar reads any range of a long run in constant time; the ranges
// agree with reading the range's words on their own.
TEST(WhenReader, RangesReadAsTheirWords) {
    // Several complete expressions are mixed with words that belong to none, so ranges start and
    // stop in the middle of expressions as well as at their edges.
    const std::vector<std::string> words =
        words_of("remind every mon and thu at 7pm to x every week on fri in 2 hours tomorrow at 9");
    // One reader answers for all the ranges, so an answer must not depend on which ranges were
    // read before it.
    const WhenReader reader(words);
    for (std::size_t begin = 0; begin <= words.size(); ++begin) {
        // The end is exclusive and starts equal to begin, so empty ranges are covered too,
        // including the one past the last word. The 19 words give 210 ranges.
        for (std::size_t end = begin; end <= words.size(); ++end) {
            const std::span<const std::string> range(words.data() + begin, end - begin);
            // Both sides are compared as text, so a difference in candidate order or ambiguity
            // counts. For example, the range 16..19 is "tomorrow at 9", which the table reads as
            // "9:00,21:00? once tomorrow".
            EXPECT_EQ(show(reader.read(begin, end)), show(parse_when(range)))
                << begin << ".." << end;
        }
    }
}

}  // namespace
}  // namespace kyv::intent::parse
