// The one wall clock of the system: milliseconds since the Unix epoch, UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kyv::util {

// Milliseconds since 1970-01-01T00:00:00Z of `t`, truncated; 0 before 1970.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// ms_since_epoch of the system clock now. Wall clock, not monotonic.
std::int64_t now_ms();

// A wall clock that code reading the time takes as a parameter, so that a
// test can pin it; stores default it to now_ms.
using Clock = std::function<std::int64_t()>;

// "YYYY-MM-DD hh:mm:ssZ" (UTC, proleptic Gregorian) of milliseconds since
// the Unix epoch; a negative count stamps the epoch.
std::string format_timestamp(std::int64_t ms);

}  // namespace kyv::util
