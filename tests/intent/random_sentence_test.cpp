// Sentences built at random from the grammar's own words, at random instants
// (now and then at the ends of the 64-bit range) in zones east and west: the
// command always answers with an outcome, and every proposal fires, by the
// schedule calendar, exactly where it says and after now.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "intent/parse.hpp"
#include "schedule/calendar.hpp"

namespace kyv::intent::parse {
namespace {

using I64 = std::int64_t;

TEST(IntentPropose, RandomSentencesProposeWhatTheCalendarFires) {
    const std::vector<std::string> vocabulary = {
        "at",    "in",       "on",     "the",      "of",    "every", "each",    "month",
        "week",  "day",      "daily",  "next",     "this",  "today", "tonight", "tomorrow",
        "tmr",   "mon",      "Friday", "weekdays", "and",   "&",     "9",       "12",
        "09",    "0",        "23",     "6pm",      "6",     "p.m.",  "am",      "o'clock",
        "noon",  "midnight", "20",     "minutes",  "an",    "hour",  "2",       "weeks",
        "10000", "1st",      "31st",   "29th",     "15th",  "to",    "x",       "about",
        "i",     "need",     "18:45",  "7:05am",   "three", "twelve"};
    const std::vector<std::string> zones = {"UTC", "Z", "+05:30", "UTC-08:00", "-23:59", "+2359"};
    constexpr I64 kMax = std::numeric_limits<I64>::max();
    constexpr I64 kMin = std::numeric_limits<I64>::min();
    constexpr I64 kSpread = 1'000'000'000'000;  // about 32 years
    std::mt19937_64 rng(271828);
    const auto pick = [&](I64 lo, I64 hi) {
        return std::uniform_int_distribution<I64>(lo, hi)(rng);
    };
    const auto any_of = [&](const std::vector<std::string>& list) -> const std::string& {
        return list[static_cast<std::size_t>(pick(0, static_cast<I64>(list.size()) - 1))];
    };
    int proposed = 0;
    for (int i = 0; i < 5'000; ++i) {
        std::string text = "remind me to x";
        for (I64 n = pick(1, 7); n > 0; --n) text += " " + any_of(vocabulary);
        const std::string& tz = any_of(zones);
        I64 now = pick(-4 * kSpread, 8 * kSpread);
        if (pick(0, 49) == 0)
            now = pick(0, 1) == 0 ? kMax - pick(0, kSpread) : kMin + pick(0, kSpread);

        const auto outcome = intent_propose(text, now, tz);
        const std::string where = fmt::format("'{}' at {} in {}", text, now, tz);
        ASSERT_TRUE(outcome) << where;
        const auto* p = std::get_if<ScheduleProposal>(&*outcome);
        if (!p) continue;
        ++proposed;
        const schedule::calendar::Calendar cal(tz);
        ASSERT_EQ(cal.next_fire({p->rule, p->rule_detail, p->local_time}, tz, now),
                  p->first_fire_at)
            << where;
        ASSERT_GT(p->first_fire_at, now) << where;
        ASSERT_FALSE(p->assumptions.empty()) << where;
        EXPECT_EQ(p->assumptions.back().kind, "ZONE") << where;
    }
    EXPECT_GT(proposed, 300);  // the sentences reach the proposal, not only refusals
}

}  // namespace
}  // namespace kyv::intent::parse
