/*
 * Checks how a schedule rule, a wall time and a zone become the next instant to fire, and the
 * steps below that: offset parsing, day-number arithmetic and the conversion from local time to
 * UTC. Instants are signed 64-bit milliseconds since 1970 in UTC, and offsets are minutes east of
 * it. Input that cannot be read and results that do not fit are expected as an empty optional.
 * Tables pin the accepted spellings and the ends of the range, a small resolver supplies clock
 * changes, and a seeded random test compares the answers with `std::chrono`.
 */
#include "schedule/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/civil_time.hpp"

namespace kyv::schedule::calendar {
namespace {

using testing::local_ms;
using testing::utc_ms;
using I64 = std::int64_t;
constexpr I64 kMax = std::numeric_limits<I64>::max();
constexpr I64 kMin = std::numeric_limits<I64>::min();
// Milliseconds in a day: 24 x 60 x 60 x 1000.
constexpr I64 kDay = 86'400'000;

// Both sides of a comparison go through this, so a failure prints a plain number or "none". The
// two cannot be confused, as no number prints as "none".
std::string show(std::optional<I64> v) {
    return v ? std::to_string(*v) : "none";
}

TEST(NextFire, EveryRuleAgainstItsWorkedCases) {
    // What `detail` means depends on the rule: a number of milliseconds for `INTERVAL`, day names
    // for `WEEKLY`, a day number for `MONTHLY` and a date for `ONCE`. `DAILY` ignores it. An empty
    // `fire` means the rule gives no further instant.
    struct Case {
        std::string rule, detail, time, zone;
        I64 after;
        std::optional<I64> fire;
    };
    // Noon matters for the rows that start here: 12:30 still falls on the 10th, while 9:05 has
    // passed and moves to the 11th.
    const I64 a = utc_ms(2026, 3, 10, 12, 0);  // a Tuesday
    const I64 once = utc_ms(2026, 7, 1, 8, 30);
    // Some rows traced. At -8, 02:00Z on the 11th is 18:00 on the 10th, so the next 09:00 is on
    // the 11th local, 17:00Z. "MONTHS" begins with MON and gives Monday the 16th. Monthly day "0"
    // counts as the 1st, which has passed in March, so April follows. "2026-02-30" is 29 days
    // after 1 February, 2 March, yet a day of 32 is refused. An interval of 1000 from `kMax` -
    // 1000 lands on `kMax`; one millisecond later the sum would overflow and there is no answer.
    const std::vector<Case> cases = {
        // INTERVAL: a strict decimal of at least 1000; time and zone unread.
        {"INTERVAL", "999", "", "", a, std::nullopt},
        {"INTERVAL", "1000", "", "", a, a + 1000},
        {"INTERVAL", " +60000 ", "", "", a, a + 60000},
        {"INTERVAL", "1e3", "", "", a, std::nullopt},
        {"INTERVAL", "-5000", "", "", a, std::nullopt},
        {"INTERVAL", "0x400", "", "", a, std::nullopt},
        {" interval\t", "1000", "nonsense", "nowhere", a, a + 1000},
        {"INTERVAL", "1000", "", "", kMax - 1000, kMax},
        {"INTERVAL", "1000", "", "", kMax - 999, std::nullopt},
        // DAILY 09:00 at UTC+02:00 is 07:00Z, strictly after `after`.
        {"DAILY", "", "09:00", "UTC+02:00", utc_ms(2026, 3, 10, 6, 59, 59, 999),
         utc_ms(2026, 3, 10, 7, 0)},
        {"DAILY", "", "09:00", "UTC+02:00", utc_ms(2026, 3, 10, 7, 0), utc_ms(2026, 3, 11, 7, 0)},
        // West of UTC the local day starts later: 18:00 local on the 10th is
        // already the 11th in UTC.
        {"daily", "ignored", "09:00", "-8", utc_ms(2026, 3, 11, 2, 0), utc_ms(2026, 3, 11, 17, 0)},
        // WEEKLY: pieces trimmed, upper-cased, matched on their first three letters.
        {"WEEKLY", "mon, Wednesday ,fri", "10:00", "UTC", utc_ms(2026, 3, 14),
         utc_ms(2026, 3, 16, 10, 0)},
        {"WEEKLY", "mon, Wednesday ,fri", "10:00", "UTC", utc_ms(2026, 3, 16, 10, 0),
         utc_ms(2026, 3, 18, 10, 0)},
        {"WEEKLY", "mon, Wednesday ,fri", "10:00", "UTC", utc_ms(2026, 3, 18, 10, 0),
         utc_ms(2026, 3, 20, 10, 0)},
        {"WEEKLY", "mon, Wednesday ,fri", "10:00", "UTC", utc_ms(2026, 3, 20, 10, 0),
         utc_ms(2026, 3, 23, 10, 0)},
        {"WEEKLY", "MONTHS", "10:00", "UTC", a, utc_ms(2026, 3, 16, 10, 0)},
        {"WEEKLY", "MO", "10:00", "UTC", a, std::nullopt},
        {"WEEKLY", "", "10:00", "UTC", a, std::nullopt},
        {"WEEKLY", "xx", "10:00", "UTC", a, std::nullopt},
        // MONTHLY: the day, or the month's last day; below 2 the 1st.
        {"MONTHLY", "31", "09:00", "UTC", utc_ms(2026, 2, 1), utc_ms(2026, 2, 28, 9, 0)},
        {"MONTHLY", "31", "09:00", "UTC", utc_ms(2026, 3, 1), utc_ms(2026, 3, 31, 9, 0)},
        {"MONTHLY", "31", "09:00", "UTC", utc_ms(2028, 2, 1), utc_ms(2028, 2, 29, 9, 0)},
        {"MONTHLY", " 15 ", "09:00", "UTC", a, utc_ms(2026, 3, 15, 9, 0)},
        {"MONTHLY", "0", "09:00", "UTC", a, utc_ms(2026, 4, 1, 9, 0)},
        {"MONTHLY", "-2", "09:00", "UTC", a, utc_ms(2026, 4, 1, 9, 0)},
        {"MONTHLY", "tenth", "09:00", "UTC", a, std::nullopt},
        // ONCE: later than `after` or nothing; the day counts on past the month.
        {"ONCE", "2026-07-01", "08:30", "UTC", once - 1, once},
        {"ONCE", "2026-07-01", "08:30", "UTC", once, std::nullopt},
        {"ONCE", " 2026-07-01 ", "08:30", "+0530", a, local_ms(330, 2026, 7, 1, 8, 30)},
        {"ONCE", "+2026-+07-01", "08:30", "UTC", a, once},
        {"ONCE", "2026-02-30", "08:30", "UTC", utc_ms(2026, 1, 1), utc_ms(2026, 3, 2, 8, 30)},
        {"ONCE", "2026-13-01", "08:30", "UTC", a, std::nullopt},
        {"ONCE", "2026-07", "08:30", "UTC", a, std::nullopt},
        {"ONCE", "2026-07-01-1", "08:30", "UTC", a, std::nullopt},
        {"ONCE", "2026- 07-01", "08:30", "UTC", a, std::nullopt},
        {"ONCE", "2026-07-32", "08:30", "UTC", a, std::nullopt},
        // Local times: each side trimmed and a decimal, 0..23 and 0..59.
        {"DAILY", "", "9:5", "UTC", a, utc_ms(2026, 3, 11, 9, 5)},
        {"DAILY", "", " 12 : 30 ", "UTC", a, utc_ms(2026, 3, 10, 12, 30)},
        {"DAILY", "", "24:00", "UTC", a, std::nullopt},
        {"DAILY", "", "12:60", "UTC", a, std::nullopt},
        {"DAILY", "", "12", "UTC", a, std::nullopt},
        {"DAILY", "", "", "UTC", a, std::nullopt},
        {"DAILY", "", "12:30:00", "UTC", a, std::nullopt},
        {"ONCE", "2026-07-01", "8.30", "UTC", a, std::nullopt},
        // A zone that does not resolve, a rule that does not exist.
        {"DAILY", "", "09:00", "EST", a, std::nullopt},
        {"HOURLY", "", "09:00", "UTC", a, std::nullopt},
    };
    // The zone given here is what `LOCAL` stands for. No row uses that word, so it has no effect
    // on this table.
    const Calendar cal("UTC");
    for (const Case& c : cases) {
        // The message repeats the row's input, since many rows share a rule and an expected value.
        EXPECT_EQ(show(cal.next_fire({c.rule, c.detail, c.time}, c.zone, c.after)), show(c.fire))
            << c.rule << " '" << c.detail << "' at '" << c.time << "' in '" << c.zone << "'";
    }
}

TEST(ZoneOffset, FixedOffsetsOnly) {
    struct Case {
        std::string zone;
        std::optional<Offset> offset;
    };
    // A bare name is matched in any case and after trimming, Unicode spaces included, but before
    // an offset the name must be in capitals: "uTc" is accepted and "utc+1" is not. Hours may have
    // one or two digits, and minutes follow a colon or make up four digits, so "+0530" is 5 x 60 +
    // 30 = 330 while "+053" is refused. The largest offset is 23:59, or 1439 minutes. Names from a
    // timezone database do not resolve.
    const std::vector<Case> cases = {
        {"Z", 0},
        {"z", 0},
        {"UTC", 0},
        {"gmt", 0},
        {" UTC ", 0},
        {"\u00A0uTc\u2003", 0},
        {"UTC+05:30", 330},
        {"+0530", 330},
        {"GMT+5:30", 330},
        {"UTC+5", 300},
        {"-8", -480},
        {"UTC-08", -480},
        {"-0800", -480},
        {"+23:59", 1439},
        {"UTC-00:00", 0},
        {"UTC+24", std::nullopt},
        {"UTC+05:60", std::nullopt},
        {"utc+1", std::nullopt},
        {"EST", std::nullopt},
        {"Europe/Berlin", std::nullopt},
        {"", std::nullopt},
        {"UTC+", std::nullopt},
        {"+", std::nullopt},
        {"05:30", std::nullopt},
        {"+05:30:00", std::nullopt},
        {"+ 5", std::nullopt},
        {"+0x5", std::nullopt},
        {"+05:", std::nullopt},
        {"+053", std::nullopt},
        {"+99999999999999", std::nullopt},
        {"ZZ", std::nullopt},
    };
    const Calendar cal("UTC");
    for (const Case& c : cases) {
        // A fixed offset must not depend on the instant, so the same answer is expected at both
        // ends of the range and at 0.
        for (const I64 at : {kMin, I64{0}, kMax}) {
            EXPECT_EQ(cal.zone_offset(c.zone, at), c.offset) << "'" << c.zone << "' at " << at;
        }
        // For these zones, being known and having an offset are the same thing. `LOCAL` is the
        // exception: the calendar knows it although `zone_offset` gives nothing.
        EXPECT_EQ(cal.zone_is_known(c.zone), c.offset.has_value()) << c.zone;
    }
}

TEST(LocalZone, OnlyTheExactWordStandsForTheCalendarsZone) {
    // An offset other than zero shows that the calendar's own zone is used: 09:00 is then 08:00Z,
    // where falling back to UTC would give 09:00Z.
    const Calendar cal("UTC+01:00");
    const I64 after = utc_ms(2026, 3, 10);
    EXPECT_EQ(cal.next_fire({"DAILY", "", "09:00"}, "LOCAL", after), utc_ms(2026, 3, 10, 8, 0));
    EXPECT_TRUE(cal.zone_is_known("LOCAL"));
    // Unlike "UTC", the word is neither trimmed nor matched in other cases, so these spellings
    // count as unknown zones.
    for (const std::string zone : {"local", " LOCAL", "LOCAL "}) {
        EXPECT_EQ(cal.next_fire({"DAILY", "", "09:00"}, zone, after), std::nullopt) << zone;
        EXPECT_FALSE(cal.zone_is_known(zone)) << zone;
    }
    // The resolver itself knows no LOCAL.
    EXPECT_EQ(cal.zone_offset("LOCAL", 0), std::nullopt);
    // A calendar whose own zone does not resolve resolves no LOCAL either.
    EXPECT_FALSE(Calendar("LOCAL").zone_is_known("LOCAL"));
}

// This check is wider than the lookup in `next_fire`: it trims and ignores case, so it also
// refuses spellings that the calendar would merely fail to resolve.
TEST(LocalZone, RefusedInAnyCaseBeforeAScheduleIsStored) {
    for (const std::string zone : {"LOCAL", "local", " Local ", "\tlOcAl\u00A0"}) {
        const auto refused = reject_local_zone(zone);
        // Stops the test if the zone was accepted, so that `error()` is read only from a refusal.
        ASSERT_FALSE(refused) << zone;
        EXPECT_EQ(
            refused.error(),
            "`LOCAL` cannot be resolved by this build: it has no timezone database, so it "
            "would silently mean UTC and the reminder would fire at the wrong hour. Send an "
            "explicit offset instead, for example `UTC-05:00`, `UTC+01:00`, or `UTC` itself.");
    }
    // Passing this check does not mean that a zone resolves. The empty string and "Europe/Berlin"
    // pass here but have no offset, so they need `zone_is_known` as well.
    for (const std::string zone : {"UTC", "", "LOCALE", "LOC AL", "Europe/Berlin"}) {
        EXPECT_TRUE(reject_local_zone(zone)) << zone;
    }
}

TEST(CivilDays, AgreeWithTheStandardCalendarAcrossItsRange) {
    using namespace std::chrono;
    // `std::chrono::year` holds -32767 to 32767, so the comparison stays just inside that.
    const I64 first = sys_days(year{-32000} / January / 1).time_since_epoch().count();
    const I64 last = sys_days(year{32000} / December / 31).time_since_epoch().count();
    // The step of 37 shares no factor with 146097, the number of days in the 400-year cycle of the
    // calendar. Successive steps therefore reach each day of that cycle within 37 cycles, or
    // 14,800 years, which the range covers more than four times. A step with a common factor, such
    // as 7, would see a single weekday.
    for (I64 d = first; d <= last; d += 37) {
        const year_month_day ymd{sys_days{days{d}}};
        const CivilDate date = civil_from_days(d);
        // The parentheses around the `CivilDate` are needed, because the macro would otherwise
        // split its arguments at the commas inside the braces. Month and day are cast twice, as
        // the `chrono` types convert only to `unsigned`.
        ASSERT_EQ(date, (CivilDate{static_cast<int>(ymd.year()),
                                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                                   static_cast<int>(static_cast<unsigned>(ymd.day()))}))
            << d;
        ASSERT_EQ(days_from_civil(date), d);
        // `c_encoding` counts from Sunday as 0 to Saturday as 6, so `weekday_of` has to use the
        // same numbering.
        ASSERT_EQ(weekday_of(d), static_cast<int>(weekday{sys_days{days{d}}}.c_encoding())) << d;
        ASSERT_EQ(days_in_month(date.year, date.month),
                  static_cast<int>(static_cast<unsigned>(
                      year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day())))
            << d;
    }
    // Day 0 is 1 January 1970, a Thursday.
    EXPECT_EQ(weekday_code(weekday_of(0)), "THU");
}

TEST(CivilDays, ExactAtTheEndsOfTheRange) {
    // These are day numbers, not milliseconds, so the years are far beyond what `std::chrono` can
    // hold. The check is therefore a round trip, together with a month and day that make sense.
    for (const I64 d : {kMin, kMin + 1, I64{-1'000'000'000'000'000'000}, I64{-1}, I64{0},
                        I64{1'000'000'000'000'000'000}, kMax - 800'000, kMax - 1, kMax}) {
        const CivilDate date = civil_from_days(d);
        EXPECT_EQ(days_from_civil(date), d) << d;
        EXPECT_GE(date.month, 1);
        EXPECT_LE(date.day, days_in_month(date.year, date.month));
    }
    // Past the last representable day number: nothing, not a wrapped value.
    const CivilDate last = civil_from_days(kMax);
    EXPECT_EQ(days_from_civil({last.year, last.month, last.day + 1}), std::nullopt);
    // The year alone would already need about 365 times more days than 64 bits can count.
    EXPECT_EQ(days_from_civil({kMax, 12, 31}), std::nullopt);
    EXPECT_EQ(days_from_civil({kMin, 1, 1}), std::nullopt);
    // Day x 86400000 + ms where only the sum fits.
    EXPECT_EQ(instant_of(kMin / kDay - 1, kDay - 1), (kMin / kDay) * kDay - 1);
    EXPECT_EQ(instant_of(kMin / kDay - 1, 0), std::nullopt);
    // The last day starts 25,975,807 ms before `kMax`, a little over seven hours, so its midnight
    // fits and its end does not.
    EXPECT_EQ(instant_of(kMax / kDay, 0), (kMax / kDay) * kDay);
    EXPECT_EQ(instant_of(kMax / kDay, kDay - 1), std::nullopt);
    // Both functions round down, not toward zero: one millisecond before 1970 belongs to day -1,
    // at 86,399,999 ms into it. Truncation would give day 0 and a negative time.
    EXPECT_EQ(day_of(-1), -1);
    EXPECT_EQ(ms_of_day(-1), kDay - 1);
}

// A zone that moves from `before` to `after` minutes east at instant `at`.
class SteppingResolver final : public ZoneResolver {
  public:
    SteppingResolver(I64 at, Offset before, Offset after)
        : at_(at), before_(before), after_(after) {}
    std::optional<Offset> zone_offset(std::string_view zone, I64 instant) const override {
        // Any other name has no offset, which the tests use for a zone that does not resolve.
        if (zone != "STEP") return std::nullopt;
        // The new offset applies from the instant `at_` itself.
        return instant < at_ ? before_ : after_;
    }

  private:
    I64 at_;
    Offset before_, after_;
};

TEST(LocalToUtc, EarliestReadingAndTheFirstInstantAfterAGap) {
    const I64 change = utc_ms(2026, 3, 29, 1, 0);
    // Clocks go forward from +60 to +120 at 01:00Z: 02:00..03:00 local is skipped.
    const SteppingResolver forward(change, 60, 120);
    // The wall time is passed as if it were UTC. Here 01:30 minus 60 minutes is 00:30Z, before the
    // change, so the first offset holds.
    EXPECT_EQ(local_to_utc(forward, "STEP", utc_ms(2026, 3, 29, 1, 30)),
              utc_ms(2026, 3, 29, 0, 30));
    // Neither offset fits 02:30. Taking off 60 minutes gives 01:30Z, when the clock already reads
    // 03:30; taking off 120 gives 00:30Z, when it still reads 01:30. The answer is the change
    // itself.
    EXPECT_EQ(local_to_utc(forward, "STEP", utc_ms(2026, 3, 29, 2, 30)), change);
    EXPECT_EQ(local_to_utc(forward, "STEP", utc_ms(2026, 3, 29, 3, 30)),
              utc_ms(2026, 3, 29, 1, 30));
    // West of UTC, clocks go back from -240 to -300 at 06:00Z: 01:00..02:00
    // local happens twice; the earlier reading is taken.
    const I64 fall = utc_ms(2026, 11, 1, 6, 0);
    const SteppingResolver back(fall, -240, -300);
    // 01:30 is 05:30Z at -240 and 06:30Z at -300, and both are valid readings. 02:30 happens once,
    // at -300, and gives 07:30Z.
    EXPECT_EQ(local_to_utc(back, "STEP", utc_ms(2026, 11, 1, 1, 30)), utc_ms(2026, 11, 1, 5, 30));
    EXPECT_EQ(local_to_utc(back, "STEP", utc_ms(2026, 11, 1, 2, 30)), utc_ms(2026, 11, 1, 7, 30));
    // No offset, or no instant within the range: nothing.
    EXPECT_EQ(local_to_utc(forward, "ELSEWHERE", 0), std::nullopt);
    // Converting takes the offset off the wall time: -60 adds an hour to `kMax`, and +60 in the
    // next check takes one from `kMin`. Both leave the range.
    EXPECT_EQ(local_to_utc(SteppingResolver(0, -60, -60), "STEP", kMax), std::nullopt);
    EXPECT_EQ(local_to_utc(SteppingResolver(0, 60, 60), "STEP", kMin), std::nullopt);
}

TEST(NextFire, ExtremeInstantsGiveNothingOrALaterInstant) {
    const Calendar cal("UTC");
    // The specs sit at or beyond the limits. `kMax` falls at 07:12:55.807 on 292278994-08-17, so
    // 07:12 that day just fits in UTC, and the widest offsets move it by almost a day either way.
    // The largest interval fits when added to 0 but not when added to any later instant.
    const std::vector<RuleSpec> specs = {
        {"INTERVAL", "9223372036854775807", ""},
        {"INTERVAL", "1000", ""},
        {"DAILY", "", "23:59"},
        {"DAILY", "", "00:00"},
        {"WEEKLY", "sun,sat", "12:00"},
        {"MONTHLY", "31", "00:00"},
        {"ONCE", "292278994-08-17", "07:12"},
        {"ONCE", "9223372036854775807-12-31", "23:59"},
        {"ONCE", "-292275055-05-16", "16:47"},
    };
    for (const RuleSpec& spec : specs) {
        for (const std::string zone : {"UTC", "+23:59", "-23:59"}) {
            for (const I64 after : {kMin, kMin + 1, I64{-1}, I64{0}, kMax - kDay, kMax - 1, kMax}) {
                const auto fire = cal.next_fire(spec, zone, after);
                // No answer is acceptable here. What must not happen is a wrapped sum, which would
                // show as an instant at or before `after`.
                if (fire) {
                    EXPECT_GT(*fire, after) << spec.rule << " " << zone << " " << after;
                }
            }
        }
    }
    // The last midnight of the range has no next one.
    const I64 last_midnight = (kMax / kDay) * kDay;
    // One millisecond before the last midnight it is still ahead. From the midnight itself, the
    // answer must be strictly later, and the next one lies beyond `kMax`.
    EXPECT_EQ(cal.next_fire({"DAILY", "", "00:00"}, "UTC", last_midnight - 1), last_midnight);
    EXPECT_EQ(cal.next_fire({"DAILY", "", "00:00"}, "UTC", last_midnight), std::nullopt);
    EXPECT_EQ(cal.next_fire({"DAILY", "", "00:00"}, "UTC", kMin),
              (kMin / kDay) * kDay);  // the first whole day of the range
}

// Random rules, details, times, zones and instants: every answer is later
// than `after`, reads the rule's wall time on a day the rule selects, and is
// the first such moment (asking again from just before it gives it again,
// and no selected day lies between). std::chrono's calendar is the oracle.
TEST(NextFire, PropertyFirstSelectedMomentAfterAfter) {
    using namespace std::chrono;
    // The fixed seed makes a failure repeatable with the same standard library; the distribution
    // may draw other numbers in another one. Adding or moving a call to `pick` changes the cases
    // that follow it.
    std::mt19937_64 rng(20260310);
    // Both bounds are included, so `pick(0, 3)` has four outcomes.
    const auto pick = [&](I64 lo, I64 hi) {
        return std::uniform_int_distribution<I64>(lo, hi)(rng);
    };
    // The number is the weekday with Sunday as 0, and -1 marks a piece that must select nothing.
    // The index is drawn with `pick(0, 9)`, so that bound has to change with the length of this
    // list.
    const std::vector<std::pair<std::string, int>> weekly_pieces = {
        {"mon", 1}, {"TUE", 2},     {" Wednesday", 3}, {"thu ", 4}, {"FRIDAY", 5},
        {"sat", 6}, {"Sundays", 0}, {"xx", -1},        {"mo", -1},  {"", -1}};
    // These years keep all sums far from the 64-bit limits, so a missing answer can be treated as
    // a failure below.
    const I64 earliest = utc_ms(1900, 1, 1);
    const I64 latest = utc_ms(2200, 12, 31);
    const Calendar cal("UTC");
    int fired = 0;
    for (int i = 0; i < 10'000; ++i) {
        const auto offset = static_cast<Offset>(pick(-1439, 1439));
        // The sign is written separately because the hours alone would lose it: -30 / 60 is 0, and
        // the zone must read "UTC-00:30".
        const std::string zone = fmt::format("UTC{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                             std::abs(offset) / 60, std::abs(offset) % 60);
        const I64 time_of_day = pick(0, 24 * 60 - 1) * 60'000;
        const std::string time =
            fmt::format("{}:{:02}", time_of_day / 3'600'000, time_of_day / 60'000 % 60);
        // Mostly anywhere; now and then exactly at a wall-clock fire time.
        I64 after = pick(earliest, latest);
        // One time in four `after` is moved to an instant whose local clock shows exactly the
        // rule's time. With 09:00 and an offset of +120 minutes that is 07:00Z. An answer equal to
        // `after` would then break the strictly-later check, which random instants would hardly
        // ever test.
        if (pick(0, 3) == 0) after = after - after % kDay + time_of_day - offset * 60'000LL;

        std::string rule;
        std::string detail;
        // One bit per weekday, with bit 0 for Sunday, filled in beside the text so that the check
        // does not depend on the parser under test.
        unsigned weekdays = 0;
        I64 month_day = 0;
        I64 interval = 0;
        switch (pick(0, 3)) {
            case 0:
                rule = "DAILY";
                break;
            case 1:
                rule = "WEEKLY";
                for (I64 k = pick(1, 3); k > 0; --k) {
                    const auto& [piece, weekday] =
                        weekly_pieces[static_cast<std::size_t>(pick(0, 9))];
                    detail += (detail.empty() ? "" : ",") + piece;
                    // A day drawn twice sets the same bit again, and an unknown piece sets none.
                    if (weekday >= 0) weekdays |= 1U << weekday;
                }
                break;
            case 2:
                rule = "MONTHLY";
                // Goes below 1 and above 31 so that both ends of the clamping are used.
                month_day = pick(-3, 33);
                detail = std::to_string(month_day);
                break;
            default:
                rule = "INTERVAL";
                interval = pick(1000, 90 * kDay);
                detail = std::to_string(interval);
                break;
        }
        const auto fire = cal.next_fire({rule, detail, time}, zone, after);
        const std::string where =
            fmt::format("{} '{}' at {} in {} after {}", rule, detail, time, zone, after);
        // An interval ignores the time and the zone, so the exact sum is the whole check and the
        // calendar checks below do not apply.
        if (rule == "INTERVAL") {
            ASSERT_EQ(fire, after + interval) << where;
            continue;
        }
        // If no piece named a weekday, there must be no answer at all.
        if (weekdays == 0 && rule == "WEEKLY") {
            ASSERT_EQ(fire, std::nullopt) << where;
            continue;
        }
        // Every rule left here selects some day again and again, so an answer must exist; it is
        // dereferenced from here on.
        ASSERT_TRUE(fire) << where;
        ++fired;
        ASSERT_GT(*fire, after) << where;
        ASSERT_EQ(cal.next_fire({rule, detail, time}, zone, *fire - 1), fire) << where;

        // The wall clock of the answer reads the rule's time on a selected day.
        const sys_time<milliseconds> local{milliseconds{*fire + offset * 60'000LL}};
        const sys_days local_day = floor<days>(local);
        ASSERT_EQ((local - local_day).count(), time_of_day) << where;
        // Works out afresh whether the rule selects a day. For `MONTHLY` the wanted day is limited
        // to the month's last day and then to at least 1: 33 in April means the 30th, and -2 means
        // the 1st.
        const auto selected = [&](sys_days day) {
            if (rule == "WEEKLY") return ((weekdays >> weekday{day}.c_encoding()) & 1U) != 0;
            if (rule == "MONTHLY") {
                const year_month_day ymd{day};
                const I64 last = static_cast<unsigned>(
                    year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day());
                return static_cast<unsigned>(ymd.day()) ==
                       std::max<I64>(1, std::min(month_day, last));
            }
            return true;
        };
        ASSERT_TRUE(selected(local_day)) << where;
        // With a fixed offset the same wall time recurs every `kDay`, so each earlier candidate is
        // a whole number of days back. Going back 31 days is enough, as selected days are never
        // further apart than that, and the walk stops where a candidate would no longer be later
        // than `after`.
        for (int back = 1; back <= 31 && *fire - back * kDay > after; ++back) {
            ASSERT_FALSE(selected(local_day - days{back}))
                << where << ": fires " << back << " days earlier too";
        }
    }
    // Guards against rounds ending early without reaching the checks. About 7,100 are to be
    // expected: three of the four rules count, less the `WEEKLY` rounds that drew no known day.
    EXPECT_GT(fired, 5'000);
}

}  // namespace
}  // namespace kyv::schedule::calendar
