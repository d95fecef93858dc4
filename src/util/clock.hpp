// The one wall clock of the system: milliseconds since the Unix epoch, UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace kyv::util {

// Milliseconds since 1970-01-01T00:00:00Z of `t`, truncated; 0 before 1970.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// ms_since_epoch of the system clock now. Wall clock, not monotonic.
std::int64_t now_ms();

}  // namespace kyv::util
