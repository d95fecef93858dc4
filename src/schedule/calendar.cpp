// The schedule calendar: civil-day arithmetic (days-from-civil and
// civil-from-days over eras of 146097 days, epoch shifted to 0000-03-01),
// the readers of schedule texts, the fixed-offset zones and next_fire.
// Every sum and product on instants, offsets and day numbers is checked.
#include "schedule/calendar.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "text/decimal.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"

namespace kyv::schedule::calendar {
namespace {

using util::checked_add;
using util::checked_mul;
using util::checked_sub;
using util::floor_div;
using util::floor_mod;

// Days in 400 Gregorian years: 400 x 365 + 97 leap days. The calendar repeats after that many
// days, which is what allows the era arithmetic.
constexpr std::int64_t kDaysPerEra = 146097;
constexpr std::int64_t kEpochShift = 719468;  // 0000-03-01 to 1970-01-01
constexpr std::int64_t kScanDays = 800;
constexpr std::int64_t kBisectReach = 172'800'000;  // two days either side
// In milliseconds, and inclusive: an INTERVAL detail of 1000 is accepted, 999 gives no fire time.
constexpr std::int64_t kMinimumInterval = 1000;
// The instants at which `zone_is_known` tries a zone: the epoch and a point about 57 years after
// it.
constexpr std::int64_t kKnownAt[] = {0, 1'800'000'000'000};
// The index is the weekday number that `weekday_of` returns, with Sunday as 0, and also the bit
// number in the weekly mask. Reordering the entries would break both.
constexpr std::array<std::string_view, 7> kWeekdayCodes = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

// Turns a local wall time into UTC. Offsets are minutes ahead of UTC, hence the subtraction: local
// 36,000,000 (10:00) at offset 120 gives 28,800,000 (08:00). Overflow gives nothing.
std::optional<std::int64_t> shift_by_offset(std::int64_t instant, Offset offset) {
    return checked_sub(instant, static_cast<std::int64_t>(offset) * kMsPerMinute);
}

// Which local days a repeating rule fires on.
class DaySelector {
  public:
    static DaySelector daily() { return DaySelector(Kind::Daily); }

    // Bit w set when some piece of the detail names weekday w.
    static DaySelector weekly(std::string_view detail) {
        DaySelector s(Kind::Weekly);
        while (true) {
            const std::size_t comma = detail.find(',');
            const std::string piece = text::to_ascii_upper(text::trim(detail.substr(0, comma)));
            // Only the first three letters have to match, so "Monday, wed" sets bits 1 and 3, a
            // mask of 10. A piece that matches no code adds nothing and does not spoil the others.
            for (int w = 0; w < 7; ++w) {
                if (piece.starts_with(kWeekdayCodes[static_cast<std::size_t>(w)]))
                    s.weekdays_ |= 1U << w;
            }
            // Must come before the next line: `npos + 1` wraps to 0, which would remove nothing
            // and repeat the last piece forever.
            if (comma == std::string_view::npos) break;
            detail.remove_prefix(comma + 1);
        }
        return s;
    }

    // A detail that is not a number selects no day at all. A number is stored as it is, whatever
    // its size, and brought into the month's range by `selects`.
    static DaySelector monthly(std::string_view detail) {
        DaySelector s(Kind::Monthly);
        const auto day = text::parse_decimal<std::int64_t>(text::trim(detail));
        if (day)
            s.month_day_ = *day;
        else
            s.kind_ = Kind::Nothing;
        return s;
    }

    static DaySelector nothing() { return DaySelector(Kind::Nothing); }

    // Lets `next_fire` give up at once on a rule that can match no day, instead of walking through
    // the whole scan.
    bool selects_any() const {
        return kind_ != Kind::Nothing && !(kind_ == Kind::Weekly && weekdays_ == 0);
    }

    bool selects(std::int64_t day) const {
        switch (kind_) {
            case Kind::Daily:
                return true;
            case Kind::Weekly:
                return ((weekdays_ >> weekday_of(day)) & 1U) != 0;
            case Kind::Monthly: {
                const CivilDate date = civil_from_days(day);
                // A day past the end of the month means its last day, so 31 fires on April 30 and
                // on February 28 or 29, and no month is left out.
                std::int64_t target =
                    std::min<std::int64_t>(month_day_, days_in_month(date.year, date.month));
                // Raises zero and negative days to the first of the month.
                if (target < 2) target = 1;
                return date.day == target;
            }
            case Kind::Nothing:
                break;
        }
        return false;
    }

  private:
    enum class Kind { Daily, Weekly, Monthly, Nothing };
    explicit DaySelector(Kind kind) : kind_(kind) {}

    Kind kind_;
    unsigned weekdays_ = 0;
    std::int64_t month_day_ = 0;
};

// Expects the rule trimmed and in upper case, as `next_fire` passes it. INTERVAL and ONCE are
// dealt with before this is called; an unknown rule selects nothing.
DaySelector selector_for(std::string_view rule, std::string_view detail) {
    if (rule == "DAILY") return DaySelector::daily();
    if (rule == "WEEKLY") return DaySelector::weekly(detail);
    if (rule == "MONTHLY") return DaySelector::monthly(detail);
    return DaySelector::nothing();
}

}  // namespace

std::optional<std::int64_t> days_from_civil(const CivilDate& date) {
    const int m = date.month;
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    const auto y = checked_sub<std::int64_t>(date.year, m <= 2 ? 1 : 0);
    if (!y) return std::nullopt;
    const std::int64_t era = floor_div<std::int64_t>(*y, 400);
    const std::int64_t yoe = floor_mod<std::int64_t>(*y, 400);                        // 0..399
    // (153 x mp + 2) / 5 is the number of days before month mp, with March as 0: 0 for March, 31
    // for April, 61 for May.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;  // 0..367
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // era x 146097 + doe - 719468, where the last two sum to a negative
    // number: for a positive era five eras are moved into that sum first, so
    // no intermediate leaves the range when the result does not.
    const std::int64_t eras_moved = era > 0 ? 5 : 0;
    const auto era_days = checked_mul(era - eras_moved, kDaysPerEra);
    if (!era_days) return std::nullopt;
    // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080. Five eras moved leave -1
    // x 146097, and 135080 - 719468 + 730485 is 146097, so the sum is day 0.
    return checked_add(*era_days, doe - kEpochShift + eras_moved * kDaysPerEra);
}

CivilDate civil_from_days(std::int64_t day) {
    // z = day + kEpochShift, split into era and day of era without forming z,
    // which could leave the 64-bit range.
    const std::int64_t rest = floor_mod(day, kDaysPerEra) + kEpochShift;
    // `rest` can span several eras once the shift is added, so its whole eras are carried over.
    // For day 0 it is 719468: four eras, with doe 135080.
    const std::int64_t era = floor_div(day, kDaysPerEra) + rest / kDaysPerEra;
    const std::int64_t doe = rest % kDaysPerEra;                                     // 0..146096
    // Takes the leap days out before dividing by 365, so the last day of a leap year does not
    // spill into the next year. Day 0 gives 134991 / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0..11
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March-based year: January and February go back to the following civil year. Day 0
    // ends as 369 + 1600 + 1 = 1970, month 1, day 1.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// `month` must be 1 to 12, since it indexes the table. February is settled before the table is
// read: 2000 is a leap year, 1900 is not.
int days_in_month(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return leap ? 29 : 28;
    }
    return kDays[month - 1];
}

// Day 0 was a Thursday, number 4. Day -1 gives 6, then 10 mod 7 = 3, a Wednesday.
int weekday_of(std::int64_t day) {
    // (day + 4) mod 7 without forming day + 4.
    return static_cast<int>(floor_mod<std::int64_t>(floor_mod<std::int64_t>(day, 7) + 4, 7));
}

// `weekday` must be 0 to 6, as `weekday_of` returns it; the index is not checked.
std::string_view weekday_code(int weekday) {
    return kWeekdayCodes[static_cast<std::size_t>(weekday)];
}

// Rounds down, not toward zero, so instants before the epoch fall on the right day: -1 ms is day
// -1, and `ms_of_day` gives 86,399,999 for it.
std::int64_t day_of(std::int64_t instant) {
    return floor_div(instant, kMsPerDay);
}

std::int64_t ms_of_day(std::int64_t instant) {
    return floor_mod(instant, kMsPerDay);
}

// Puts back together what `day_of` and `ms_of_day` take apart. Day -1 with 86,399,999 ms goes
// through the negative branch as 0 + (86,399,999 - 86,400,000) = -1.
std::optional<std::int64_t> instant_of(std::int64_t day, std::int64_t ms) {
    // For a negative day, day x K may fall below the range while the sum
    // does not: count from the next day back instead.
    if (day < 0) {
        const auto base = checked_mul(day + 1, kMsPerDay);
        if (!base) return std::nullopt;
        return checked_add(*base, ms - kMsPerDay);
    }
    const auto base = checked_mul(day, kMsPerDay);
    if (!base) return std::nullopt;
    return checked_add(*base, ms);
}

// Gives milliseconds since midnight: "9:05" becomes 32,400,000 + 300,000 = 32,700,000. Spaces
// around either number are allowed; 24:00 is refused.
std::optional<std::int64_t> parse_local_time(std::string_view text) {
    const std::string_view t = text::trim(text);
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hours = text::parse_decimal<std::int64_t>(text::trim(t.substr(0, colon)));
    const auto minutes = text::parse_decimal<std::int64_t>(text::trim(t.substr(colon + 1)));
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59)
        return std::nullopt;
    return *hours * 3'600'000 + *minutes * kMsPerMinute;
}

std::optional<CivilDate> parse_date(std::string_view text) {
    std::string_view rest = text::trim(text);
    std::array<std::string_view, 3> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dash = rest.find('-');
        const bool last = i + 1 == parts.size();
        // One test catches both mistakes: a dash missing before the last part ("2024-05") and a
        // dash left over in it ("2024-05-01-02").
        if (last != (dash == std::string_view::npos)) return std::nullopt;  // not three parts
        parts[i] = rest.substr(0, dash);
        if (!last) rest.remove_prefix(dash + 1);
    }
    const auto year = text::parse_decimal<std::int64_t>(parts[0]);
    const auto month = text::parse_decimal<std::int64_t>(parts[1]);
    const auto day = text::parse_decimal<std::int64_t>(parts[2]);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
        return std::nullopt;
    return CivilDate{*year, static_cast<int>(*month), static_cast<int>(*day)};
}

// The instant is ignored because these zones never change their offset.
std::optional<Offset> FixedOffsetResolver::zone_offset(std::string_view zone,
                                                       std::int64_t /*instant*/) const {
    const std::string_view z = text::trim(zone);
    if (z == "Z" || z == "z") return 0;
    if (z.size() == 3 && (text::ascii_iequals(z, "UTC") || text::ascii_iequals(z, "GMT"))) return 0;
    std::string_view rest = z.starts_with("UTC") || z.starts_with("GMT") ? z.substr(3) : z;
    if (rest.empty() || (rest.front() != '+' && rest.front() != '-')) return std::nullopt;
    const Offset sign = rest.front() == '+' ? 1 : -1;
    rest.remove_prefix(1);
    // Accepts hours alone, hours and minutes around a colon, or four characters: "+5", "+05:30"
    // and "+0530". Without minutes, the "0" below applies.
    std::string_view hours = rest;
    std::string_view minutes = "0";
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        hours = rest.substr(0, colon);
        minutes = rest.substr(colon + 1);
    } else if (rest.size() == 4) {
        hours = rest.substr(0, 2);
        minutes = rest.substr(2);
    }
    const auto h = text::parse_decimal<Offset>(hours);
    const auto m = text::parse_decimal<Offset>(minutes);
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0330" is -(3 x 60 + 30) = -210, not -150.
    return sign * (*h * 60 + *m);
}

std::optional<std::int64_t> local_to_utc(const ZoneResolver& resolver, std::string_view zone,
                                         std::int64_t local) {
    // The offset at the wall time read as UTC, then twice more at the
    // instant each guess lands on; an instant out of range does not resolve.
    std::array<std::optional<Offset>, 3> offsets;
    offsets[0] = resolver.zone_offset(zone, local);
    for (std::size_t i = 1; i < offsets.size() && offsets[i - 1]; ++i) {
        if (const auto at = shift_by_offset(local, *offsets[i - 1]))
            offsets[i] = resolver.zone_offset(zone, *at);
    }
    if (!offsets[0]) return std::nullopt;

    std::optional<std::int64_t> earliest;
    for (const auto& offset : offsets) {
        if (!offset) continue;
        const auto candidate = shift_by_offset(local, *offset);
        // A guess counts only if the zone really has that offset at the resulting instant. Where
        // clocks jump from -300 to -240 at 07:00 UTC, local 02:30 gives 07:30 and 06:30 UTC;
        // neither passes, so the time was skipped.
        if (!candidate || resolver.zone_offset(zone, *candidate) != offset) continue;
        if (!earliest || *candidate < *earliest) earliest = candidate;
    }
    if (earliest) return earliest;

    // A wall time skipped by a change of offset: the first instant of the
    // new offset, found by bisection within two days either side.
    const auto base = shift_by_offset(local, *offsets[0]);
    if (!base) return std::nullopt;
    const auto lo_start = checked_sub(*base, kBisectReach);
    const auto hi_start = checked_add(*base, kBisectReach);
    if (!lo_start || !hi_start) return std::nullopt;
    std::int64_t lo = *lo_start;
    std::int64_t hi = *hi_start;
    const auto before = resolver.zone_offset(zone, lo);
    const auto after = resolver.zone_offset(zone, hi);
    // With the same offset at both ends there is no change to search for, so the time stays
    // unresolved.
    if (!before || !after || *before == *after) return std::nullopt;
    // `lo` always has the old offset and `hi` does not, so when they are 1 ms apart `hi` is the
    // first instant after the change. In the example above that is 07:00 UTC.
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (resolver.zone_offset(zone, mid) == before)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

Result<void> reject_local_zone(std::string_view zone) {
    if (text::ascii_iequals(text::trim(zone), "LOCAL")) return fail(std::string(kLocalZoneRefusal));
    return {};
}

// Returns a view of either the caller's text or `local_zone_`, so it must not be used after either
// is gone.
std::string_view Calendar::effective_zone(std::string_view zone) const {
    return zone == "LOCAL" ? std::string_view(local_zone_) : zone;
}

// The result is strictly later than `after`, so passing a fire time back in moves on to the next
// one. Unreadable input, an unknown zone and overflow all give nothing.
std::optional<std::int64_t> Calendar::next_fire(const RuleSpec& spec, std::string_view zone_text,
                                                std::int64_t after) const {
    const std::string_view zone = effective_zone(zone_text);
    const std::string rule = text::to_ascii_upper(text::trim(spec.rule));

    // Handled before the time and zone are read, since an interval needs neither; the next fire is
    // simply `after` plus the interval.
    if (rule == "INTERVAL") {
        const auto every = text::parse_decimal<std::int64_t>(text::trim(spec.rule_detail));
        if (!every || *every < kMinimumInterval) return std::nullopt;
        return checked_add(after, *every);
    }

    const auto time_of_day = parse_local_time(spec.local_time);
    if (!time_of_day) return std::nullopt;
    const auto offset = resolver_.zone_offset(zone, after);
    if (!offset) return std::nullopt;

    if (rule == "ONCE") {
        const auto date = parse_date(spec.rule_detail);
        if (!date) return std::nullopt;
        const auto day = days_from_civil(*date);
        if (!day) return std::nullopt;
        const auto local = instant_of(*day, *time_of_day);
        if (!local) return std::nullopt;
        const auto fire = local_to_utc(resolver_, zone, *local);
        // A one-time rule whose moment is `after` or earlier has no next fire.
        if (fire && *fire > after) return fire;
        return std::nullopt;
    }

    const DaySelector selector = selector_for(rule, spec.rule_detail);
    if (!selector.selects_any()) return std::nullopt;  // the scan would find nothing
    const auto local_after = checked_add(after, static_cast<std::int64_t>(*offset) * kMsPerMinute);
    if (!local_after) return std::nullopt;
    // Starts a day early, so that the day boundary cannot hide a fire. Times that are not after
    // `after` are dropped below, so the extra day does no harm.
    const std::int64_t first_day = day_of(*local_after) - 1;
    for (std::int64_t day = first_day; day < first_day + kScanDays; ++day) {
        if (!selector.selects(day)) continue;
        const auto local = instant_of(day, *time_of_day);
        // A day that cannot be turned into an instant is passed over; a later one may still work.
        if (!local) continue;
        const auto fire = local_to_utc(resolver_, zone, *local);
        if (fire && *fire > after) return fire;
    }
    return std::nullopt;
}

// Only asks whether an offset exists at both instants; the two offsets may differ.
bool Calendar::zone_is_known(std::string_view zone_text) const {
    const std::string_view zone = effective_zone(zone_text);
    for (const std::int64_t at : kKnownAt) {
        if (!resolver_.zone_offset(zone, at)) return false;
    }
    return true;
}

}  // namespace kyv::schedule::calendar
