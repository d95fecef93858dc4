// The reminder intent: one sentence the operator typed ("remind me to call
// Mum at 6pm") read into a proposed schedule, or a refusal that says what is
// missing. Nothing is stored and no clock is read: "now" and the zone are the
// caller's. The proposal's rule, rule detail, local time and zone are the
// fields a stored schedule carries, and its first fire is what the schedule
// calendar computes from them, so a schedule made from it fires exactly then.
//
// Three layers, one namespace:
//   parse.cpp           the sentence: zone gate, normalisation, the opening
//                       ("hey kyv, could you remind me"), where the time
//                       expression stands, the subject; the command body.
//   parse_when.cpp      the English grammar of time expressions.
//   parse_schedule.cpp  first fire, texts and assumptions of a proposal.
//
// Words: the normalised sentence split at runs of White_Space. Each word has
// its typed form and a matching form (Unicode lower case, trailing ",", ";"
// and ":" removed); the grammar compares matching forms only, the subject is
// built from typed forms.
//
// Cost: reading a sentence is linear in its length. The grammar is offered
// every tail of the sentence; `WhenReader` precomputes the one unbounded run
// it scans (weekday lists) so that each offer costs constant time.
//
// Every function here is pure; calls may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "schedule/calendar.hpp"
#include "util/result.hpp"

namespace kyv::intent::parse {

// ---- What a time expression says ------------------------------------------

struct ClockTime {
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    bool operator==(const ClockTime&) const = default;
};

// One or two readings in order of preference; ambiguous exactly when they
// are the morning and evening reading of an hour given without am/pm.
struct Clock {
    std::vector<ClockTime> candidates;
    bool ambiguous = false;
    bool operator==(const Clock&) const = default;
};

namespace recurrence {
struct Once {
    bool operator==(const Once&) const = default;
};
struct Daily {
    bool operator==(const Daily&) const = default;
};
struct Weekly {
    std::string days;  // day codes joined by ",", as named, repeats kept: "MON,THU"
    bool operator==(const Weekly&) const = default;
};
struct Monthly {
    int day = 1;  // 1..31
    bool operator==(const Monthly&) const = default;
};
struct Interval {
    std::int64_t ms = 0;  // > 0
    bool operator==(const Interval&) const = default;
};
}  // namespace recurrence
using Recurrence = std::variant<recurrence::Once, recurrence::Daily, recurrence::Weekly,
                                recurrence::Monthly, recurrence::Interval>;

namespace day {
struct None {
    bool operator==(const None&) const = default;
};
struct Today {
    bool operator==(const Today&) const = default;
};
struct Tomorrow {
    bool operator==(const Tomorrow&) const = default;
};
struct Weekday {
    std::string_view code;  // "SUN" .. "SAT"
    bool operator==(const Weekday&) const = default;
};
struct MonthDay {
    int day = 1;  // 1..31
    bool operator==(const MonthDay&) const = default;
};
struct In {
    std::int64_t ms = 0;  // a delay from now, > 0
    bool operator==(const In&) const = default;
};
}  // namespace day
using DayRef =
    std::variant<day::None, day::Today, day::Tomorrow, day::Weekday, day::MonthDay, day::In>;

// One reading of a run of words. Guaranteed: a recurrence other than Once
// comes with day None; day In comes with no clock and Once; there is a clock,
// a day other than None, or a recurrence other than Once.
struct WhenExpression {
    std::optional<Clock> clock;
    Recurrence recurrence;
    DayRef day;
    bool operator==(const WhenExpression&) const = default;
};

// ---- The grammar (all-or-nothing: every word must belong) -----------------

// "one" .. "twelve" -> 1..12.
std::optional<int> number_word(std::string_view word);
// A weekday name after every trailing "s" is removed ("mondays", "tues",
// "weds", "thurs"); its code.
std::optional<std::string_view> weekday_code(std::string_view word);
// 1..31 written with one or two digits and an optional suffix st/nd/rd/th
// that need not agree ("1th").
std::optional<int> parse_ordinal(std::string_view word);
// A count ("a", "an", digits, a number word; 1..10000) and a unit (hr, hour,
// min, minute, day, week; trailing "s" removed): milliseconds.
std::optional<std::int64_t> parse_duration(std::span<const std::string> words);
// Weekday names with "&" and "and" between them; the codes joined by ",".
std::optional<std::string> parse_weekday_list(std::span<const std::string> words);
// "at" with an hour (digits, H:MM, a number word, noon, midday, midnight),
// an optional am/pm mark (apart or attached) and an optional o'clock.
std::optional<Clock> parse_clock(std::span<const std::string> words);
// today, tonight, tomorrow, tmrw, tmr; [on|next|this] weekday; [on] the ordinal.
std::optional<DayRef> parse_day(std::span<const std::string> words);
// The whole run as one time expression: "in" + duration; a recurrence
// ("daily", "every ...", "the 1st of every month") with the clock last; or a
// clock and/or a day in either order.
std::optional<WhenExpression> parse_when(std::span<const std::string> words);

// parse_when for every range of one run of words, each in constant time.
class WhenReader {
  public:
    // `words` (matching forms) must outlive the reader.
    explicit WhenReader(std::span<const std::string> words);
    // parse_when(words[begin, end)).
    std::optional<WhenExpression> read(std::size_t begin, std::size_t end) const;
    // parse_weekday_list(words[begin, end)); constant time unless it matches.
    std::optional<std::string> weekday_list(std::size_t begin, std::size_t end) const;

  private:
    std::optional<Recurrence> recurrence_of(std::size_t begin, std::size_t end) const;

    std::span<const std::string> words_;
    std::vector<std::int8_t> weekday_;          // weekday index of each word, -1 if none
    std::vector<std::size_t> list_end_;         // end of the run of list words from each word
    std::vector<std::size_t> weekdays_before_;  // weekday names among the words before i
};

// ---- The sentence ----------------------------------------------------------

// Words of the lead-in phrase ("to", "about", "for", "that i need to", ...)
// at the start of `words`, counting only a phrase that leaves a word after
// it; the longest such phrase.
std::optional<std::size_t> lead_in_length(std::span<const std::string> words);

// The subject after the lead-in: the typed words joined by single blanks,
// trimmed, trailing ",", "-", ":", ";" removed. Nothing without a lead-in;
// possibly empty.
std::optional<std::string> subject_of(std::span<const std::string> words,
                                      std::span<const std::string_view> typed);

// ---- The proposal ----------------------------------------------------------

struct Assumption {
    std::string kind;  // TIME_OF_DAY, MERIDIEM, DAY, REPEAT, ROUNDING, ZONE
    std::string message;
};

struct ScheduleProposal {
    std::string title;
    std::string description;
    std::string rule;         // ONCE, DAILY, WEEKLY, MONTHLY, INTERVAL
    std::string rule_detail;  // date "YYYY-MM-DD", "", day codes, day of month, interval ms
    std::string local_time;   // "HH:MM"; empty for INTERVAL
    std::string tz;           // as the caller sent it
    std::int64_t first_fire_at = 0;
    std::string when_text;
    std::string recurrence_text;
    std::vector<Assumption> assumptions;
    bool ambiguous = false;
};

struct Refusal {
    std::string reason;  // NO_SUBJECT, NO_TIME, UNRESOLVABLE, TIME_ALREADY_PASSED
    std::string message;
    std::string subject;
};

struct NotAReminder {};

// JSON: {"outcome":"PROPOSED","proposal":{...}}, {"outcome":"REFUSED",
// "reason","message","subject"} or {"outcome":"NOT_A_REMINDER"}.
using ReminderProposal = std::variant<ScheduleProposal, Refusal, NotAReminder>;

void to_json(nlohmann::ordered_json& out, const Assumption& a);
void to_json(nlohmann::ordered_json& out, const ScheduleProposal& p);
void to_json(nlohmann::ordered_json& out, const ReminderProposal& p);

ReminderProposal refusal(std::string subject, std::string reason, std::string message);

// The proposal for a time expression and a subject (`title`) in zone `tz`
// (which the calendar must resolve) as seen at `now`: PROPOSED, or REFUSED
// with UNRESOLVABLE or TIME_ALREADY_PASSED.
ReminderProposal parse_schedule(const WhenExpression& when, std::string title,
                                std::string description, const schedule::calendar::Calendar& cal,
                                std::string_view tz, std::int64_t now);

// Command `intent_propose` (synchronous; arguments "text", "nowMs", "tz"):
// the sentence read at `now_ms` on the wall clock of zone `tz`. Fails only
// for the zone word LOCAL or a zone without a fixed offset; everything else
// is an outcome.
Result<ReminderProposal> intent_propose(std::string sentence, std::int64_t now_ms, std::string tz);

}  // namespace kyv::intent::parse
