// From a time expression to a proposal: the schedule fields, the first fire
// (always through the schedule calendar, with the operator's zone and "now"
// as `after`), the texts for the operator and the assumptions made on their
// behalf, in the order they were made.
//
// Three branches: an interval fires `now + interval` later; a delay ("in 20
// minutes") is rounded to the nearest minute and proposed as a one-time
// schedule; everything else is a clock (9:00 AM when none was given) on a
// day or a repetition. A one-time reminder tries every reading of an
// ambiguous hour and keeps the earliest; a repeating one takes the first
// reading (the morning one, or noon), so it never depends on when it was
// typed.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "intent/parse.hpp"
#include "util/checked.hpp"

namespace kyv::intent::parse {
namespace {

namespace calendar = schedule::calendar;
using calendar::Calendar;

// The step a delay's instant is rounded to, in milliseconds: one minute, because a schedule's
// local time carries no seconds.
constexpr std::int64_t kRoundTo = 60'000;
// Must stay half of `kRoundTo`: added before the floor division, it turns rounding down into
// rounding to the nearest.
constexpr std::int64_t kHalfRound = 30'000;
constexpr ClockTime kDefaultTime{9, 0};

// The texts with `{}` are formatted through fmt::runtime, so the compiler does not check their
// placeholders against the arguments, and a placeholder without an argument throws at run time.
// Change a text and its call together. The title goes in as an argument, so braces the operator
// typed stay plain text.
constexpr std::string_view kUnresolvable =
    "I could not work out a moment for \"{}\", so I have not proposed anything.";
constexpr std::string_view kTimeAlreadyPassed =
    "{} on that day has already gone, so there is no such moment left to remind you at. Name "
    "another day and I will propose it.";
constexpr std::string_view kTimeOfDay = "You named a day but not a time, so I chose {}.";
// The placeholders take, in this order, all readings, the reason for the choice (one of the next
// two texts) and the chosen reading.
constexpr std::string_view kMeridiem = "The time you gave could mean {}. {} This one is {}.";
constexpr std::string_view kMeridiemOnce = "I took whichever comes first.";
constexpr std::string_view kMeridiemRepeating =
    "I took the daytime one, because a repeating reminder must not depend on the hour you "
    "happened to type it.";
// This text and the two repeat texts below are copied as they stand, without formatting, so a
// placeholder in them would reach the operator literally.
constexpr std::string_view kNoDay =
    "You did not say which day, so this is the next time the clock reads that.";
constexpr std::string_view kRepeatWeekday =
    "You named a day but did not say it repeats, so this fires once. Say \"every\" to make it "
    "weekly.";
constexpr std::string_view kRepeatDate =
    "You named a date but did not say it repeats, so this fires once. Say \"of every month\" to "
    "make it monthly.";
constexpr std::string_view kRounding = "\"{}\" from now, rounded to the nearest minute.";
constexpr std::string_view kZone = "Times are in {}, the offset this machine is on right now.";

// Indexed by the calendar's weekday number. `weekday_name` also pairs these entries with the
// calendar's codes by position, so the order must match, Sunday first.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by month minus one, since civil months count from 1.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The wall-clock reading of an instant in a zone.
struct LocalDateTime {
    // Kept beside the date so that "tomorrow" is a plain +1, also across the end of a month or
    // year.
    std::int64_t day = 0;  // local day number
    calendar::CivilDate date;
    int hour = 0;
    int minute = 0;
};

// Nothing when the zone has no offset there or the reading leaves 64 bits.
std::optional<LocalDateTime> local_date_time(const Calendar& cal, std::string_view zone,
                                             std::int64_t instant) {
    const auto offset = cal.zone_offset(zone, instant);
    if (!offset) return std::nullopt;
    // The offset is in minutes and is widened to 64 bits before the multiplication. Instant 0 at
    // offset 90 gives 5,400,000 ms, which splits below into hour 1 and minute 90 % 60 = 30. The
    // checked addition covers a "now" near the limits of 64 bits.
    const auto local =
        util::checked_add(instant, static_cast<std::int64_t>(*offset) * calendar::kMsPerMinute);
    if (!local) return std::nullopt;
    const std::int64_t day = calendar::day_of(*local);
    const std::int64_t ms = calendar::ms_of_day(*local);
    return LocalDateTime{day, calendar::civil_from_days(day), static_cast<int>(ms / 3'600'000),
                         static_cast<int>(ms / calendar::kMsPerMinute % 60)};
}

// "YYYY-MM-DD", the form of a one-time schedule's date.
std::string date_text(const calendar::CivilDate& date) {
    // Padding makes the year 45 read "0045"; a negative year keeps its sign, which is what
    // `date_splits` guards against.
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// A date text splits back into year, month and day unless its year is
// negative: the sign is one more "-".
bool date_splits(const calendar::CivilDate& date) {
    return date.year >= 0;
}

// The one 24-hour form used both for asking the calendar and for the stored local time, so the two
// cannot differ.
std::string local_time_text(const ClockTime& t) {
    return fmt::format("{:02}:{:02}", t.hour, t.minute);
}

std::string twelve_hour(const ClockTime& t) {
    // Hours 0 and 12 both show as 12 on the dial: 0:05 becomes "12:05 AM", 12:05 becomes "12:05
    // PM" and 18:00 becomes "6:00 PM".
    const int dial = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return fmt::format("{}:{:02} {}", dial, t.minute, t.hour < 12 ? "AM" : "PM");
}

// Joins the readings in order of preference, for example "6:00 AM or 6:00 PM".
std::string candidates_text(const std::vector<ClockTime>& candidates) {
    std::string out;
    for (const ClockTime& c : candidates) {
        if (!out.empty()) out += " or ";
        out += twelve_hour(c);
    }
    return out;
}

std::string describe_duration(std::int64_t ms) {
    // Must run from the largest unit to the smallest, because the first unit that divides the
    // duration exactly wins. 14 days read "2 weeks", while 90 minutes are no whole number of hours
    // and read "90 minutes".
    static constexpr std::pair<std::int64_t, std::string_view> kUnits[] = {
        {604'800'000, "week"}, {86'400'000, "day"}, {3'600'000, "hour"}, {60'000, "minute"}};
    for (const auto& [unit, name] : kUnits) {
        if (unit > ms || ms % unit != 0) continue;
        const std::int64_t count = ms / unit;
        if (count == 1) return fmt::format("1 {}", name);
        return fmt::format("{} {}s", count, name);
    }
    // Reached when the duration is not a whole number of minutes, or is below one minute.
    return fmt::format("{} ms", ms);
}

// Gives text for every instant, falling back to plainer forms where the zone or the year does not
// allow the full one. The full form is "Today, Monday 5 May 2025, at 6:00 PM (zone)"; without a
// prefix the comma after the year goes too.
std::string describe_when(const Calendar& cal, std::string_view tz, std::int64_t t,
                          std::int64_t now) {
    const auto local = local_date_time(cal, tz, t);
    if (!local) return fmt::format("{} in UTC milliseconds — this zone could not be read", t);
    if (!date_splits(local->date)) {
        return fmt::format("{} {:02}:{:02} ({})", date_text(local->date), local->hour,
                           local->minute, tz);
    }
    std::string_view prefix;
    std::string_view comma;
    // "Today" and "Tomorrow" compare local day numbers, not elapsed hours: at 23:50 a moment 20
    // minutes ahead is already "Tomorrow". If "now" cannot be read in the zone, the prefix is left
    // out and the date still stands.
    if (const auto today = local_date_time(cal, tz, now); today && date_splits(today->date)) {
        if (local->day == today->day)
            prefix = "Today, ";
        else if (local->day == today->day + 1)
            prefix = "Tomorrow, ";
        if (!prefix.empty()) comma = ",";
    }
    return fmt::format("{}{} {} {} {}{} at {} ({})", prefix,
                       kWeekdayNames[static_cast<std::size_t>(calendar::weekday_of(local->day))],
                       local->date.day,
                       kMonthNames[static_cast<std::size_t>(local->date.month - 1)],
                       local->date.year, comma, twelve_hour({local->hour, local->minute}), tz);
}

std::string_view weekday_name(std::string_view code) {
    for (int w = 0; w < 7; ++w) {
        if (calendar::weekday_code(w) == code) return kWeekdayNames[static_cast<std::size_t>(w)];
    }
    // An unknown code is shown as it is. The result then views the argument, so it must not
    // outlive the codes it came from.
    return code;
}

std::string ordinal_text(int day) {
    std::string_view suffix = "th";
    // 11, 12 and 13 take "th" although they end in 1, 2 and 3; 21, 22, 23 and 31 follow their last
    // digit.
    if (day < 11 || day > 13) {
        if (day % 10 == 1)
            suffix = "st";
        else if (day % 10 == 2)
            suffix = "nd";
        else if (day % 10 == 3)
            suffix = "rd";
    }
    return fmt::format("{}{}", day, suffix);
}

// "every Monday, Tuesday and Friday at 8:00 AM" for the codes "MON,TUE,FRI".
std::string weekly_text(std::string_view codes, const std::string& at) {
    std::vector<std::string_view> names;
    while (true) {
        // For the last code no comma is found, and substr with npos as its length takes the rest,
        // so a single code needs no special case. Repeated codes are named as often as they occur.
        const std::size_t comma = codes.find(',');
        names.push_back(weekday_name(codes.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        codes.remove_prefix(comma + 1);
    }
    std::string out = "every ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with "and", the ones between with a comma; the first gets
        // neither, which keeps "every Monday" intact.
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out + " at " + at;
}

Assumption assumption(std::string_view kind, std::string message) {
    return {std::string(kind), std::move(message)};
}

// The schedule fields of a repeating recurrence.
std::pair<std::string, std::string> rule_of(const Recurrence& recurrence) {
    if (const auto* weekly = std::get_if<recurrence::Weekly>(&recurrence))
        return {"WEEKLY", weekly->days};
    if (const auto* monthly = std::get_if<recurrence::Monthly>(&recurrence))
        return {"MONTHLY", std::to_string(monthly->day)};
    // Whatever is neither weekly nor monthly ends here as daily, so callers must deal with `Once`
    // and `Interval` beforehand, as `parse_schedule` does. `recurrence_text` relies on the same.
    return {"DAILY", ""};
}

// How a repeating recurrence repeats, at its clock time.
std::string recurrence_text(const Recurrence& recurrence, const ClockTime& at) {
    if (const auto* weekly = std::get_if<recurrence::Weekly>(&recurrence))
        return weekly_text(weekly->days, twelve_hour(at));
    if (const auto* monthly = std::get_if<recurrence::Monthly>(&recurrence))
        return fmt::format("on the {} of every month at {}", ordinal_text(monthly->day),
                           twelve_hour(at));
    return "every day at " + twelve_hour(at);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Assumption& a) {
    // An ordered_json object keeps insertion order, so the order of these assignments is the key
    // order in the output.
    out = nlohmann::ordered_json::object();
    out["kind"] = a.kind;
    out["message"] = a.message;
}

void to_json(nlohmann::ordered_json& out, const ScheduleProposal& p) {
    out = nlohmann::ordered_json::object();
    out["title"] = p.title;
    out["description"] = p.description;
    out["rule"] = p.rule;
    out["ruleDetail"] = p.rule_detail;
    out["localTime"] = p.local_time;
    out["tz"] = p.tz;
    out["firstFireAt"] = p.first_fire_at;
    out["whenText"] = p.when_text;
    out["recurrenceText"] = p.recurrence_text;
    // The library converts the vector element by element through the `to_json` for `Assumption`
    // above.
    out["assumptions"] = p.assumptions;
    out["ambiguous"] = p.ambiguous;
}

void to_json(nlohmann::ordered_json& out, const ReminderProposal& p) {
    out = nlohmann::ordered_json::object();
    if (const auto* proposal = std::get_if<ScheduleProposal>(&p)) {
        out["outcome"] = "PROPOSED";
        // The static type here is `ScheduleProposal`, so its own overload is an exact match and is
        // preferred to this one, which would need a conversion to the variant.
        out["proposal"] = *proposal;
    } else if (const auto* refused = std::get_if<Refusal>(&p)) {
        out["outcome"] = "REFUSED";
        out["reason"] = refused->reason;
        out["message"] = refused->message;
        out["subject"] = refused->subject;
    } else {
        out["outcome"] = "NOT_A_REMINDER";
    }
}

// The parameter order (subject, reason, message) differs from the field order of `Refusal`. All
// three are strings, so swapped arguments would still compile.
ReminderProposal refusal(std::string subject, std::string reason, std::string message) {
    return Refusal{std::move(reason), std::move(message), std::move(subject)};
}

ReminderProposal parse_schedule(const WhenExpression& when, std::string title,
                                std::string description, const Calendar& cal, std::string_view tz,
                                std::int64_t now) {
    // Binds zone and "now", so every branch asks the calendar under the same conditions. The
    // calendar receives views, and temporary strings passed by callers live until the call
    // returns.
    const auto next_fire = [&](std::string_view rule, std::string_view detail,
                               std::string_view local_time) {
        return cal.next_fire({rule, detail, local_time}, tz, now);
    };
    const auto unresolvable = [&] {
        // The message must be built before the title is moved into the refusal; in the other order
        // it could quote an emptied string.
        std::string message = fmt::format(fmt::runtime(kUnresolvable), title);
        return refusal(std::move(title), "UNRESOLVABLE", std::move(message));
    };
    // The title is copied, not moved, because a refusal further down may still need it as its
    // subject.
    ScheduleProposal p{
        .title = title, .description = std::move(description), .tz = std::string(tz)};
    // Built once up front, yet added as the last assumption in each of the three branches.
    const Assumption zone = assumption("ZONE", fmt::format(fmt::runtime(kZone), tz));

    // Has to come before the clock branch: an interval is not `Once`, so there `rule_of` would
    // turn it into a daily schedule.
    if (const auto* interval = std::get_if<recurrence::Interval>(&when.recurrence)) {
        p.rule = "INTERVAL";
        p.rule_detail = std::to_string(interval->ms);
        // `local_time` is still empty here, as it stays for an interval.
        const auto t = next_fire(p.rule, p.rule_detail, p.local_time);
        if (!t) return unresolvable();
        p.first_fire_at = *t;
        p.when_text = describe_when(cal, tz, *t, now);
        p.recurrence_text = "every " + describe_duration(interval->ms);
        p.assumptions = {zone};
        return p;
    }

    // Must also be handled before the clock branch, where a delay, having no clock, would be given
    // the 9:00 default.
    if (const auto* delay = std::get_if<day::In>(&when.day)) {
        // The nearest whole minute, a half minute rounding up.
        const auto later = util::checked_add(now, delay->ms);
        // Each step passes "nothing" on, so one test at the end covers overflow and an unreadable
        // zone. With instant 150,000 the sum is 180,000, the floor division gives 3 and the result
        // is 180,000; 149,999 gives 120,000. The shortest delay the grammar yields is one minute
        // and rounding takes off less than half of one, so the result stays after "now".
        const auto halfway = later ? util::checked_add(*later, kHalfRound) : std::nullopt;
        const auto rounded = halfway
                                 ? util::checked_mul(util::floor_div(*halfway, kRoundTo), kRoundTo)
                                 : std::nullopt;
        const auto local = rounded ? local_date_time(cal, tz, *rounded) : std::nullopt;
        if (!local) return unresolvable();
        p.rule = "ONCE";
        p.rule_detail = date_text(local->date);
        p.local_time = local_time_text({local->hour, local->minute});
        // The fire is asked for with the very fields that will be stored instead of reusing
        // `rounded`, so the proposal promises what the calendar computes from them.
        const auto t = next_fire(p.rule, p.rule_detail, p.local_time);
        if (!t) return unresolvable();
        p.first_fire_at = *t;
        p.when_text = describe_when(cal, tz, *t, now);
        p.recurrence_text = "once";
        // Quotes the delay as asked, not the rounded distance.
        p.assumptions = {assumption("ROUNDING", fmt::format(fmt::runtime(kRounding),
                                                            describe_duration(delay->ms))),
                         zone};
        return p;
    }

    std::vector<ClockTime> candidates;
    if (when.clock) {
        candidates = when.clock->candidates;
    } else {
        // A single reading without the ambiguous flag: the default adds TIME_OF_DAY but not
        // MERIDIEM.
        candidates = {kDefaultTime};
        p.assumptions.push_back(assumption(
            "TIME_OF_DAY", fmt::format(fmt::runtime(kTimeOfDay), twelve_hour(kDefaultTime))));
    }
    const bool once = std::holds_alternative<recurrence::Once>(when.recurrence);
    // Needs at least one candidate; `clock_of` returns one or two, and the default supplies one.
    // For a repeating reminder this first reading is final, for a one-time one the loop below may
    // replace it.
    ClockTime chosen = candidates.front();
    std::int64_t t = 0;

    if (once) {
        // Each reading's next moment on the named day; the earliest wins, the
        // earlier reading on a tie.
        const auto instant_of = [&](const ClockTime& c) -> std::optional<std::int64_t> {
            const std::string at = local_time_text(c);
            // A named weekday, a day of the month or no day at all borrows the matching repeating
            // rule to find its next moment, which is then stored as a single date. Today and
            // tomorrow are fixed dates and use the one-time rule instead.
            if (const auto* weekday = std::get_if<day::Weekday>(&when.day))
                return next_fire("WEEKLY", weekday->code, at);
            if (const auto* month_day = std::get_if<day::MonthDay>(&when.day))
                return next_fire("MONTHLY", std::to_string(month_day->day), at);
            if (std::holds_alternative<day::None>(when.day)) return next_fire("DAILY", "", at);
            const auto today = local_date_time(cal, tz, now);
            if (!today) return std::nullopt;
            const bool tomorrow = std::holds_alternative<day::Tomorrow>(when.day);
            // Tomorrow is the next local day number turned back into a date, so month and year
            // ends need no care.
            const auto date = tomorrow ? calendar::civil_from_days(today->day + 1) : today->date;
            return next_fire("ONCE", date_text(date), at);
        };
        std::optional<std::int64_t> earliest;
        for (const ClockTime& c : candidates) {
            const auto at = instant_of(c);
            // Typed at 14:00, "at 6" without a day has the readings 6:00, next due tomorrow, and
            // 18:00, due today, so 18:00 is chosen. A reading without a moment is skipped and does
            // not rule out the other.
            if (at && (!earliest || *at < *earliest)) {
                earliest = at;
                chosen = c;
            }
        }
        if (!earliest) {
            // The message names every reading that was tried, for example "6:00 AM or 6:00 PM",
            // since none of them gave a moment.
            return refusal(
                std::move(title), "TIME_ALREADY_PASSED",
                fmt::format(fmt::runtime(kTimeAlreadyPassed), candidates_text(candidates)));
        }
        t = *earliest;
        // The fields of the stored schedule: the chosen moment's local date.
        // A date the schedule form cannot carry (a year before 0) would make
        // a schedule that never fires: no proposal then.
        const auto local = local_date_time(cal, tz, t);
        if (!local || !date_splits(local->date)) return unresolvable();
        p.rule = "ONCE";
        p.rule_detail = date_text(local->date);
    } else {
        std::tie(p.rule, p.rule_detail) = rule_of(when.recurrence);
        // Only the chosen reading is asked for, so the time of typing decides the first date but
        // not the hour.
        const auto fire = next_fire(p.rule, p.rule_detail, local_time_text(chosen));
        if (!fire) return unresolvable();
        t = *fire;
    }
    p.local_time = local_time_text(chosen);

    // Comes after the choice because the message names the chosen reading, and after TIME_OF_DAY
    // to keep the order in which the assumptions were made.
    if (when.clock && when.clock->ambiguous) {
        p.assumptions.push_back(assumption(
            "MERIDIEM",
            fmt::format(fmt::runtime(kMeridiem), candidates_text(candidates),
                        once ? kMeridiemOnce : kMeridiemRepeating, twelve_hour(chosen))));
    }
    // Today and tomorrow add nothing here: the operator named one definite day, so there is
    // neither a guessed day nor a possible repetition to explain.
    if (once) {
        if (std::holds_alternative<day::None>(when.day))
            p.assumptions.push_back(assumption("DAY", std::string(kNoDay)));
        else if (std::holds_alternative<day::Weekday>(when.day))
            p.assumptions.push_back(assumption("REPEAT", std::string(kRepeatWeekday)));
        else if (std::holds_alternative<day::MonthDay>(when.day))
            p.assumptions.push_back(assumption("REPEAT", std::string(kRepeatDate)));
    }
    p.assumptions.push_back(zone);

    p.first_fire_at = t;
    p.when_text = describe_when(cal, tz, t, now);
    p.recurrence_text = once ? "once" : recurrence_text(when.recurrence, chosen);
    // True exactly when a MERIDIEM assumption was added above.
    p.ambiguous = when.clock && when.clock->ambiguous;
    return p;
}

}  // namespace kyv::intent::parse
