/*
 * Pins what intent_propose makes of a sentence, a current instant and a zone: a proposal, a
 * refusal with a reason, or the answer that it is no reminder. Most tests are tables of
 * ProposalCase rows, which expect_outcomes sends through propose() and show() to get one
 * comparable line per outcome. On the way, show() also asks the schedule calendar for the next
 * fire of the proposed fields, so each proposal in a table is checked for agreement with the
 * scheduler too. The other tests look at single fields, the assumption texts, the JSON form, the
 * zone check, the ends of the 64-bit range and the call by command name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/civil_time.hpp"
#include "fixtures/command_harness.hpp"
#include "intent/parse.hpp"
#include "schedule/calendar.hpp"

namespace kyv::intent::parse {
namespace {

using testing::local_ms;
using I64 = std::int64_t;

// A Saturday morning: 2026-12-12 10:00 in UTC+01:00.
const I64 kSaturday10 = local_ms(60, 2026, 12, 12, 10, 0);

// Every proposal fires where a stored schedule with its fields would.
void expect_calendar_agrees(const ScheduleProposal& p, I64 now) {
    // Rebuilds the schedule from nothing but the proposal's own fields. If the rule text and
    // first_fire_at were worked out differently, the user would be shown one time and reminded at
    // another; such a mismatch fails here with the description as its label.
    const schedule::calendar::Calendar cal(p.tz);
    EXPECT_EQ(cal.next_fire({p.rule, p.rule_detail, p.local_time}, p.tz, now), p.first_fire_at)
        << p.description;
}

// "2026-12-12 18:00:00.000Z" by std::chrono's calendar; the bare number
// outside the years it covers.
std::string utc_text(I64 ms) {
    using namespace std::chrono;
    // The LL suffix makes the whole product 64-bit: it is about 1.009e15, far beyond a 32-bit int.
    constexpr I64 kChronoRange = 32'000LL * 365 * 86'400'000;
    if (ms < -kChronoRange || ms > kChronoRange) return std::to_string(ms);
    const sys_time<milliseconds> t{milliseconds{ms}};
    // floor rounds towards the past, so instants before 1970 also get the right day and a time of
    // day that is not negative: -1 ms becomes 1969-12-31 23:59:59.999, where truncation would pick
    // 1970-01-01.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{t - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

// One line per outcome:
//   PROPOSED title | rule detail time | first fire (UTC) | whenText | recurrenceText | kinds [|
//   ambiguous] REFUSED reason subject | message NOT_A_REMINDER
std::string show(const ReminderProposal& outcome, I64 now) {
    if (const auto* p = std::get_if<ScheduleProposal>(&outcome)) {
        expect_calendar_agrees(*p, now);
        std::string kinds;
        for (const Assumption& a : p->assumptions) kinds += (kinds.empty() ? "" : " ") + a.kind;
        // An empty field leaves its separators in place, which explains the double spaces in the
        // tables: "DAILY  07:00" has no rule detail, and "INTERVAL 5400000  |" has no local time.
        return fmt::format("PROPOSED {} | {} {} {} | {} | {} | {} | {}{}", p->title, p->rule,
                           p->rule_detail, p->local_time, utc_text(p->first_fire_at), p->when_text,
                           p->recurrence_text, kinds, p->ambiguous ? " | ambiguous" : "");
    }
    if (const auto* r = std::get_if<Refusal>(&outcome))
        return fmt::format("REFUSED {} {} | {}", r->reason, r->subject, r->message);
    return "NOT_A_REMINDER";
}

// The "error: " prefix keeps a failed call apart from the three regular outcomes, so a table row
// cannot match one by accident.
std::string propose(const std::string& text, I64 now, const std::string& tz = "UTC") {
    const auto outcome = intent_propose(text, now, tz);
    if (!outcome) return "error: " + outcome.error();
    return show(*outcome, now);
}

// Returns a reference into outcome, so outcome must outlive its use; a temporary is fine only
// within the same full expression. On a wrong outcome it records a failure and hands back an empty
// static proposal, so the caller can go on without reading a value that is not there.
const ScheduleProposal& proposal_of(const Result<ReminderProposal>& outcome) {
    static const ScheduleProposal none;
    if (!outcome || !std::holds_alternative<ScheduleProposal>(*outcome)) {
        ADD_FAILURE() << "no proposal";
        return none;
    }
    return std::get<ScheduleProposal>(*outcome);
}

// Each row has its own now, because the same sentence can give a different day, or a refusal, a
// millisecond later. outcome is the full line that propose() returns.
struct ProposalCase {
    std::string text;
    I64 now;
    std::string outcome;
};

void expect_outcomes(const std::vector<ProposalCase>& cases, const std::string& tz = "UTC") {
    for (const ProposalCase& c : cases) EXPECT_EQ(propose(c.text, c.now, tz), c.outcome) << c.text;
}

// The rows separate three answers. Without a recognised opening, or with neither a subject nor a
// time, as in "remind me later", the text is no reminder. A time without a subject ("remind me at
// 6pm") is refused with NO_SUBJECT, and a subject without a time ("remind me to call mum") with
// NO_TIME. The subject needs a lead-in such as to, about, that or for: "remind me call mum at 6pm"
// has none and counts as having no subject.
TEST(IntentPropose, TheSentenceOpeningSubjectAndWhereTheTimeStands) {
    const I64 now = kSaturday10;  // 09:00Z
    // Shared by the rows that differ only in greeting, spacing or closing punctuation, all of
    // which must vanish from the title. Letter case is kept, so the rows with "Mum" or capitals
    // spell out their own line.
    const std::string call_mum =
        "call mum | ONCE 2026-12-12 18:00 | 2026-12-12 18:00:00.000Z | Today, Saturday 12 "
        "December 2026, at 6:00 PM (UTC) | once | DAY ZONE";
    // Two spaces follow the reason because show() prints an empty subject there.
    const std::string no_subject =
        "REFUSED NO_SUBJECT  | You told me when, but not what to remind you about. Try \"remind "
        "me to call mum at 6pm\".";
    // The time may stand before or after the subject: "tomorrow at 9 to water the plants" works as
    // well as "the dentist tomorrow at 9". Filler goes too, so "that i need to renew the passport"
    // becomes "renew the passport", and a comma or dash before the time is dropped. A phrase that
    // is not taken as a time stays in the subject: "stretch every hour" is refused with NO_TIME
    // and quoted whole.
    expect_outcomes({
        {"", now, "NOT_A_REMINDER"},
        {"   ", now, "NOT_A_REMINDER"},
        {"remind me", now, "NOT_A_REMINDER"},
        {"remind me.", now, "NOT_A_REMINDER"},
        {"set a reminder", now, "NOT_A_REMINDER"},
        {"hey", now, "NOT_A_REMINDER"},
        {"hey kyv", now, "NOT_A_REMINDER"},
        {"remind us to call mum at 6pm", now, "NOT_A_REMINDER"},
        {"what time is it", now, "NOT_A_REMINDER"},
        {"remind me later", now, "NOT_A_REMINDER"},
        {"can remind me to call mum at 6pm", now, "NOT_A_REMINDER"},
        {"set up a note to call mum at 6pm", now, "NOT_A_REMINDER"},
        {"Hey Kyv, could you please remind me to call Mum at 6pm!", now,
         "PROPOSED call Mum | ONCE 2026-12-12 18:00 | 2026-12-12 18:00:00.000Z | Today, Saturday "
         "12 December 2026, at 6:00 PM (UTC) | once | DAY ZONE"},
        {"kyv pls will you remind me to call mum at 6pm", now, "PROPOSED " + call_mum},
        {"REMIND ME TO CALL MUM AT 6PM", now,
         "PROPOSED CALL MUM | ONCE 2026-12-12 18:00 | 2026-12-12 18:00:00.000Z | Today, Saturday "
         "12 December 2026, at 6:00 PM (UTC) | once | DAY ZONE"},
        {"remind me to call mum at 6pm???", now, "PROPOSED " + call_mum},
        {" \u00A0remind\u3000me to  call mum at 6pm ! . ", now, "PROPOSED " + call_mum},
        {"remind me call mum at 6pm", now, no_subject},
        {"remind me at 6pm", now, no_subject},
        {"remind me tomorrow at 9", now, no_subject},
        {"remind me on friday to call mum at 6pm", now, no_subject},
        {"remind me to , at 6pm", now, no_subject},
        {"remind me tomorrow at 9 to water the plants", now,
         "PROPOSED water the plants | ONCE 2026-12-13 09:00 | 2026-12-13 09:00:00.000Z | "
         "Tomorrow, Sunday 13 December 2026, at 9:00 AM (UTC) | once | MERIDIEM ZONE | ambiguous"},
        {"remind me about the dentist tomorrow at 9", now,
         "PROPOSED the dentist | ONCE 2026-12-13 09:00 | 2026-12-13 09:00:00.000Z | Tomorrow, "
         "Sunday 13 December 2026, at 9:00 AM (UTC) | once | MERIDIEM ZONE | ambiguous"},
        {"remind me that i need to renew the passport next monday", now,
         "PROPOSED renew the passport | ONCE 2026-12-14 09:00 | 2026-12-14 09:00:00.000Z | Monday "
         "14 December 2026 at 9:00 AM (UTC) | once | TIME_OF_DAY REPEAT ZONE"},
        {"remind me for the bins every tues, fri at 7", now,
         "PROPOSED the bins | WEEKLY TUE,FRI 07:00 | 2026-12-15 07:00:00.000Z | Tuesday 15 "
         "December 2026 at 7:00 AM (UTC) | every Tuesday and Friday at 7:00 AM | MERIDIEM ZONE | "
         "ambiguous"},
        {"remind me to pay the bill, at 6pm", now,
         "PROPOSED pay the bill | ONCE 2026-12-12 18:00 | 2026-12-12 18:00:00.000Z | Today, "
         "Saturday 12 December 2026, at 6:00 PM (UTC) | once | DAY ZONE"},
        {"remind me to call mum - at 6pm", now, "PROPOSED " + call_mum},
        {"remind me to call mum", now,
         "REFUSED NO_TIME call mum | I read that as a reminder to call mum, but you did not say "
         "when. Give me a time — \"at 6pm\", \"tomorrow at 9\", \"in 20 minutes\" — and I will "
         "propose one."},
        {"remind me to stretch every hour", now,
         "REFUSED NO_TIME stretch every hour | I read that as a reminder to stretch every hour, "
         "but you did not say when. Give me a time — \"at 6pm\", \"tomorrow at 9\", \"in 20 "
         "minutes\" — and I will propose one."},
        {"set up a reminder to pay rent on the 1st of every month", now,
         "PROPOSED pay rent | MONTHLY 1 09:00 | 2027-01-01 09:00:00.000Z | Friday 1 January 2027 "
         "at 9:00 AM (UTC) | on the 1st of every month at 9:00 AM | TIME_OF_DAY ZONE"},
    });
}

// A day of the month is cut to the month's length when the fire time is worked out. For a single
// reminder the cut date itself is stored: the 31st, asked for on 10 April, becomes 2026-04-30. A
// monthly rule keeps the number as given: its detail stays 29 although the first fire is 28
// February 2026, so longer months still get the 29th. In the leap year 2028 the first fire is 29
// February.
TEST(IntentPropose, FirstFireAndTextsOfEveryKindOfExpression) {
    // Builds instants in UTC, the zone these rows are read in, so its arguments are also the wall
    // clock the sentence is judged by. Seconds and milliseconds matter for the rows that sit right
    // on a boundary.
    const auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss = 0, int ms = 0) {
        return testing::utc_ms(y, m, d, hh, mm, ss, ms);
    };
    // The common tail of the TIME_ALREADY_PASSED message. Each row puts its own clock text in
    // front, and that names both readings when the hour was ambiguous: "9:00 AM or 9:00 PM".
    const std::string passed_9 =
        " on that day has already gone, so there is no such moment left to remind you at. Name "
        "another day and I will propose it.";
    // Without a day, a time that has gone moves on: "at 6pm" asked at 18:00 means tomorrow. With
    // "today" there is nowhere to move, so it is refused. A bare 9 asked at 10:00 becomes 21:00,
    // the next reading to come, yet "every day at 7" becomes 07:00 tomorrow although 19:00 today
    // is sooner. Midnight is the start of the named day, so "today at midnight" is gone one
    // millisecond into the day. Delays are rounded after adding: 10:00:29.999 plus 20 minutes
    // gives 10:20, and 10:00:30 gives 10:21. Intervals keep their milliseconds, and 90 minutes is
    // stored as 5400000.
    expect_outcomes({
        // Before and after the hour; equal to now to the millisecond is gone.
        {"remind me to call mum at 6pm", at(2026, 12, 12, 17, 59, 59, 999),
         "PROPOSED call mum | ONCE 2026-12-12 18:00 | 2026-12-12 18:00:00.000Z | Today, Saturday "
         "12 December 2026, at 6:00 PM (UTC) | once | DAY ZONE"},
        {"remind me to call mum at 6pm", at(2026, 12, 12, 18, 0),
         "PROPOSED call mum | ONCE 2026-12-13 18:00 | 2026-12-13 18:00:00.000Z | Tomorrow, Sunday "
         "13 December 2026, at 6:00 PM (UTC) | once | DAY ZONE"},
        {"remind me to call mum today at 6pm", at(2026, 12, 12, 18, 0),
         "REFUSED TIME_ALREADY_PASSED call mum | 6:00 PM" + passed_9},
        // Ambiguous hours: the earliest reading for once, the daytime one when repeating.
        {"remind me to call mum at 9", at(2026, 12, 12, 10, 0),
         "PROPOSED call mum | ONCE 2026-12-12 21:00 | 2026-12-12 21:00:00.000Z | Today, Saturday "
         "12 December 2026, at 9:00 PM (UTC) | once | MERIDIEM DAY ZONE | ambiguous"},
        {"remind me to call mum today at 9", at(2026, 12, 12, 21, 30),
         "REFUSED TIME_ALREADY_PASSED call mum | 9:00 AM or 9:00 PM" + passed_9},
        {"remind me to sleep today at midnight", at(2026, 12, 12, 0, 0, 0, 1),
         "REFUSED TIME_ALREADY_PASSED sleep | 12:00 AM" + passed_9},
        {"remind me to sleep tomorrow at midnight", at(2026, 12, 12, 10, 0),
         "PROPOSED sleep | ONCE 2026-12-13 00:00 | 2026-12-13 00:00:00.000Z | Tomorrow, Sunday 13 "
         "December 2026, at 12:00 AM (UTC) | once | ZONE"},
        {"remind me to eat at noon", at(2026, 12, 12, 13, 0),
         "PROPOSED eat | ONCE 2026-12-13 12:00 | 2026-12-13 12:00:00.000Z | Tomorrow, Sunday 13 "
         "December 2026, at 12:00 PM (UTC) | once | DAY ZONE"},
        {"remind me to sleep at midnight", at(2026, 12, 12, 10, 0),
         "PROPOSED sleep | ONCE 2026-12-13 00:00 | 2026-12-13 00:00:00.000Z | Tomorrow, Sunday 13 "
         "December 2026, at 12:00 AM (UTC) | once | DAY ZONE"},
        {"remind me to water the plants tonight", at(2026, 12, 12, 8, 0),
         "PROPOSED water the plants | ONCE 2026-12-12 09:00 | 2026-12-12 09:00:00.000Z | Today, "
         "Saturday 12 December 2026, at 9:00 AM (UTC) | once | TIME_OF_DAY ZONE"},
        {"remind me to water the plants tonight", at(2026, 12, 12, 9, 0),
         "REFUSED TIME_ALREADY_PASSED water the plants | 9:00 AM" + passed_9},
        {"remind me to stretch every day at 7", at(2026, 12, 12, 10, 0),
         "PROPOSED stretch | DAILY  07:00 | 2026-12-13 07:00:00.000Z | Tomorrow, Sunday 13 "
         "December 2026, at 7:00 AM (UTC) | every day at 7:00 AM | MERIDIEM ZONE | ambiguous"},
        {"remind me to eat every day at 12", at(2026, 12, 12, 10, 0),
         "PROPOSED eat | DAILY  12:00 | 2026-12-12 12:00:00.000Z | Today, Saturday 12 December "
         "2026, at 12:00 PM (UTC) | every day at 12:00 PM | MERIDIEM ZONE | ambiguous"},
        {"remind me to run every monday", at(2026, 12, 12, 10, 0),
         "PROPOSED run | WEEKLY MON 09:00 | 2026-12-14 09:00:00.000Z | Monday 14 December 2026 at "
         "9:00 AM (UTC) | every Monday at 9:00 AM | TIME_OF_DAY ZONE"},
        {"remind me to stand up every weekday at 8am", at(2026, 12, 12, 10, 0),
         "PROPOSED stand up | WEEKLY MON,TUE,WED,THU,FRI 08:00 | 2026-12-14 08:00:00.000Z | Monday "
         "14 December 2026 at 8:00 AM (UTC) | every Monday, Tuesday, Wednesday, Thursday and "
         "Friday at 8:00 AM | ZONE"},
        {"remind me to run on monday at 9am", at(2026, 12, 12, 10, 0),
         "PROPOSED run | ONCE 2026-12-14 09:00 | 2026-12-14 09:00:00.000Z | Monday 14 December "
         "2026 at 9:00 AM (UTC) | once | REPEAT ZONE"},
        // Days of the month: a day past the month's end is its last day.
        {"remind me to pay rent on the 31st", at(2026, 4, 10, 10, 0),
         "PROPOSED pay rent | ONCE 2026-04-30 09:00 | 2026-04-30 09:00:00.000Z | Thursday 30 "
         "April 2026 at 9:00 AM (UTC) | once | TIME_OF_DAY REPEAT ZONE"},
        {"remind me to pay rent the 29th of every month", at(2026, 2, 3, 10, 0),
         "PROPOSED pay rent | MONTHLY 29 09:00 | 2026-02-28 09:00:00.000Z | Saturday 28 February "
         "2026 at 9:00 AM (UTC) | on the 29th of every month at 9:00 AM | TIME_OF_DAY ZONE"},
        {"remind me to pay rent the 29th of every month", at(2028, 2, 3, 10, 0),
         "PROPOSED pay rent | MONTHLY 29 09:00 | 2028-02-29 09:00:00.000Z | Tuesday 29 February "
         "2028 at 9:00 AM (UTC) | on the 29th of every month at 9:00 AM | TIME_OF_DAY ZONE"},
        // Delays round to the nearest minute, a half minute up.
        {"remind me to call mum in 20 minutes", at(2026, 12, 12, 10, 0, 29, 999),
         "PROPOSED call mum | ONCE 2026-12-12 10:20 | 2026-12-12 10:20:00.000Z | Today, Saturday "
         "12 December 2026, at 10:20 AM (UTC) | once | ROUNDING ZONE"},
        {"remind me to call mum in 20 minutes", at(2026, 12, 12, 10, 0, 30),
         "PROPOSED call mum | ONCE 2026-12-12 10:21 | 2026-12-12 10:21:00.000Z | Today, Saturday "
         "12 December 2026, at 10:21 AM (UTC) | once | ROUNDING ZONE"},
        {"remind me to call mum in 20 minutes", at(1969, 12, 31, 23, 59, 29, 999),
         "PROPOSED call mum | ONCE 1970-01-01 00:19 | 1970-01-01 00:19:00.000Z | Tomorrow, "
         "Thursday 1 January 1970, at 12:19 AM (UTC) | once | ROUNDING ZONE"},
        // Intervals are not rounded.
        {"remind me to stretch every 90 minutes", at(2026, 12, 12, 10, 0, 12, 345),
         "PROPOSED stretch | INTERVAL 5400000  | 2026-12-12 11:30:12.345Z | Today, Saturday 12 "
         "December 2026, at 11:30 AM (UTC) | every 90 minutes | ZONE"},
        {"remind me to stretch every 36 hours", at(2026, 12, 12, 10, 0),
         "PROPOSED stretch | INTERVAL 129600000  | 2026-12-13 22:00:00.000Z | Tomorrow, Sunday 13 "
         "December 2026, at 10:00 PM (UTC) | every 36 hours | ZONE"},
        {"remind me to rest every 2 weeks", at(2026, 12, 12, 10, 0),
         "PROPOSED rest | INTERVAL 1209600000  | 2026-12-26 10:00:00.000Z | Saturday 26 December "
         "2026 at 10:00 AM (UTC) | every 2 weeks | ZONE"},
    });
}

TEST(IntentPropose, LocalDatesAndTextsFollowTheZone) {
    // 23:30 on Saturday in UTC+01:00 is already Sunday 00:30 at +02:00 and
    // still Saturday 17:30 at -06:00.
    const I64 now = testing::utc_ms(2026, 12, 12, 22, 30);
    // One hour after 22:30Z is 23:30Z, which is 01:30 on the 13th at +02:00. The text says "Today"
    // because the local date is already the 13th, although the UTC date of both instants is the
    // 12th.
    expect_outcomes({{"remind me to call mum in 1 hour", now,
                      "PROPOSED call mum | ONCE 2026-12-13 01:30 | 2026-12-12 23:30:00.000Z | "
                      "Today, Sunday 13 December 2026, at 1:30 AM (UTC+02:00) | once | ROUNDING "
                      "ZONE"}},
                    "UTC+02:00");
    // Here the local date is still the 12th, so "tomorrow" is the 13th, and 08:00 at -06:00 is
    // 14:00Z. The text repeats the zone as it was sent, "-06:00", without adding "UTC".
    expect_outcomes({{"remind me to call mum tomorrow at 8am", now,
                      "PROPOSED call mum | ONCE 2026-12-13 08:00 | 2026-12-13 14:00:00.000Z | "
                      "Tomorrow, Sunday 13 December 2026, at 8:00 AM (-06:00) | once | ZONE"}},
                    "-06:00");
}

TEST(IntentPropose, OrdinalsOfMonthlyRecurrences) {
    // 11, 12 and 13 take "th" although they end in 1, 2 and 3, while 21, 22 and 23 follow their
    // last digit. A rule that looked only at the last digit would fail on the first group.
    for (const auto& [day, ordinal] : std::vector<std::pair<int, std::string>>{{1, "1st"},
                                                                               {2, "2nd"},
                                                                               {3, "3rd"},
                                                                               {4, "4th"},
                                                                               {11, "11th"},
                                                                               {12, "12th"},
                                                                               {13, "13th"},
                                                                               {21, "21st"},
                                                                               {22, "22nd"},
                                                                               {23, "23rd"},
                                                                               {31, "31st"}}) {
        // The sentence uses "th" for each number, even "1th" and "22th". The right ending in the
        // reply must therefore come from the number and cannot be copied from the text.
        const auto outcome =
            intent_propose(fmt::format("remind me to pay on the {}th of every month at 8am", day),
                           kSaturday10, "UTC");
        EXPECT_EQ(proposal_of(outcome).recurrence_text,
                  "on the " + ordinal + " of every month at 8:00 AM");
    }
}

TEST(IntentPropose, AssumptionTexts) {
    // Returns the assumptions in the order they are reported. The comparisons below cover the
    // whole list, so an extra, missing or reordered assumption fails as well as a changed text.
    const auto messages = [](const std::string& text, I64 now) {
        const auto outcome = intent_propose(text, now, "UTC+01:00");
        std::vector<std::string> out;
        for (const Assumption& a : proposal_of(outcome).assumptions)
            out.push_back(a.kind + ": " + a.message);
        return out;
    };
    const std::string zone =
        "ZONE: Times are in UTC+01:00, the offset this machine is on right now.";
    using Lines = std::vector<std::string>;
    // At 10:00 local time 9 AM has passed, so the earliest reading is 9 PM. The message names both
    // readings and then the chosen one, so the user can see what was decided.
    EXPECT_EQ(messages("remind me to call mum at 9", kSaturday10),
              (Lines{"MERIDIEM: The time you gave could mean 9:00 AM or 9:00 PM. I took whichever "
                     "comes first. This one is 9:00 PM.",
                     "DAY: You did not say which day, so this is the next time the clock reads "
                     "that.",
                     zone}));
    EXPECT_EQ(messages("remind me to stretch every day at 7", kSaturday10),
              (Lines{"MERIDIEM: The time you gave could mean 7:00 AM or 7:00 PM. I took the "
                     "daytime one, because a repeating reminder must not depend on the hour you "
                     "happened to type it. This one is 7:00 AM.",
                     zone}));
    // No hour was given, so 9:00 AM is filled in and reported. The default is not an ambiguous
    // hour, and no MERIDIEM line appears.
    EXPECT_EQ(messages("remind me to run next friday", kSaturday10),
              (Lines{"TIME_OF_DAY: You named a day but not a time, so I chose 9:00 AM.",
                     "REPEAT: You named a day but did not say it repeats, so this fires once. Say "
                     "\"every\" to make it weekly.",
                     zone}));
    // Noon is a time with a single reading, so neither TIME_OF_DAY nor MERIDIEM is reported. The
    // hint for a date says "of every month", where the one for a weekday says "every".
    EXPECT_EQ(messages("remind me to pay on the 15th at noon", kSaturday10),
              (Lines{"REPEAT: You named a date but did not say it repeats, so this fires once. "
                     "Say \"of every month\" to make it monthly.",
                     zone}));
    EXPECT_EQ(messages("remind me to call mum in 20 minutes", kSaturday10),
              (Lines{"ROUNDING: \"20 minutes\" from now, rounded to the nearest minute.", zone}));
    // The quoted delay is written out anew from its amount and unit, not copied: "an hour" comes
    // back as "1 hour".
    EXPECT_EQ(messages("remind me to call mum in an hour", kSaturday10),
              (Lines{"ROUNDING: \"1 hour\" from now, rounded to the nearest minute.", zone}));
}

TEST(IntentPropose, TheReplyAsJson) {
    // An error comes back as its plain text, which cannot equal the expected JSON, so a failing
    // call shows its reason in the test output.
    const auto reply = [](const std::string& text) {
        const auto outcome = intent_propose(text, kSaturday10, "UTC+01:00");
        return outcome ? nlohmann::ordered_json(*outcome).dump() : outcome.error();
    };
    // Both the key order and the nesting are pinned: a proposal sits in its own object, while a
    // refusal has its reason, message and subject next to "outcome". The description is the
    // sentence as typed; the title is only the subject. 18:00 at +01:00 is 17:00Z, which is
    // 1797094800000 ms.
    EXPECT_EQ(
        reply("remind me to call mum at 6pm"),
        R"j({"outcome":"PROPOSED","proposal":{"title":"call mum","description":"remind me to call mum at 6pm",)j"
        R"j("rule":"ONCE","ruleDetail":"2026-12-12","localTime":"18:00","tz":"UTC+01:00","firstFireAt":1797094800000,)j"
        R"j("whenText":"Today, Saturday 12 December 2026, at 6:00 PM (UTC+01:00)","recurrenceText":"once",)j"
        R"j("assumptions":[{"kind":"DAY","message":"You did not say which day, so this is the next time the clock reads that."},)j"
        R"j({"kind":"ZONE","message":"Times are in UTC+01:00, the offset this machine is on right now."}],"ambiguous":false}})j");
    EXPECT_EQ(
        reply("remind me to call mum"),
        R"j({"outcome":"REFUSED","reason":"NO_TIME","message":"I read that as a reminder to call mum, but you did not say when. )j"
        R"j(Give me a time — \"at 6pm\", \"tomorrow at 9\", \"in 20 minutes\" — and I will propose one.","subject":"call mum"})j");
    EXPECT_EQ(reply("what time is it"), R"j({"outcome":"NOT_A_REMINDER"})j");
}

TEST(IntentPropose, TheZoneGate) {
    const std::string local_refusal =
        "error: `LOCAL` cannot be resolved by this build: it has no timezone database, so it "
        "would silently mean UTC and the reminder would fire at the wrong hour. Send an explicit "
        "offset instead, for example `UTC-05:00`, `UTC+01:00`, or `UTC` itself.";
    const std::string text = "remind me to call mum at 6pm";
    EXPECT_EQ(propose(text, kSaturday10, "local"), local_refusal);
    EXPECT_EQ(propose(text, kSaturday10, " LOCAL "), local_refusal);
    // "hey" is not a reminder at all, yet it gets the zone error, so the zone is checked before
    // the text is judged.
    EXPECT_EQ(propose("hey", kSaturday10, "LOCAL"), local_refusal);
    // The message quotes the zone as it was sent. Region names are refused, and so is an offset of
    // 24 hours.
    for (const std::string tz : {"Europe/Berlin", "utc+1", "", "UTC+24"}) {
        EXPECT_EQ(propose(text, kSaturday10, tz),
                  "error: `" + tz +
                      "` is not an offset this build can resolve. Send `UTC`, or an explicit "
                      "offset such as `UTC-05:00`.");
    }
    for (const std::string tz : {" UTC ", "Z", "UTC+05:30"}) {
        // Surrounding spaces do not stop a zone from being accepted, but the proposal keeps the
        // string exactly as sent, " UTC " with its spaces.
        EXPECT_EQ(proposal_of(intent_propose(text, kSaturday10, tz)).tz, tz);
    }
}

// nowMs at the ends of its range: a refusal, or a proposal whose fields fire
// where it says; never undefined behaviour (the sanitizers watch).
TEST(IntentPropose, ExtremeInstants) {
    constexpr I64 kMax = std::numeric_limits<I64>::max();
    // One week is 604800000 ms, and that much after this value is -9223372036249975808, the
    // instant in the last expectation. It is printed as a bare number because utc_text() does not
    // convert anything that far out.
    constexpr I64 kMin = std::numeric_limits<I64>::min();
    // An offset of 23:59 is 86340000 ms. Added to the largest instant, or taken from the smallest,
    // it leaves the 64-bit range, so a plain sum for local time would overflow.
    for (const std::string tz : {"UTC", "+23:59", "-23:59"}) {
        for (const I64 now : {kMin, kMax}) {
            // One phrase for each way of computing a fire time: a delay, a bare hour, a named day,
            // a daily rule and an interval.
            for (const std::string when :
                 {"in 20 minutes", "at 9", "tomorrow at 9", "every day at 9", "every 1 week"}) {
                const std::string text = "remind me to x " + when;
                const auto outcome = intent_propose(text, now, tz);
                // Even at these instants the call itself must succeed; a time that cannot be
                // worked out is a refusal, not an error.
                ASSERT_TRUE(outcome) << text;
                const std::string where = fmt::format("{} at {} in {}", text, now, tz);
                // Whether a combination ends in a proposal is left open here. If it does, the
                // calendar must come to the same instant from its fields.
                if (const auto* p = std::get_if<ScheduleProposal>(&*outcome)) {
                    expect_calendar_agrees(*p, now);
                    continue;
                }
                ASSERT_TRUE(std::holds_alternative<Refusal>(*outcome)) << where;
                const std::string& reason = std::get<Refusal>(*outcome).reason;
                EXPECT_TRUE(reason == "UNRESOLVABLE" || reason == "TIME_ALREADY_PASSED")
                    << where << ": " << reason;
            }
        }
    }
    // Refused: nothing fires after the last instant, and a one-time date
    // before year 0 cannot be written as a schedule's date.
    for (const std::string text :
         {"remind me to x in 20 minutes", "remind me to x at 9", "remind me to x every 1 week"}) {
        // Only the start of the line is compared, so either refusal reason may appear. Twenty
        // minutes or a week after the largest instant no longer fits in 64 bits.
        EXPECT_TRUE(propose(text, kMax).starts_with("REFUSED")) << text;
    }
    EXPECT_TRUE(propose("remind me to x in 20 minutes", kMin).starts_with("REFUSED UNRESOLVABLE"));
    EXPECT_TRUE(propose("remind me to x at 9", kMin).starts_with("REFUSED UNRESOLVABLE"));
    // A repetition from the first instant of the range has a next instant
    // like any other, and the stored schedule fires there too.
    EXPECT_EQ(propose("remind me to x every 1 week", kMin),
              "PROPOSED x | INTERVAL 604800000  | -9223372036249975808 | "
              "-292275055-05-23 16:47 (UTC) | every 1 week | ZONE");
}

TEST(IntentPropose, ThroughTheCommandTable) {
    kyv::testing::CommandHarness harness;
    // The expected reply is made by calling the function directly, so this checks the command's
    // name, its argument names and the JSON conversion. The wording itself is pinned by the tests
    // above.
    EXPECT_EQ(kyv::testing::show(harness.call(
                  "intent_propose", nlohmann::json{{"text", "remind me to call mum at 6pm"},
                                                   {"nowMs", kSaturday10},
                                                   {"tz", "UTC+01:00"}})),
              "resolved " + nlohmann::ordered_json(*intent_propose("remind me to call mum at 6pm",
                                                                   kSaturday10, "UTC+01:00"))
                                .dump());
    // The instant must be an integer: 1.5 is rejected by argument name and type, not rounded or
    // cut.
    EXPECT_EQ(kyv::testing::show(harness.call(
                  "intent_propose", nlohmann::json{{"text", "x"}, {"nowMs", 1.5}, {"tz", "UTC"}})),
              "rejected invalid args `nowMs` for command `intent_propose`: invalid type: floating "
              "point `1.5`, expected i64");
    // An error returned by intent_propose becomes a rejection with the same text; the "error: "
    // seen in the zone test is added by the propose() helper.
    EXPECT_EQ(kyv::testing::show(harness.call(
                  "intent_propose", nlohmann::json{{"text", "x"}, {"nowMs", 0}, {"tz", "local"}})),
              "rejected `LOCAL` cannot be resolved by this build: it has no timezone database, so "
              "it would silently mean UTC and the reminder would fire at the wrong hour. Send an "
              "explicit offset instead, for example `UTC-05:00`, `UTC+01:00`, or `UTC` itself.");
}

}  // namespace
}  // namespace kyv::intent::parse
