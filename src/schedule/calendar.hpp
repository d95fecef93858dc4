// The schedule calendar: when does a schedule fire next, and can its zone be
// read. One implementation serves every caller that turns schedule fields
// into instants (the schedule store and commands, the scheduler, the workflow
// runner's reminder step, the reminder-intent parser), so a proposal and the
// stored schedule made from it always agree on the fire time.
//
// Instants are signed 64-bit milliseconds since 1970-01-01T00:00Z. A local
// instant is the same count read on a zone's wall clock: local day number x
// 86400000 + milliseconds of the day. Day numbers count days from 1970-01-01
// (day 0, a Thursday) in the proleptic Gregorian calendar; the day of an
// instant is its floor division by 86400000, so instants before 1970 fall on
// negative days.
//
// Zones are fixed offsets written in the schedule itself ("UTC", "Z",
// "UTC+05:30", "+0530", "GMT-8", ...); there is no zone database. The exact
// text "LOCAL" stands for the zone the calendar was built with; the schedule
// commands refuse it with `reject_local_zone` before anything is stored.
//
// Never an error, never undefined behaviour: every malformed rule, detail,
// time, date or zone, and every sum or product that would leave the 64-bit
// range, gives "no occurrence" (std::nullopt) or false.
//
// Threads: a Calendar is immutable after construction; one instance may be
// shared between threads without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::schedule::calendar {

inline constexpr std::int64_t kMsPerMinute = 60'000;
inline constexpr std::int64_t kMsPerDay = 86'400'000;

// ---- Civil days --------------------------------------------------------

// A proleptic Gregorian date; year may be any value, month 1..12, day 1..31.
struct CivilDate {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    bool operator==(const CivilDate&) const = default;
};

// The day number of year-month-1 plus (day - 1) days, so a day beyond the
// month's end counts on into the next month (2026-02-30 is 2026-03-02).
// Nothing when the day number does not fit 64 bits. month must be 1..12.
std::optional<std::int64_t> days_from_civil(const CivilDate& date);

// The date of a day number; total over every 64-bit day number.
CivilDate civil_from_days(std::int64_t day);

// Days of `month` (1..12) in `year`: 28 to 31.
int days_in_month(std::int64_t year, int month);

// 0 (Sunday) .. 6 (Saturday).
int weekday_of(std::int64_t day);

// "SUN", "MON", ... "SAT" by weekday index 0..6.
std::string_view weekday_code(int weekday);

// The day of an instant (floor division) and the milliseconds into it (never
// negative).
std::int64_t day_of(std::int64_t instant);
std::int64_t ms_of_day(std::int64_t instant);

// day x 86400000 + ms (0 <= ms < 86400000), or nothing when that does not fit
// 64 bits.
std::optional<std::int64_t> instant_of(std::int64_t day, std::int64_t ms);

// ---- Texts of schedule fields --------------------------------------------

// "HH:MM": the text trimmed, split at its first ":", each side trimmed and a
// decimal integer, hours 0..23 and minutes 0..59 ("9:5" is 09:05). The
// milliseconds of the day, or nothing ("24:00", "12:60", "12", "12:30:00").
std::optional<std::int64_t> parse_local_time(std::string_view text);

// "Y-M-D": the text trimmed (its parts are not), split at every "-" into
// exactly three decimal integers, month 1..12 and day 1..31; the year may be
// any 64-bit value but cannot be written negative (its "-" splits).
std::optional<CivilDate> parse_date(std::string_view text);

// ---- Zones ---------------------------------------------------------------

// Minutes east of UTC (UTC+05:30 is +330, UTC-08:00 is -480).
using Offset = std::int32_t;

// Reads a zone text as an offset at an instant.
class ZoneResolver {
  public:
    virtual ~ZoneResolver() = default;
    virtual std::optional<Offset> zone_offset(std::string_view zone,
                                              std::int64_t instant) const = 0;
};

// The resolver of the system: fixed offsets, whatever the instant. The zone,
// trimmed, is "Z"/"z", or "UTC"/"GMT" in any letter case (offset 0), or an
// optional prefix "UTC"/"GMT" in these capitals followed by "+" or "-" and
// hours with optional ":minutes" ("+5", "-08", "UTC+05:30") or exactly four
// digits hhmm ("+0530"); hours 0..23, minutes 0..59. "utc+1", "UTC+24",
// "EST" and "" do not resolve.
class FixedOffsetResolver final : public ZoneResolver {
  public:
    std::optional<Offset> zone_offset(std::string_view zone, std::int64_t instant) const override;
};

// The earliest UTC instant whose reading on `zone`'s wall clock is `local`;
// for a wall time that a change of offset skipped, the first instant of the
// new offset. Nothing when the zone does not resolve there, or the instant
// does not fit 64 bits. With fixed offsets this is local - offset x 60000.
std::optional<std::int64_t> local_to_utc(const ZoneResolver& resolver, std::string_view zone,
                                         std::int64_t local);

// The three texts of a schedule that the calendar reads, borrowed from a
// stored schedule or a proposal.
struct RuleSpec {
    std::string_view rule;         // ONCE, DAILY, WEEKLY, MONTHLY, INTERVAL (trimmed, any case)
    std::string_view rule_detail;  // date, weekdays, day of month or interval ms
    std::string_view local_time;   // "HH:MM"; not read for INTERVAL
};

// Refuses the zone word LOCAL (trimmed, any letter case) with the text that
// tells the operator to send an explicit offset; every other text passes,
// including texts that do not resolve.
Result<void> reject_local_zone(std::string_view zone);

// The text `reject_local_zone` refuses with.
inline constexpr std::string_view kLocalZoneRefusal =
    "`LOCAL` cannot be resolved by this build: it has no timezone database, so it would "
    "silently mean UTC and the reminder would fire at the wrong hour. Send an explicit offset "
    "instead, for example `UTC-05:00`, `UTC+01:00`, or `UTC` itself.";

class Calendar {
  public:
    // `local_zone` is what a zone of exactly "LOCAL" stands for: "UTC" for the
    // schedule commands, the scheduler and the workflow runner; the
    // operator's zone for the reminder-intent parser.
    explicit Calendar(std::string local_zone) : local_zone_(std::move(local_zone)) {}

    // The first occurrence strictly later than `after`, in UTC milliseconds,
    // or nothing. A zone of exactly "LOCAL" (not trimmed) means local_zone().
    //   INTERVAL: rule_detail, trimmed, is a decimal N >= 1000: after + N.
    //             The local time and the zone are not read.
    //   ONCE:     rule_detail is a date (parse_date) at local_time: that
    //             instant when it is later than `after`.
    //   DAILY, WEEKLY, MONTHLY: the local days from the day before after's
    //             local day, 800 in all, each selected day at local_time:
    //             DAILY every day; WEEKLY the days whose code (SUN..SAT)
    //             begins one of rule_detail's ","-separated pieces, each
    //             trimmed and upper-cased ("mon", " Monday" select Monday;
    //             "MO" nothing); MONTHLY the day rule_detail (a trimmed
    //             decimal), in a shorter month its last day, below 2 the 1st.
    //   Any other rule: nothing.
    // Costs at most 800 days of work (INTERVAL: constant).
    std::optional<std::int64_t> next_fire(const RuleSpec& spec, std::string_view zone,
                                          std::int64_t after) const;

    // True when the zone ("LOCAL" replaced as in next_fire) resolves at
    // instant 0 and at instant 1800000000000.
    bool zone_is_known(std::string_view zone) const;

    // The resolver's offset of the zone text as given ("LOCAL" is not
    // replaced) at `instant`.
    std::optional<Offset> zone_offset(std::string_view zone, std::int64_t instant) const {
        return resolver_.zone_offset(zone, instant);
    }

    const std::string& local_zone() const { return local_zone_; }

  private:
    std::string_view effective_zone(std::string_view zone) const;

    std::string local_zone_;
    FixedOffsetResolver resolver_;
};

}  // namespace kyv::schedule::calendar
