/*
 * Turns system clock times into millisecond counts and such counts into UTC text, by integer
 * arithmetic alone.
 */
#include "util/clock.hpp"

#include <fmt/format.h>

namespace kyv::util {
namespace {

constexpr std::int64_t kClockMsPerDay = 86'400'000;

}  // namespace

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() {
    return ms_since_epoch(std::chrono::system_clock::now());
}

std::string format_timestamp(std::int64_t ms) {
    // Division truncates towards zero, so a negative count would give wrong days and negative time
    // fields.
    if (ms < 0) ms = 0;
    // Civil date from days since 1970-01-01 in 400-year eras of 146097 days,
    // years starting on 1 March so the leap day comes last.
    const std::int64_t days = ms / kClockMsPerDay;
    const std::int64_t second_of_day = (ms % kClockMsPerDay) / 1000;
    // Counts days from 0000-03-01 instead: 1970-01-01 becomes 719468, which is era 4, day_of_era
    // 135080.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Takes out the leap days so far before dividing by 365: 135080 - 92 + 3 - 0 = 134991 gives
    // year 369.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, five months span 153 days; day_of_year 306 gives shifted_month 10, so
    // January, day 1.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February close the year begun the March before, hence the added one: 369 + 1600
    // + 1 = 1970.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", year, month, day,
                       second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace kyv::util
